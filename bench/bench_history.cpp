// The conversation history's figures: reopening a long conversation, the first page of a long
// list, a search over a large history, and what one append costs the thread that makes it.
//   bench_history build <file> <conversations> <messages>   make a history of that size
//   bench_history run <file>                                print the figures as JSON
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QCoro/QCoroTask>

#include "history/history_db.h"
#include "history/history_store.h"

using namespace korvex;
using namespace korvex::history;
using Clock = std::chrono::steady_clock;

namespace {

// Works in two separate processes' worth of steps: build fills a history file through HistoryDb
// with generated exchanges, and run later measures that file. The two halves share one convention,
// that the long conversation is written first and is read back as id 1. run times load, list and
// search directly on HistoryDb, lets go of it, then appends through HistoryStore while a timer on
// the same event loop watches for pauses. Progress and per-query figures go to stderr, so stdout
// carries just the JSON.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const char* const WORDS[] = {"report", "sales", "chart", "файл", "отчёт", "таблица", "python", "script", "error",
                             "данные", "month", "quarter", "build", "folder", "письмо", "summary", "image", "работа"};

// Draws on the raw generator output, whose sequence the standard fixes, so a given seed picks the
// same words in each run. Zero words give an empty string.
std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += WORDS[rng() % (sizeof WORDS / sizeof *WORDS)];
  }
  return s;
}

// One exchange as the agent leaves it: the request, a reply with two tool calls, their results
// and the Markdown answer through the message tool.
void exchange(std::vector<Entry>& out, std::mt19937& rng, int n) {
  // Wraps each message in an otherwise default Entry; one exchange therefore adds exactly five
  // entries, a count build relies on for its 2,000.
  auto add = [&](Message m) {
    Entry e;
    e.message = std::move(m);
    out.push_back(std::move(e));
  };
  add(Message::user("Please look at " + sentence(rng, 12) + " #" + std::to_string(n)));
  // The number n keeps call ids unique within a conversation, and each tool result below repeats
  // the id of the call it answers.
  const std::string id1 = "call_" + std::to_string(n) + "a", id2 = "call_" + std::to_string(n) + "b";
  add(Message::assistant(std::nullopt, {ToolCall{id1, "local_pc", Json{{"action", "read"}, {"path", "/home/u/korvex/data.csv"}}},
                                        ToolCall{id2, "shell", Json{{"command", "ls -la"}}}}));
  add(Message::tool_result(id1, "local_pc", "{\"success\": true, \"content\": \"" + sentence(rng, 40) + "\"}"));
  add(Message::tool_result(id2, "shell", "{\"success\": true, \"output\": \"" + sentence(rng, 30) + "\"}"));
  const std::string answer = "## Result\n\n" + sentence(rng, 20) + "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- " +
                             sentence(rng, 8) + "\n- " + sentence(rng, 8) + "\n\n```python\nprint('x')\n```";
  add(Message::assistant(std::nullopt, {ToolCall{"call_" + std::to_string(n) + "m", "message", Json{{"text", answer}}}}));
}

int build(const std::string& path, long conversations, long messages) {
  HistoryDb db(path);
  if (!db.status().writable()) {
    std::fprintf(stderr, "%s\n", db.status().detail.c_str());
    return 1;
  }
  // The fixed seed makes repeated builds generate the same text, so figures from different runs
  // stay comparable.
  std::mt19937 rng(7);
  // The long conversation to reopen: 2,000 messages (400 exchanges of five).
  {
    std::vector<Entry> entries;
    for (int i = 0; i < 400; ++i) exchange(entries, rng, i);
    db.append(0, entries);
  }
  // Integer division, with at least one message each: 200,000 messages over 10,000 conversations
  // give 20.
  const long per = std::max(1L, messages / conversations);
  const auto start = Clock::now();
  // Starts at 1 because the long conversation already counts as one of the total.
  for (long c = 1; c < conversations; ++c) {
    std::vector<Entry> entries;
    for (int i = 0; static_cast<long>(entries.size()) < per; ++i) exchange(entries, rng, i);
    // Whole exchanges overshoot, so the tail is cut: for 7 messages, two exchanges make 10 entries
    // and the last 3 go, leaving the second exchange's tool calls without results.
    entries.resize(static_cast<std::size_t>(per));
    db.append(0, entries);
    if (c % 1000 == 0) std::fprintf(stderr, "%ld conversations, %.0f s\n", c, ms_since(start) / 1000);
  }
  std::printf("{\"conversations\": %ld, \"messages\": %ld}\n", db.conversation_count(), (conversations - 1) * per + 2000);
  return 0;
}

// Taking the minimum drops runs slowed by cold caches or other processes.
template <typename F>
double best_ms(int runs, F f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, ms_since(t));
  }
  return best;
}

