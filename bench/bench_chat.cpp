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
#include <QTextDocument>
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

// The best run: on a shared machine the other runs measure the neighbours as much as the code.
double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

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

struct TickFigures {
  double md4c = 0, markdown = 0, render = 0, layout = 0, paint = 0, tick = 0;
};

// One tick: the entry takes a chunk and renders its whole text, the layouts settle and the
// visible part of the view is painted.
void tick(ChatView& view, const std::string& id, const std::string& chunk, std::vector<double>* parts) {
  auto start = Clock::now();
  view.append_stream(id, chunk);
  parts[0].push_back(ms_since(start));
  start = Clock::now();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  parts[1].push_back(ms_since(start));
  start = Clock::now();
  view.viewport()->repaint();
  parts[2].push_back(ms_since(start));
  parts[3].push_back(parts[0].back() + parts[1].back() + parts[2].back());
  // Whatever else the tick left queued (timers, updates) runs outside the measurement.
  QCoreApplication::processEvents();
}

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
  f.md4c = best(md4c);
  f.markdown = best(markdown);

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
  std::vector<double> parts[4];
  for (int i = 0; i < runs * 4; ++i) tick(view, id, i % 2 ? "word " : "more ", parts);
  f.render = best(parts[0]);
  f.layout = best(parts[1]);
  f.paint = best(parts[2]);
  f.tick = best(parts[3]);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  get_theme_manager().apply_to_app(&app);

  std::printf("Re-render of one assistant entry per stream tick (best of %d ticks; a tick = render + layout + paint)\n",
              runs * 4);
  std::printf("%8s %12s %16s %14s %11s %11s %12s %16s\n", "size", "md4c raw", "pre-pass+md4c", "render entry",
              "layout", "paint", "whole tick", "tick / md4c raw");
  for (std::size_t kb : {1, 5, 20}) {
    const TickFigures f = measure_entry(kb * 1024, 0, runs);
    std::printf("%6zu KB %9.3f ms %13.3f ms %11.3f ms %8.3f ms %8.3f ms %9.3f ms %15.1fx\n", kb, f.md4c, f.markdown,
                f.render, f.layout, f.paint, f.tick, f.tick / f.md4c);
  }
  // Qt's own floor: a bare QTextDocument taking the same HTML and laying it out once.
  for (std::size_t kb : {1, 20}) {
    const std::string text = answer_of(kb * 1024);
    const QString styled = render_markdown(text);
    const QString bare = QString::fromStdString(markdown_to_html(text));
    std::vector<double> with_style, without_style, layout_only;
    for (int i = 0; i < runs * 2; ++i) {
      QTextDocument doc;
      doc.setTextWidth(860);
      auto t0 = Clock::now();
      doc.setHtml(styled);
      with_style.push_back(ms_since(t0));
      t0 = Clock::now();
      doc.size();
      layout_only.push_back(ms_since(t0));
      QTextDocument plain;
      plain.setTextWidth(860);
      t0 = Clock::now();
      plain.setHtml(bare);
      without_style.push_back(ms_since(t0));
    }
    std::printf("%6zu KB  QTextDocument::setHtml %.3f ms (without the style element %.3f ms), its layout %.3f ms\n", kb,
                best(with_style), best(without_style), best(layout_only));
  }
  std::printf("goals for 20 KB: Markdown conversion < 2 ms, whole tick < 8 ms\n\n");

  // The same 5 KB entry streaming below 1 and below 300 other entries.
  const TickFigures alone = measure_entry(5 * 1024, 0, runs);
  const TickFigures crowded = measure_entry(5 * 1024, 300, runs);
  std::printf("5 KB tick alone %.3f ms, below 300 entries %.3f ms: ratio %.2f (goal ~1: the tick does not grow with "
              "the transcript)\n\n",
              alone.tick, crowded.tick, crowded.tick / alone.tick);

  // 500 entries appended, then the view reaches its bottom.
  std::vector<double> appends, creations;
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
    const double created = ms_since(start);
    settle(view);
    QScrollBar* bar = view.verticalScrollBar();
    while (view.scroll_pending() || bar->value() != bar->maximum()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      if (ms_since(start) > 20000) break;
    }
    appends.push_back(ms_since(start));
    creations.push_back(created);
    long long layouts = 0;
    for (const std::string& id : view.message_ids()) layouts += view.message(id)->content_view()->width_layouts();
    std::printf("(text layouts at a new width per entry: %.2f)\n", static_cast<double>(layouts) / view.message_ids().size());
  }
  std::printf("500 entries appended and scrolled to the bottom: %.1f ms, of which creating the entries %.1f ms "
              "(best of %zu; goal < 1000 ms)\n",
              best(appends), best(creations), appends.size());
  return 0;
}
