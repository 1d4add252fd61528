#pragma once
// Runs the tool calls of one model reply behind the permission pipeline, in three phases:
// every call is classified at once; the calls that need the user are asked one after another,
// in call order; then the permitted calls run at once through the registry, except that calls
// on the same path (and calls whose reach is unknown) keep the order given. A phase starts
// only when the previous one has finished, so no tool runs while a dialog is open. Every call
// ends in exactly one SkillResult; nothing escapes to the caller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"
#include "core/permission_classifier.h"
#include "llm/message.h"
#include "mcp/jsonrpc.h"
#include "skills/skill.h"

namespace korvex {

class LocalSettings;
class MCPRegistry;

// What the user, or the pipeline, decided for one call.
enum class Decision { Allow, Deny };

// The user's answer to a permission question: the decision, and whether it holds from now on
// (a rule is stored for the action).
struct PermissionAnswer {
  Decision decision = Decision::Deny;
  bool always = false;
};

struct PermissionCheckResult {
  Decision decision = Decision::Deny;
  std::string reason;
};

// Supplied by whoever shows the question (action description, risk level, reason, and what the
// tool's server claims of it) and answers it when the user does. It decides itself how long it
// waits; no answer is a refusal.
using PermissionAskCallback = std::function<QCoro::Task<PermissionAnswer>(std::string description, std::string risk_level,
                                                                          std::string reason, ToolClaims claims)>;

class PermissionChecker {
 public:
  // `settings` is borrowed and must outlive the checker. `description_llm` defaults to `llm`.
  explicit PermissionChecker(LocalSettings* settings, std::shared_ptr<BaseLLMClient> llm = nullptr,
                             std::shared_ptr<BaseLLMClient> description_llm = nullptr,
                             PermissionAskCallback ask_callback = nullptr);

  // `input_schema` is the tool's as its server listed it (it tells which arguments are file
  // addresses); empty for the built-in tools.
  // Rules and the classifier model; never asks the user.
  QCoro::Task<ClassificationResult> classify(std::string tool_name, Json arguments, CancelTokenPtr cancel = nullptr,
                                             Json input_schema = Json());
  bool is_enabled() const;
  // Asks through the callback; an "always" answer is stored as a rule at once.
  QCoro::Task<PermissionCheckResult> ask_user(std::string tool_name, Json arguments,
                                              ClassificationResult classification, Json input_schema,
                                              ToolClaims claims);

  // The decision of the user's current rules alone, when one matches. A batch checks it again
  // before each dialog, so that an "always" answer settles the later calls of the same batch.
  std::optional<ClassificationResult> settled_by_rules(const std::string& tool_name, const Json& arguments,
                                                       const Json& input_schema = Json()) const;

  LocalSettings* settings() const { return settings_; }

 private:
  LocalSettings* settings_;
  std::shared_ptr<BaseLLMClient> llm_;
  std::shared_ptr<BaseLLMClient> description_llm_;
  PermissionAskCallback ask_callback_;
};

// The registry's result for the call; an error escaping it becomes "Tool execution error: {error}".
// With `expected_server`, only when the tool still belongs to that server.
QCoro::Task<SkillResult> execute_single_tool(ToolCall call, MCPRegistry* registry, CancelTokenPtr cancel = nullptr,
                                             std::optional<std::string> expected_server = std::nullopt,
                                             std::function<void(const ProgressUpdate&)> on_progress = nullptr);

// Hears the progress a tool server reports for a running call (the call's id).
using ToolProgressSink = std::function<void(const std::string& call_id, const ProgressUpdate&)>;

// One (call, result) pair per call, in the order of `calls`. Without a checker, or with the
// pipeline switched off, every call runs. A fired token stops the batch at the next phase
// boundary: calls not yet run get the result "Cancelled" (running ones are aborted by the
// registry).
QCoro::Task<std::vector<std::pair<ToolCall, SkillResult>>> execute_tools_parallel(
    std::vector<ToolCall> calls, MCPRegistry* registry, PermissionChecker* checker = nullptr,
    CancelTokenPtr cancel = nullptr, ToolProgressSink progress = nullptr);

}  // namespace korvex
