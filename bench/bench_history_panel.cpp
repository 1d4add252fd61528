// The history panel's first paint: from the panel's construction over an open history to its
// first page of rows painted, for the list of every conversation in the file (bench/history.sh
// makes one of 10,000); and reopening the file's long conversation (its oldest, 2,000 messages
// of tool groups and Markdown answers) to a painted chat: read, context restored, transcript
// built, the view at its bottom and painted. Runs under QT_QPA_PLATFORM=offscreen.
//   bench_history_panel <file> [runs]
// Prints JSON: the best and the median run, the rows painted and the conversations stored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QCoro/QCoroTask>

#include "core/context.h"
#include "gui/theme.h"
#include "gui/transcript.h"
#include "gui/widgets/chat_view.h"
#include "gui/widgets/history_panel.h"
#include "history/history_store.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_history_panel <file> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  app.setStyleSheet(get_theme_manager().get_stylesheet());
  history::HistoryStore store(argv[1]);
  const history::Status status = QCoro::waitFor(store.opened());
  if (!status.usable()) {
    std::fprintf(stderr, "%s\n", status.detail.c_str());
    return 1;
  }
  const std::int64_t stored = QCoro::waitFor(store.count());
  std::vector<double> times;
  int rows = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    HistoryPanel panel(&store);
    panel.resize(panel.width(), 800);
    panel.show();
    QElapsedTimer limit;
    limit.start();
    while ((panel.is_loading() || panel.model()->rowCount() == 0) && limit.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    // Lays out the rows and paints them now, as the first frame would.
    panel.list_view()->doItemsLayout();
    panel.repaint();
    panel.list_view()->viewport()->repaint();
    times.push_back(ms_since(t));
    rows = panel.model()->rowCount();
  }
  std::sort(times.begin(), times.end());

  std::vector<double> reopens;
  std::size_t entries = 0, shown = 0;
  {
    ChatView view;
    view.resize(900, 700);
    view.show();
    QCoreApplication::processEvents();
    for (int i = 0; i < std::max(1, runs / 2); ++i) {
      view.clear();
      QCoreApplication::processEvents();
      const auto t = Clock::now();
      const std::optional<history::Conversation> c = QCoro::waitFor(store.load(1));
      if (!c) {
        std::fprintf(stderr, "no conversation 1 in the file\n");
        return 1;
      }
      ContextManager context;
      context.restore(history::context_messages(c->entries));
      (void)context.get_token_count();
      const double before_view = ms_since(t);
      show_transcript(view, c->entries);
      const double built = ms_since(t);
      QScrollBar* bar = view.verticalScrollBar();
      QElapsedTimer limit;
      limit.start();
      do QCoreApplication::processEvents();
      while ((view.scroll_pending() || bar->value() != bar->maximum()) && limit.elapsed() < 20000);
      view.viewport()->repaint();
      reopens.push_back(ms_since(t));
      std::fprintf(stderr, "reopen: read and context %.1f ms, entries built %.1f ms, laid out and painted %.1f ms\n",
                   before_view, built - before_view, reopens.back() - built);
      entries = c->entries.size();
      shown = view.message_ids().size();
    }
  }
  std::sort(reopens.begin(), reopens.end());
  std::printf("{\"panel_first_paint_ms\": %.2f, \"panel_first_paint_median_ms\": %.2f, \"rows_loaded\": %d, "
              "\"conversations\": %lld, \"reopen_painted_ms\": %.2f, \"reopen_painted_median_ms\": %.2f, "
              "\"reopen_entries\": %zu, \"reopen_chat_entries\": %zu}\n",
              times.front(), times[times.size() / 2], rows, static_cast<long long>(stored), reopens.front(),
              reopens[reopens.size() / 2], entries, shown);
  return 0;
}
