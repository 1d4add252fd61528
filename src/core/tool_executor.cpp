#include "core/tool_executor.h"

#include <optional>

#include "config/local_settings.h"
#include "mcp/registry.h"
#include "skills/utils/malformed_action.h"

namespace korvex {
namespace {

const char* const CANCELLED = "Cancelled";

struct Classified {
  std::optional<ClassificationResult> classification;
  std::optional<std::string> error;  // the classification raised
};

bool cancelled(const CancelTokenPtr& cancel) { return cancel && cancel->is_cancelled(); }

// Never throws: the tasks of a phase are awaited one by one, and an escaping exception would
// leave the later ones running without an owner.
QCoro::Task<Classified> classify_call(PermissionChecker* checker, ToolCall call, Json input_schema,
                                      CancelTokenPtr cancel) {
  try {
    ClassificationResult r = co_await checker->classify(call.name, call.arguments, cancel, std::move(input_schema));
    co_return Classified{std::move(r), std::nullopt};
  } catch (const std::exception& e) {
    co_return Classified{std::nullopt, std::string(e.what())};
  } catch (...) {
    co_return Classified{std::nullopt, std::string("unknown error")};
  }
}

QCoro::Task<SkillResult> run_call(ToolCall call, MCPRegistry* registry, CancelTokenPtr cancel,
                                  std::optional<std::string> expected_server) {
  try {
    co_return co_await execute_single_tool(std::move(call), registry, cancel, std::move(expected_server));
  } catch (const std::exception& e) {
    co_return SkillResult::failure(std::string("Tool execution error: ") + e.what());
  } catch (...) {
    co_return SkillResult::failure("Tool execution error: unknown error");
  }
}

}  // namespace

PermissionChecker::PermissionChecker(LocalSettings* settings, std::shared_ptr<BaseLLMClient> llm,
                                     std::shared_ptr<BaseLLMClient> description_llm,
                                     PermissionAskCallback ask_callback)
    : settings_(settings),
      llm_(std::move(llm)),
      description_llm_(description_llm ? std::move(description_llm) : llm_),
      ask_callback_(std::move(ask_callback)) {}

QCoro::Task<ClassificationResult> PermissionChecker::classify(std::string tool_name, Json arguments,
                                                              CancelTokenPtr cancel, Json input_schema) {
  ActionDescription description = describe_action(tool_name, arguments, input_schema);
  std::vector<std::string> allow, deny;
  std::string language = "en";
  if (settings_) {
    allow = settings_->allow_rules();
    deny = settings_->deny_rules();
    language = settings_->language();
  }
  co_return co_await classify_action(description, std::move(allow), std::move(deny), llm_, language,
                                     description_llm_, cancel);
}

std::optional<ClassificationResult> PermissionChecker::settled_by_rules(const std::string& tool_name,
                                                                       const Json& arguments,
                                                                       const Json& input_schema) const {
  if (!settings_) return std::nullopt;
  const ActionDescription description = describe_action(tool_name, arguments, input_schema);
  switch (match_rules(description, settings_->allow_rules(), settings_->deny_rules())) {
    case RuleMatch::Deny: return ClassificationResult{"deny", "DANGEROUS", ""};
    case RuleMatch::Allow: return ClassificationResult{"allow", "SAFE", ""};
    case RuleMatch::HeldBack:
    case RuleMatch::None: break;
  }
  return std::nullopt;
}

bool PermissionChecker::is_enabled() const { return settings_ && settings_->permissions_enabled(); }

QCoro::Task<PermissionCheckResult> PermissionChecker::ask_user(std::string tool_name, Json arguments,
                                                               ClassificationResult classification,
                                                               Json input_schema) {
  const ActionDescription description = describe_action(tool_name, arguments, input_schema);
  if (!ask_callback_) co_return PermissionCheckResult{"deny", "No user available to ask"};
  const std::pair<bool, bool> answer =
      co_await ask_callback_(description.text, classification.risk_level, classification.reason);
  const bool granted = answer.first;
  // A rule broader than what the user was shown (a missing argument, a text that reads back
  // as another call) would answer questions never asked: such an answer holds for this call
  // only.
  if (answer.second && settings_ && description.storable) {
    if (granted) {
      settings_->add_allow_rule(description.text);
    } else {
      settings_->add_deny_rule(description.text);
    }
  }
  co_return PermissionCheckResult{granted ? "allow" : "deny", "User decision"};
}

QCoro::Task<SkillResult> execute_single_tool(ToolCall call, MCPRegistry* registry, CancelTokenPtr cancel,
                                             std::optional<std::string> expected_server) {
  if (!registry) co_return SkillResult::failure("Tool execution error: no tool registry");
  try {
    co_return co_await registry->call_tool(call.name, call.arguments, cancel, std::move(expected_server));
  } catch (const std::exception& e) {
    co_return SkillResult::failure(std::string("Tool execution error: ") + e.what());
  }
}

QCoro::Task<std::vector<std::pair<ToolCall, SkillResult>>> execute_tools_parallel(std::vector<ToolCall> calls,
                                                                                  MCPRegistry* registry,
                                                                                  PermissionChecker* checker,
                                                                                  CancelTokenPtr cancel) {
  // From here on every phase sees, and the registry receives, the arguments as the tool will
  // act on them: what is asked about is exactly what runs.
  for (ToolCall& call : calls) call.arguments = normalize_tool_arguments(call.name, call.arguments);
  const std::size_t n = calls.size();
  std::vector<std::optional<SkillResult>> results(n);
  std::vector<bool> permitted(n, false);
  // Which server each call goes to is fixed here: the pipeline describes a tool of another
  // server than the built-in one by its name and that server's, and the call runs only on
  // that server.
  std::vector<std::string> described(n);
  std::vector<std::optional<std::string>> servers(n);
  std::vector<Json> schemas(n);
  for (std::size_t i = 0; i < n; ++i) {
    described[i] = registry ? registry->described_tool_name(calls[i].name) : calls[i].name;
    if (registry && described[i] != calls[i].name) schemas[i] = registry->input_schema(calls[i].name);
    if (registry)
      if (auto client = registry->get_server_for_tool(calls[i].name)) servers[i] = client->name();
  }

  if (!checker || !checker->is_enabled()) {
    permitted.assign(n, true);
  } else {
    // Phase 1: every classification at once. Tasks start running when created.
    std::vector<std::optional<QCoro::Task<Classified>>> pending(n);
    for (std::size_t i = 0; i < n; ++i)
      if (!should_skip_permission(calls[i].name)) {
        ToolCall asked = calls[i];
        asked.name = described[i];
        pending[i].emplace(classify_call(checker, std::move(asked), schemas[i], cancel));
      }
    std::vector<Classified> classified(n);
    for (std::size_t i = 0; i < n; ++i)
      if (pending[i]) classified[i] = co_await std::move(*pending[i]);

    // Phase 2: decisions in call order; at most one dialog open at a time.
    for (std::size_t i = 0; i < n; ++i) {
      if (cancelled(cancel)) break;
      if (!pending[i]) {
        permitted[i] = true;
        continue;
      }
      if (classified[i].error) {
        results[i] = SkillResult::failure("Permission check failed: " + *classified[i].error);
        continue;
      }
      const ClassificationResult& c = *classified[i].classification;
      if (c.decision == "allow") {
        permitted[i] = true;
      } else if (c.decision == "deny") {
        results[i] = SkillResult::failure("Permission denied: " + c.reason);
      } else if (const auto settled = checker->settled_by_rules(described[i], calls[i].arguments, schemas[i])) {
        // An "always" answer earlier in this batch already decided this action.
        if (settled->decision == "allow") {
          permitted[i] = true;
        } else {
          results[i] = SkillResult::failure("Permission denied: " + settled->reason);
        }
      } else {
        PermissionCheckResult answer;
        try {
          answer = co_await checker->ask_user(described[i], calls[i].arguments, c, schemas[i]);
        } catch (const std::exception& e) {
          answer = PermissionCheckResult{"deny", e.what()};
        }
        if (answer.decision == "allow") {
          permitted[i] = true;
        } else {
          results[i] = SkillResult::failure("Permission denied: " + answer.reason);
        }
      }
    }
  }

  // Phase 3: every permitted call at once.
  if (!cancelled(cancel)) {
    std::vector<std::optional<QCoro::Task<SkillResult>>> running(n);
    for (std::size_t i = 0; i < n; ++i)
      if (permitted[i] && !results[i]) running[i].emplace(run_call(calls[i], registry, cancel, servers[i]));
    for (std::size_t i = 0; i < n; ++i)
      if (running[i]) results[i] = co_await std::move(*running[i]);
  }

  std::vector<std::pair<ToolCall, SkillResult>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    SkillResult r = results[i] ? std::move(*results[i])
                               : SkillResult::failure(cancelled(cancel) ? CANCELLED : "Unknown error");
    out.emplace_back(std::move(calls[i]), std::move(r));
  }
  co_return out;
}

}  // namespace korvex
