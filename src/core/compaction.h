#pragma once
// The summary that replaces a conversation grown too long: the conversation is rendered as a
// short labelled transcript and the main model summarises it under a fixed prompt.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "llm/message.h"

namespace korvex {

// The fixed instructions sent as the system message of the summary request.
extern const std::string COMPACTION_PROMPT;

// Result tool outputs are cut to this many characters in the transcript.
inline constexpr std::size_t TRANSCRIPT_RESULT_LIMIT = 200;

struct SummaryResult {
  std::string summary;               // the reply's content; empty when it had none
  std::optional<TokenUsage> usage;   // as the service reported it
};

// The labelled transcript of the (non-system) messages, one line per fact, joined by "\n".
std::string build_summary_transcript(const std::vector<Message>& messages);

// The two messages of the summary request: the compaction prompt and the transcript.
std::vector<Message> build_summary_request(const std::vector<Message>& messages);

// Asks the model for a summary of `messages` (no tools, no extra request members). Errors of
// the model call, including korvex::Cancelled, pass to the caller. `llm` must outlive the task.
QCoro::Task<SummaryResult> generate_summary(BaseLLMClient* llm, std::vector<Message> messages,
                                            CancelTokenPtr cancel = nullptr);
// The same, keeping a shared client alive for the length of the call.
QCoro::Task<SummaryResult> generate_summary(std::shared_ptr<BaseLLMClient> llm, std::vector<Message> messages,
                                            CancelTokenPtr cancel = nullptr);

}  // namespace korvex
