#include "gui/transcript.h"

#include <algorithm>
#include <map>
#include <memory>

#include <QPointer>

#include "common/json.h"
#include "common/text.h"
#include "core/agent.h"
#include "core/attachment_block.h"
#include "core/context.h"
#include "gui/widgets/chat_view.h"

namespace korvex {

namespace {

void show_range(ChatView& view, const std::vector<history::Entry>& entries, std::size_t begin, std::size_t end) {
  // A stored answer goes through the streaming calls as a single piece.
  auto show_answer = [&view](const std::string& text) {
    if (text.empty()) return;
    view.finish_tool_group();
    const std::string id = view.start_assistant_message();
    view.append_stream(id, text);
    view.finish_message(id);
  };
  // Names of calls by id, for tool results stored without a name. An id not seen in this range
  // gives an empty name.
  std::map<std::string, std::string> call_names;
  // Stays set across summary entries and is cleared by the next entry of another kind, so a
  // summary shows only when it follows a divider.
  bool after_divider = false;
  for (std::size_t i = begin; i < end; ++i) {
    const history::Entry& entry = entries[i];
    const Message& m = entry.message;
    if (entry.kind == history::EntryKind::Divider) {
      after_divider = true;
      continue;
    }
    if (entry.kind == history::EntryKind::Summary) {
      // The summary is where the conversation was compacted; the answer a compaction keeps was
      // shown just before it.
      if (after_divider && m.role == "user") {
        view.finish_tool_group();
        view.add_summary_message(
            summary_shown(m.text_content()));
      }
      continue;
    }
    after_divider = false;
    if (entry.kind == history::EntryKind::TranscriptOnly) {
      if (m.role == "error") view.show_error(m.text_content());
      continue;
    }
    if (m.role == "user") {
      view.finish_tool_group();
      const auto shown = split_attachment_request(m.text_content());
      view.add_user_message(shown.first, shown.second);
    } else if (m.role == "assistant") {
      if (m.content && !m.content->empty()) show_answer(*m.content);
      for (const ToolCall& call : m.tool_calls) {
        call_names[call.id] = call.name;
        // Text sent through the "message" tool is shown as an answer, "finish" shows nothing, and
        // other calls become a line with their arguments.
        if (call.name == "message") {
          if (call.arguments.is_object() && call.arguments.contains("text") && call.arguments["text"].is_string())
            show_answer(call.arguments["text"].get<std::string>());
        } else if (call.name != "finish") {
          view.add_tool_message("→ " + call.name + "(" + Agent::format_arguments(call.arguments) + ")");
        }
      }
    } else if (m.role == "tool") {
      const std::string name = m.name.value_or(call_names[m.tool_call_id.value_or("")]);
      if (name == "message" || name == "finish") continue;
      const auto result = parse_json(m.text_content());
      // A result without a boolean "success" adds no line.
      if (result && result->is_object() && result->contains("success") && (*result)["success"].is_boolean()) {
        const Json& r = *result;
        const bool ok = r["success"].get<bool>();
        const char* key = ok ? "output" : "error";
        // {"success": false} with no "error" text reads "Unknown error"; a success without
        // "output" gives an empty text.
        const std::string text = r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : (ok ? "" : "Unknown error");
        view.add_tool_message(Agent::result_line(name, ok, text));
      }
    }
  }
  view.finish_tool_group();
}


// Where a turn of the conversation starts: a request of the user's, or a compaction.
bool starts_turn(const history::Entry& e) {
  return e.kind == history::EntryKind::Divider || (e.kind == history::EntryKind::Message && e.message.role == "user");
}

// Roughly how many entries of the chat a stored entry makes.
std::size_t shown_weight(const history::Entry& e) {
  if (e.kind == history::EntryKind::Divider) return 0;
  if (e.kind != history::EntryKind::Message) return e.kind == history::EntryKind::Summary ? 1 : 0;
  const Message& m = e.message;
  if (m.role == "user") return 1;
  if (m.role != "assistant") return 0;
  // Other tool calls count as one together, whatever their number: content, two "message" calls
  // and three others weigh 1 + 2 + 1 = 4.
  std::size_t n = m.content && !m.content->empty() ? 1 : 0;
  bool tools = false;
  for (const ToolCall& call : m.tool_calls) {
    if (call.name == "message") ++n;
    else if (call.name != "finish") tools = true;
  }
  return n + (tools ? 1 : 0);
}

// The start of the batch that ends at `end`: whole turns, back until about `wanted` chat entries.
std::size_t batch_start(const std::vector<history::Entry>& entries, std::size_t end, std::size_t wanted) {
  // With user, assistant, user, assistant weighing 1 each, end 4 and wanted 2 stop at index 2.
  // Wanted 3 is reached at index 1, but that is no turn start, so the walk goes on to 0. An end of
  // 0 returns 0.
  std::size_t weight = 0, begin = end;
  while (begin > 0) {
    --begin;
    weight += shown_weight(entries[begin]);
    if (starts_turn(entries[begin]) && weight >= wanted) break;
  }
  return begin;
}

}  // namespace

void show_transcript(ChatView& view, const std::vector<history::Entry>& entries, std::size_t batch) {
  view.clear();
  // A long conversation shows its end at once and the rest a batch at a time as the user goes
  // up: building every entry of thousands would hold the window for seconds.
  auto held = std::make_shared<const std::vector<history::Entry>>(entries);
  // With 0, a divider of weight 0 could make a batch by itself that shows nothing.
  const std::size_t wanted = std::max<std::size_t>(1, batch);
  const std::size_t first = batch_start(*held, held->size(), wanted);
  show_range(view, *held, first, held->size());
  // Everything is already shown, so no loader is needed.
  if (first == 0) return;
  // Shared, so that copies of the loader advance one common position.
  auto next_end = std::make_shared<std::size_t>(first);
  // The loader may be called after the view is gone; the guard then reads null.
  QPointer<ChatView> guard(&view);
  view.set_earlier_loader([guard, held, next_end, wanted]() -> bool {
    if (!guard || *next_end == 0) return false;
    // Each batch ends where the previous one began, so no entry is shown twice or skipped.
    const std::size_t begin = batch_start(*held, *next_end, wanted);
    {
      // Lives just for the replay; its scope closes before the position moves.
      ChatView::EarlierEntries earlier(*guard);
      show_range(*guard, *held, begin, *next_end);
    }
    *next_end = begin;
    // True while earlier entries remain to be loaded.
    return begin > 0;
  });
}

}  // namespace korvex
