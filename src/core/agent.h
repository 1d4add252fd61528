#pragma once
// The agent: one user request at a time, reported as a sequence of events. It never touches a
// window; whoever shows it consumes the events and answers permission questions through the
// callback.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroAsyncGenerator>

#include "common/cancel.h"
#include "core/agent_event.h"
#include "core/context.h"
#include "core/tool_executor.h"
#include "llm/message.h"

namespace korvex {

class MCPRegistry;
class LocalSettings;

class Agent {
 public:
  // `registry` and `local_settings` are borrowed and must outlive the agent. Without a settings
  // store there is no permission pipeline: every call runs.
  Agent(std::shared_ptr<BaseLLMClient> llm, MCPRegistry* registry,
        std::optional<std::string> system_prompt = std::nullopt, LocalSettings* local_settings = nullptr,
        PermissionAskCallback permission_ask_callback = nullptr,
        std::shared_ptr<BaseLLMClient> classifier_llm = nullptr);

  bool is_running() const { return running_; }
  // While running: stops the request at its next check and interrupts the model call or the
  // tools in flight. Gives false when idle. The calls of the stored reply that have no result
  // yet get "Cancelled" at once; after that nothing of the request writes to the context.
  bool cancel();
  // While running: the text joins the conversation when the model ends its turn.
  bool queue_message(std::string text);
  // One request. The consumer may stop reading at any event after calling cancel(); the
  // sequence then ends promptly on its own. While a reply's calls run, a tool server's progress
  // comes as "tool_progress" events ({"line": the call's "→ ..." line, "text": progress_text}).
  QCoro::AsyncGenerator<AgentEvent> run(std::string user_input);
  // Clears the conversation. A request still running is cancelled first, and nothing of it,
  // nor of a compaction under way, writes to the context afterwards.
  void reset();
  // A compaction from outside a request. Cancelling `cancel` interrupts its model call; the
  // sequence then ends without writing anything.
  QCoro::AsyncGenerator<AgentEvent> compact(CancelTokenPtr cancel = nullptr);

  ContextManager context;
  // Awaited before every model request (a reply or a summary), so that what the model is
  // about to see has been saved first. Must not throw; empty: nothing to wait for.
  std::function<QCoro::Task<void>()> before_model_request;
  // When set, the conversation's own model requests are streamed and the readable part of each
  // reply goes here as it arrives (a new record for each reply and each attempt). Compaction
  // summaries and the classifier keep asking for whole replies. Read at each request.
  LiveReplySink live_reply;

  // The known tool names that the text fallback accepts.
  static const std::vector<std::string>& known_tool_names();
  // Tool calls a model wrote as plain text ("message(text='hi') finish()"), or none.
  static std::vector<ToolCall> parse_text_tool_calls(const std::string& content);
  // "→ name(args)" argument text.
  static std::string format_arguments(const Json& arguments);
  // The progress line of a tool's result: "✓ name: output" (or "done"), "✗ name: error".
  static std::string result_line(const std::string& tool, bool success, const std::string& text);
  // What a tool line shows of a server's progress: "45 %" when the total is known, then its
  // message in one bounded line; empty when there is neither.
  static std::string progress_text(const ProgressUpdate& update);

 private:
  QCoro::AsyncGenerator<AgentEvent> compact_with(CancelTokenPtr cancel);
  void store_result(const ToolCall& call, const SkillResult& result);
  void store_tool_result(const std::string& id, const std::string& name, const std::string& content);
  void close_open_calls();
  std::vector<AgentEvent> take_queue();
  // The conversation as the model is sent it: the system prompt with the connected servers'
  // instructions after the program's own text.
  std::vector<Message> messages_for_request() const;

  std::shared_ptr<BaseLLMClient> llm_;
  MCPRegistry* registry_;
  std::unique_ptr<PermissionChecker> permission_checker_;
  std::deque<std::string> pending_;
  std::string last_displayed_;
  bool running_ = false;
  bool cancelled_ = false;
  CancelTokenPtr cancel_token_;
  // Moves on with every cancel() and reset(): a request or compaction that finds it changed
  // after a wait no longer owns the context and writes nothing.
  std::uint64_t generation_ = 0;
  std::uint64_t run_serial_ = 0;
  // Calls of the stored reply still waiting for their results.
  std::vector<ToolCall> open_calls_;
};

}  // namespace korvex
