// Answers shown as they are written, measured in the real main window (offscreen) against the
// fake model service on loopback, which takes 4 s to write a 2,000-character answer: from Enter
// to the first character on screen and to the complete entry, once streamed (the service drips
// the answer in event-stream chunks) and once whole (the service answers after the same 4 s and
// the window reveals the answer gradually), in one run. Also the longest turn of the event loop
// while the answer arrives, which holds each drawing tick. Runs under QT_QPA_PLATFORM=offscreen
// (bench/stream.sh sets it).
//   bench_stream
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>

#include "config/settings.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/widgets/chat_view.h"
#include "gui/widgets/input_area.h"
#include "support/gui_env.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;
using test::FakeChatService;
using test::FakeReply;

namespace {

constexpr int WRITE_MS = 4000;
constexpr std::size_t ANSWER_CHARS = 2000;

double ms(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// Markdown as answers have it: headings, prose with inline code and a list, to 2,000 characters.
std::string answer_text() {
  std::string out;
  int n = 0;
  while (out.size() < ANSWER_CHARS) {
    ++n;
    out += "## Part " + std::to_string(n) + "\n\nThe file `report_" + std::to_string(n) +
           ".csv` holds the figures; the totals are below.\n\n- rows: " + std::to_string(n * 10) + "\n- columns: 4\n\n";
  }
  out.resize(ANSWER_CHARS);
  return out;
}

Json message_of(const std::string& text) {
  return FakeChatService::assistant(std::nullopt,
                                    Json::array({FakeChatService::tool_call("m", "message", Json{{"text", text}}),
                                                 FakeChatService::tool_call("f", "finish", Json::object())}));
}

struct Figures {
  double first_char = 0, first_after_chunk = 0, complete = 0, complete_after_last = 0, longest_turn = 0;
  double request_done = 0;  // the request's end (after the message tool ran) from the service's last chunk
};

// The text of the newest assistant entry added after the first `skip` entries.
std::string last_assistant_text(MainWindow& window, std::size_t skip) {
  const auto ids = window.chat_view()->message_ids();
  for (auto it = ids.rbegin(); it != ids.rend() && static_cast<std::size_t>(ids.rend() - it) > skip; ++it) {
    MessageWidget* m = window.chat_view()->message(*it);
    if (m && m->role() == "assistant") return m->text();
  }
  return {};
}

Figures measure(MainWindow& window, test::GuiEnv& env, bool streamed, const std::string& answer) {
  const Json message = message_of(answer);
  std::vector<std::string> events = FakeChatService::stream_events(message, Json{{"prompt_tokens", 900}}, 24);
  const int interval = WRITE_MS / static_cast<int>(events.size() - 1);
  const double last_chunk_ms = static_cast<double>(interval) * static_cast<double>(events.size() - 1);
  Clock::time_point requested{};
  bool answered = false;
  env.service.set_handler([&](const test::RecordedRequest&) {
    if (answered) return FakeReply::json(FakeChatService::completion_body(message_of("done")));
    answered = true;
    requested = Clock::now();
    if (streamed) return FakeReply::streamed(events, interval);
    FakeReply whole = FakeReply::json(FakeChatService::completion_body(message));
    whole.delay_ms = WRITE_MS;
    return whole;
  });
  env.settings->set_stream_replies(streamed);
  const std::size_t before = window.chat_view()->message_ids().size();
  // The first chunk that carries a character of the answer: the ones before it hold the role,
  // the call's name and the opening of its arguments.
  std::size_t first_text_event = 0;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].find("\"text\\\": \\\"") != std::string::npos) {
      first_text_event = i;
      break;
    }
  if (events[first_text_event].find(answer.substr(0, 1)) == std::string::npos) ++first_text_event;

  InputTextEdit* edit = window.input_area()->text_edit();
  edit->setFocus();
  edit->setPlainText(QStringLiteral("write the report"));
  const Clock::time_point enter = Clock::now();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(edit, &press);

  Figures f;
  Clock::time_point first{}, complete{};
  while (true) {
    const Clock::time_point turn = Clock::now();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    const Clock::time_point after = Clock::now();
    const std::string shown = last_assistant_text(window, before);
    // Time spent waiting for an event is not work: only turns that did something count.
    if (first != Clock::time_point{} && complete == Clock::time_point{}) f.longest_turn = std::max(f.longest_turn, ms(turn, after) > 0.5 ? ms(turn, after) : 0.0);
    if (first == Clock::time_point{} && !shown.empty()) first = after;
    if (complete == Clock::time_point{} && shown == answer) complete = after;
    if (complete != Clock::time_point{} && !window.is_request_running() && !window.is_fake_streaming()) {
      f.request_done = ms(requested, after) - (streamed ? last_chunk_ms : WRITE_MS);
      break;
    }
    if (ms(enter, after) > 60000) break;
  }
  f.first_char = ms(enter, first);
  f.complete = ms(enter, complete);
  // The service's first chunk leaves when the request arrives, each next one an interval later;
  // whole, the answer leaves after the same 4 s.
  f.first_after_chunk = ms(requested, first) - (streamed ? static_cast<double>(interval * first_text_event) : WRITE_MS);
  // Streamed, the last chunk that carries text comes before the finish chunk, the usage and
  // "[DONE]", and the finish call's head and arguments: five events.
  const double last_text_ms = static_cast<double>(interval) * static_cast<double>(events.size() - 6);
  f.complete_after_last = ms(requested, complete) - (streamed ? last_text_ms : WRITE_MS);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  test::GuiEnv& env = test::gui_env();
  LocalSettings& store = test::fresh_settings();
  store.set_permissions_enabled(false);
  get_theme_manager().apply_to_app(&app);

  MainWindowOptions options;
  options.tool_server_program = (QCoreApplication::applicationDirPath() + QStringLiteral("/korvex-agent")).toStdString();
  options.remote_servers = std::vector<MCPServerConfig>{};
  options.quit_on_close = false;
  QPointer<MainWindow> window = new MainWindow(&store, nullptr, options);
  window->resize(1000, 800);
  window->show();
  const Clock::time_point start = Clock::now();
  while (!window->is_ready() && ms(start, Clock::now()) < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!window->is_ready()) {
    std::fprintf(stderr, "the tool server did not start\n");
    return 1;
  }

  const std::string answer = answer_text();
  std::printf("A %zu-character answer that the service takes %d ms to write; the main window offscreen\n",
              answer.size(), WRITE_MS);
  std::printf("%-8s %16s %22s %18s %24s %22s %20s\n", "mode", "Enter->1st char", "1st char - its chunk", "Enter->complete",
              "complete - its chunk", "longest loop turn", "done - [DONE]");
  for (bool streamed : {true, false}) {
    const Figures f = measure(*window, env, streamed, answer);
    std::printf("%-8s %13.1f ms %19.1f ms %15.1f ms %21.1f ms %19.2f ms %17.1f ms\n", streamed ? "streamed" : "whole",
                f.first_char, f.first_after_chunk, f.complete, f.complete_after_last, f.longest_turn, f.request_done);
  }
  window->close_for_logout();
  const Clock::time_point closing = Clock::now();
  while (window && ms(closing, Clock::now()) < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return 0;
}
