#pragma once
// What the agent reports to whoever shows it: one small struct per kind of event, so that a
// receiver visiting the variant is told by the compiler of every case it has to handle.
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json.h"

namespace korvex {

namespace agent_events {
// A progress line: a call announced ("→ ..."), its result ("✓ ..." / "✗ ..."), a skip, a note.
struct ToolLine {
  std::string text;
};
// The newest progress a running call's server reported, for the line that announced it.
struct ToolProgress {
  std::string line;
  std::string text;
};
// A file a built-in tool wrote, to be shown as a card: the tool's metadata.
struct ToolFile {
  Json card;
};
// Files the answer offers (the message tool's attachments, an array).
struct Attachments {
  Json attachments;
};
// An answer for the user, complete.
struct Answer {
  std::string text;
};
// The request failed; the text says why.
struct Failure {
  std::string text;
};
// The request ended (normally or stopped).
struct Done {};
// A message queued during the request joined the conversation.
struct Queued {
  std::string text;
};
// The context's token count changed.
struct TokenCount {
  long long tokens = 0;
};
// A compaction began (from outside, or inside a request near the limit).
struct CompactStarted {
  long long old_tokens = 0;
};
// A compaction replaced the conversation with its summary.
struct CompactDone {
  std::string summary;
  long long old_tokens = 0;
  long long new_tokens = 0;
};
}  // namespace agent_events

using AgentEvent =
    std::variant<agent_events::ToolLine, agent_events::ToolProgress, agent_events::ToolFile, agent_events::Attachments, agent_events::Answer,
                 agent_events::Failure, agent_events::Done, agent_events::Queued, agent_events::TokenCount,
                 agent_events::CompactStarted, agent_events::CompactDone>;

// The event's name in logs and test listings ("tool_message", "response_complete", ...).
inline std::string_view agent_event_name(const AgentEvent& event) {
  using namespace agent_events;
  return std::visit(
      [](const auto& e) -> std::string_view {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ToolLine>) return "tool_message";
        else if constexpr (std::is_same_v<T, ToolProgress>) return "tool_progress";
        else if constexpr (std::is_same_v<T, ToolFile>) return "tool_file";
        else if constexpr (std::is_same_v<T, Attachments>) return "response_attachments";
        else if constexpr (std::is_same_v<T, Answer>) return "response_complete";
        else if constexpr (std::is_same_v<T, Failure>) return "error";
        else if constexpr (std::is_same_v<T, Done>) return "done";
        else if constexpr (std::is_same_v<T, Queued>) return "queued_message";
        else if constexpr (std::is_same_v<T, TokenCount>) return "token_count_updated";
        else if constexpr (std::is_same_v<T, CompactStarted>) return "compact_started";
        else return "compact_done";
      },
      event);
}

// Visits an event with one lambda per kind: std::visit(Overloaded{...}, event).
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace korvex
