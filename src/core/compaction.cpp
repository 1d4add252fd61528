/*
 * Asks the model to condense a conversation into a short summary. The messages are flattened into
 * a plain-text transcript, which becomes the user message of a fresh two-message request behind a
 * fixed instruction. The reply's text and usage go back to the caller, and the conversation itself
 * is left untouched. Agent::compact_with does the replacing, and skips it when the summary is
 * empty.
 */
#include "core/compaction.h"

#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"

namespace korvex {

const std::string COMPACTION_PROMPT =
    "Summarize this conversation.\n"
    "\n"
    "RULES:\n"
    "1. Use SAME LANGUAGE as conversation (Russian/English)\n"
    "2. Format as Q&A pairs with key answers\n"
    "3. Keep important facts, numbers, conclusions\n"
    "4. Preserve ongoing plan with progress markers (✅/⏳/⬜)\n"
    "5. Be brief — under 500 words\n"
    "\n"
    "FORMAT (use conversation language for headers):\n"
    "## Plan\n"
    "[Active task with ✅/⏳/⬜ markers. Skip section if no active plan.]\n"
    "\n"
    "## Q&A\n"
    "**Q:** [question]\n"
    "**A:** [key answer]\n"
    "\n"
    "## Pending\n"
    "[Unanswered questions. Skip if none.]\n"
    "\n"
    "## Key Facts\n"
    "- [fact]\n";

namespace {

// The first of `keys` whose argument is present and not empty, as text; empty when none is.
std::string first_argument(const Json& arguments, std::initializer_list<const char*> keys) {
  if (!arguments.is_object()) return {};
  // The order of the keys is their priority: with {"query", "url"}, the url is used only when the
  // query is absent, null or empty.
  for (const char* key : keys) {
    const auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null()) continue;
    std::string text = it->is_string() ? it->get<std::string>() : to_json_line(*it);
    if (!text.empty()) return text;
  }
  return {};
}

// Only a to z change, so the bytes of UTF-8 letters pass through intact.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::string build_summary_transcript(const std::vector<Message>& messages) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    // Tool messages are held back here because their text goes into the shortened RESULT line
    // below.
    if (m.role != "tool" && m.content && !m.content->empty())
      lines.push_back("[" + upper_ascii(m.role) + "]: " + *m.content);
    // An assistant message with both text and calls gives its text line first, then the lines of
    // its calls.
    for (const auto& call : m.tool_calls) {
      if (call.name == "web_search")
        lines.push_back("[SEARCH]: " + first_argument(call.arguments, {"query", "url"}));
      else if (call.name == "local_pc" || call.name == "shell")
        lines.push_back("[COMMAND]: " + first_argument(call.arguments, {"command", "action"}));
      else if (call.name == "message" || call.name == "finish")
        continue;
      else
        lines.push_back("[" + call.name + "]");
    }
    if (m.role == "tool" && m.name && !m.name->empty() && *m.name != "message" && *m.name != "finish") {
      lines.push_back("[RESULT " + *m.name + "]: " + cut_head(m.content.value_or(""), TRANSCRIPT_RESULT_LIMIT, "..."));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<Message> build_summary_request(const std::vector<Message>& messages) {
  std::vector<Message> request;
  request.push_back(Message::system(COMPACTION_PROMPT));
  request.push_back(Message::user("Summarize this conversation:\n\n" + build_summary_transcript(messages)));
  return request;
}

QCoro::Task<SummaryResult> generate_summary(BaseLLMClient* llm, std::vector<Message> messages, CancelTokenPtr cancel) {
  std::vector<Message> request = build_summary_request(messages);
  // No tools are offered with this request. An error thrown by the client passes through to
  // whoever awaits the summary.
  Completion reply = co_await llm->complete(std::move(request), std::nullopt, std::nullopt, cancel);
  SummaryResult result;
  result.summary = reply.message.content.value_or("");
  result.usage = reply.usage;
  co_return result;
}

// Awaiting inside this coroutine keeps the shared pointer in its frame, so the client outlives the
// model call. Returning the inner task directly would leave it with a bare pointer.
QCoro::Task<SummaryResult> generate_summary(std::shared_ptr<BaseLLMClient> llm, std::vector<Message> messages,
                                            CancelTokenPtr cancel) {
  co_return co_await generate_summary(llm.get(), std::move(messages), std::move(cancel));
}

}  // namespace korvex
