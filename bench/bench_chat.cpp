// The chat widgets under streaming: what one tick of the gradual reveal costs for an
// assistant entry of 1, 5 and 20 KB of Markdown (the whole entry is rendered again each
// tick), beside md4c's own conversion of the same text; whether that cost depends on the
// length of the transcript around it; and the time to append 500 entries to a chat view and
// reach its bottom. Runs under QT_QPA_PLATFORM=offscreen (bench/chat.sh sets it).
//   bench_chat [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QScrollBar>
#include <QElapsedTimer>

#include "gui/theme.h"
#include "gui/widgets/chat_view.h"
#include "gui/widgets/markdown.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A typical answer: headings, prose with links and inline code, a table and a code block,
// repeated to the wanted size.
std::string answer_of(std::size_t bytes) {
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    const std::string k = std::to_string(n);
    out += "## Step " + k + "\n\nThe file `report_" + k + ".csv` was read; see https://example.com/docs/" + k +
           " for the format. Итоги по разделу " + k + " приведены ниже.\n";
    out += "| Column | Type | Rows |\n|---|---|---|\n| name | text | " + k + "0 |\n| total | number | " + k + "1 |\n\n";
    out += "```python\nimport csv\nwith open('report_" + k + ".csv') as f:\n    rows = list(csv.reader(f))\n```\n\n";
  }
  out.resize(bytes);
  return out;
}

void wait_ms(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void settle(ChatView& view) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCoreApplication::processEvents();
}

// One tick: the entry takes a chunk and renders its whole text, the layouts settle and the
// visible part of the view is painted.
double tick_ms(ChatView& view, const std::string& id, const std::string& chunk) {
  const auto start = Clock::now();
  view.append_stream(id, chunk);
  settle(view);
  view.viewport()->repaint();
  return ms_since(start);
}

struct TickFigures {
  double md4c = 0, markdown = 0, tick = 0;
};

TickFigures measure_entry(std::size_t bytes, int entries_before, int runs) {
  const std::string text = answer_of(bytes);
  TickFigures f;
  std::vector<double> md4c, markdown;
  for (int i = 0; i < runs * 4; ++i) {
    auto t0 = Clock::now();
    const std::string raw = markdown_convert_raw(text);
    md4c.push_back(ms_since(t0));
    t0 = Clock::now();
    const std::string full = markdown_to_html(text);
    markdown.push_back(ms_since(t0));
  }
  f.md4c = median(md4c);
  f.markdown = median(markdown);

  ChatView view;
  view.resize(900, 700);
  view.show();
  for (int i = 0; i < entries_before; ++i) {
    const std::string id = view.start_assistant_message();
    view.append_stream(id, answer_of(600));
  }
  const std::string id = view.start_assistant_message();
  view.append_stream(id, text);
  settle(view);
  wait_ms(60);
  std::vector<double> ticks;
  for (int i = 0; i < runs * 4; ++i) ticks.push_back(tick_ms(view, id, i % 2 ? "word " : "more "));
  f.tick = median(ticks);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  get_theme_manager().apply_to_app(&app);

  std::printf("Re-render of one assistant entry per stream tick (median of %d ticks; a tick = render + layout + paint)\n",
              runs * 4);
  std::printf("%8s %12s %16s %12s %18s\n", "size", "md4c raw", "pre-pass+md4c", "whole tick", "tick / md4c raw");
  for (std::size_t kb : {1, 5, 20}) {
    const TickFigures f = measure_entry(kb * 1024, 0, runs);
    std::printf("%6zu KB %9.3f ms %13.3f ms %9.3f ms %17.1fx\n", kb, f.md4c, f.markdown, f.tick, f.tick / f.md4c);
  }
  std::printf("goals for 20 KB: Markdown conversion < 2 ms, whole tick < 8 ms\n\n");

  // The same 5 KB entry streaming below 1 and below 300 other entries.
  const TickFigures alone = measure_entry(5 * 1024, 0, runs);
  const TickFigures crowded = measure_entry(5 * 1024, 300, runs);
  std::printf("5 KB tick alone %.3f ms, below 300 entries %.3f ms: ratio %.2f (goal ~1: the tick does not grow with "
              "the transcript)\n\n",
              alone.tick, crowded.tick, crowded.tick / alone.tick);

  // 500 entries appended, then the view reaches its bottom.
  std::vector<double> appends;
  for (int r = 0; r < std::max(1, runs / 2); ++r) {
    ChatView view;
    view.resize(900, 700);
    view.show();
    wait_ms(20);
    const std::string user_text = "Please look at the quarterly figures and tell me what changed.";
    const std::string answer = answer_of(400);
    const auto start = Clock::now();
    for (int i = 0; i < 250; ++i) {
      view.add_user_message(user_text);
      const std::string id = view.start_assistant_message();
      view.append_stream(id, answer);
    }
    settle(view);
    QScrollBar* bar = view.verticalScrollBar();
    while (view.scroll_pending() || bar->value() != bar->maximum()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      if (ms_since(start) > 20000) break;
    }
    appends.push_back(ms_since(start));
  }
  std::printf("500 entries appended and scrolled to the bottom: %.1f ms (median of %zu; goal < 1000 ms)\n",
              median(appends), appends.size());
  return 0;
}