int run(const std::string& path) {
  double reopen_ms = 0, list_ms = 0, search_ms = 0;
  std::size_t long_entries = 0;
  std::string worst_query;
  {
    // Opening is part of reopening a conversation after a start.
    const auto t = Clock::now();
    HistoryDb db(path);
    const double open_ms = ms_since(t);
    if (!db.status().usable()) {
      std::fprintf(stderr, "%s\n", db.status().detail.c_str());
      return 1;
    }
    // The long conversation is the oldest one.
    const ConversationId long_id = 1;
    reopen_ms = best_ms(5, [&] {
      const auto c = db.load(long_id);
      long_entries = c ? c->entries.size() : 0;
      (void)context_messages(c->entries);
    });
    // The opening time is reported here alone; reopen_ms covers the load and the rebuilt context
    // messages.
    std::fprintf(stderr, "open %.1f ms\n", open_ms);
    list_ms = best_ms(5, [&] { (void)db.list(0, 100); });
    // The first query is spelled with е while the generated word has ё, "#399" is the number of
    // the long conversation's last exchange, and "absentword" is never generated.
    for (const char* q : {"отчет", "sales chart", "таблица данные письмо", "python", "#399", "absentword", "quarter"}) {
      std::size_t hits = 0;
      const double ms = best_ms(3, [&] { hits = db.search(q, SEARCH_RESULTS).size(); });
      std::fprintf(stderr, "search %-24s %6.1f ms, %zu conversations\n", q, ms, hits);
      // Keeps the slowest query, judged by each query's best of three.
      if (ms > search_ms) {
        search_ms = ms;
        worst_query = q;
      }
    }
  }

  // Appends through the store, as the window makes them: how long the caller's thread is held
  // by the call, how long the event loop ever went without turning meanwhile, and how long
  // the commit took.
  double call_max_ms = 0, stall_max_ms = 0, commit_max_ms = 0, commit_sum = 0;
  std::vector<double> calls;
  const int appends = 200;
  {
    HistoryStore store(path);
    QElapsedTimer gap;
    gap.start();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    bool measuring = false;
    // Measures the time between two turns of the event loop. The 1 ms interval is part of it, so
    // an undisturbed loop already shows about 1 ms.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      const double since = static_cast<double>(gap.nsecsElapsed()) / 1e6;
      if (measuring) stall_max_ms = std::max(stall_max_ms, since);
      gap.restart();
    });
    ticker.start();
    // The coroutine reaches its captures through this closure, so the closure is a named local
    // that outlives the wait below.
    auto task = [&]() -> QCoro::Task<void> {
      co_await store.opened();
      // Id 0 starts a new conversation; the measured appends then all go to the id returned.
      const ConversationId id = co_await store.append(0, {});
      measuring = true;
      // Without this restart the first gap would include time from before the measurement.
      gap.restart();
      std::mt19937 rng(3);
      for (int i = 0; i < appends; ++i) {
        std::vector<Entry> one(1);
        one[0].message = Message::user(sentence(rng, 30));
        const auto t = Clock::now();
        // The task is kept rather than awaited at once, which separates the time the call holds
        // this thread from the wait for its completion.
        QCoro::Task<ConversationId> pending = store.append(id, std::move(one));
        calls.push_back(ms_since(t));
        call_max_ms = std::max(call_max_ms, calls.back());
        co_await std::move(pending);
        // Counted from the same start, so the commit figure includes the call itself.
        const double commit = ms_since(t);
        commit_max_ms = std::max(commit_max_ms, commit);
        commit_sum += commit;
      }
      measuring = false;
      co_await store.remove(id);
    };
    // Waiting here runs the event loop, which the ticker needs in order to fire.
    QCoro::waitFor(task());
  }

  std::sort(calls.begin(), calls.end());
  const double call_median_ms = calls.empty() ? 0 : calls[calls.size() / 2];
  // With 200 sorted samples this is index 198, the second largest; the median above is index 100.
  const double call_p99_ms = calls.empty() ? 0 : calls[calls.size() * 99 / 100];
  std::printf(
      "{\"append_call_median_ms\": %.3f, \"append_call_p99_ms\": %.3f, ", call_median_ms, call_p99_ms);
  std::printf(
      "\"reopen_ms\": %.2f, \"reopen_entries\": %zu, \"list_first_page_ms\": %.2f, \"search_worst_ms\": %.2f, "
      "\"search_worst_query\": \"%s\", \"append_call_max_ms\": %.3f, \"gui_stall_max_ms\": %.2f, "
      "\"append_commit_max_ms\": %.2f, \"append_commit_mean_ms\": %.2f}\n",
      reopen_ms, long_entries, list_ms, search_ms, worst_query.c_str(), call_max_ms, stall_max_ms, commit_max_ms,
      commit_sum / appends);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 5 && std::string(argv[1]) == "build") return build(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (argc == 3 && std::string(argv[1]) == "run") return run(argv[2]);
  std::fprintf(stderr, "usage: bench_history build <file> <conversations> <messages> | run <file>\n");
  return 2;
}
