#include "core/tool_executor.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/async_event.h"
#include "common/confinement.h"
#include "common/paths.h"
#include "config/settings.h"
#include "config/local_settings.h"
#include "mcp/registry.h"
#include "skills/utils/call_paths.h"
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
                                  std::optional<std::string> expected_server,
                                  std::function<void(const ProgressUpdate&)> on_progress) {
  try {
    co_return co_await execute_single_tool(std::move(call), registry, cancel, std::move(expected_server),
                                           std::move(on_progress));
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

namespace {

// The confinement a shell command or Python run will get, in the dialog's words: the folder is
// resolved as the tool server resolves it, and the setting read as it reads it.
std::string confinement_line(const std::string& tool_name, const Json& arguments, const LocalSettings* settings) {
  const std::string action = arguments.is_object() ? arguments.value("action", std::string()) : std::string();
  const bool shell = tool_name == "local_pc" && action == "shell";
  const bool python = tool_name == "python" && action == "execute";
  if (!shell && !python) return {};
  const auto cwd = arguments.find("cwd");
  std::string folder;
  if (cwd != arguments.end() && cwd->is_string() && !cwd->get<std::string>().empty()) {
    folder = path_text(resolve_tool_path(tool_name, action, "cwd", cwd->get<std::string>()));
  } else if (python) {
    folder = settings::KORVEX_HOME();
  }
  const bool on = settings ? settings->confine_commands() : true;
  const bool network = settings ? settings->commands_use_network() : true;
  return Confinement::shown_for(folder, on, network)->line(settings ? settings->language() : "en");
}

}  // namespace

QCoro::Task<PermissionCheckResult> PermissionChecker::ask_user(std::string tool_name, Json arguments,
                                                               ClassificationResult classification,
                                                               Json input_schema, ToolClaims claims) {
  const ActionDescription description = describe_action(tool_name, arguments, input_schema);
  if (!ask_callback_) co_return PermissionCheckResult{Decision::Deny, "No user available to ask"};
  const std::string confinement = confinement_line(tool_name, arguments, settings_);
  std::string reason = classification.reason;
  if (!confinement.empty()) reason += (reason.empty() ? "" : "\n") + confinement;
  const PermissionAnswer answer =
      co_await ask_callback_(description.text, classification.risk_level, reason, std::move(claims));
  const bool granted = answer.decision == Decision::Allow;
  // A rule broader than what the user was shown (a missing argument, a text that reads back
  // as another call) would answer questions never asked: such an answer holds for this call
  // only.
  if (answer.always && settings_ && description.storable) {
    if (granted) {
      settings_->add_allow_rule(description.text);
    } else {
      settings_->add_deny_rule(description.text);
    }
  }
  co_return PermissionCheckResult{granted ? Decision::Allow : Decision::Deny, "User decision"};
}

QCoro::Task<SkillResult> execute_single_tool(ToolCall call, MCPRegistry* registry, CancelTokenPtr cancel,
                                             std::optional<std::string> expected_server,
                                             std::function<void(const ProgressUpdate&)> on_progress) {
  if (!registry) co_return SkillResult::failure("Tool execution error: no tool registry");
  try {
    co_return co_await registry->call_tool(call.name, call.arguments, cancel, std::move(expected_server),
                                           std::move(on_progress));
  } catch (const std::exception& e) {
    co_return SkillResult::failure(std::string("Tool execution error: ") + e.what());
  }
}

namespace {

// What a permitted call may touch on the disk, as far as the order within one batch goes.
struct Footprint {
  struct Touched {
    std::filesystem::path path;
    bool changes = false;  // written, moved or deleted (a folder: with everything below it)
  };
  std::vector<Touched> paths;
  // A shell command, code, another server's tool: what it touches cannot be known.
  bool opaque = false;
  // Calls with the same key share state beyond the file system (a user's server, the sandbox's
  // environment) and run in the order given.
  std::string shared_state;
};

bool changes_through(std::string_view action, std::string_view key) {
  if (action == "write" || action == "delete" || action == "move" || action == "create_doc") return true;
  return action == "convert" && key == "target_path";
}

std::string text_member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  const auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Footprint footprint_of(const ToolCall& call, const std::optional<std::string>& server) {
  Footprint f;
  if (!server) return f;  // no tool of that name: the call fails before touching anything
  if (*server != "local") {
    f.opaque = true;
    f.shared_state = "server " + *server;
    return f;
  }
  if (call.name == "message" || call.name == "finish" || call.name == "web_search") return f;
  const std::string action = text_member(call.arguments, "action");
  if (call.name == "python") {
    f.opaque = true;
    f.shared_state = "python";
    return f;
  }
  if ((call.name != "local_pc" && call.name != "vision") || action == "shell") {
    f.opaque = true;
    return f;
  }
  // A search pattern with ".." can reach anything: the search then reads from the root down.
  const bool reaches_out = (action == "glob" || action == "grep") &&
                           (text_member(call.arguments, "pattern").find("..") != std::string::npos ||
                            text_member(call.arguments, "file_pattern").find("..") != std::string::npos);
  // The paths as the tool will resolve them: the same resolver the rules compare through.
  for (const TouchedPath& t : touched_paths(call.name, call.arguments)) {
    if (!t.resolved || t.argument.working_folder) continue;
    const bool changes = changes_through(action, t.argument.key);
    f.paths.push_back({reaches_out ? t.resolved->root_path() : *t.resolved, changes});
    // A link named last counts as well as what it leads to: reading through a link depends on
    // the link as much as deleting the link does.
    const PathStyle other = t.argument.style == PathStyle::File ? PathStyle::OwnLink : PathStyle::File;
    const std::filesystem::path also = resolve_argument_path(other, t.text);
    if (!reaches_out && also != *t.resolved) f.paths.push_back({also, changes});
  }
  return f;
}

bool overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b || lies_below(a, b) || lies_below(b, a);
}

// Whether `later` must wait for `earlier`, given earlier in the same reply. Two calls on the
// same file, or on a folder and what lies below it, keep their order when either changes it.
// A call whose reach cannot be known keeps its order against every call that touches a path
// (the model that writes a script and runs it in one reply means that order); such calls among
// themselves run together as before (a model that wants commands in order chains them in one).
bool must_follow(const Footprint& later, const Footprint& earlier) {
  if (!later.shared_state.empty() && later.shared_state == earlier.shared_state) return true;
  if (later.opaque && earlier.opaque) return false;
  if (later.opaque) return !earlier.paths.empty();
  if (earlier.opaque) return !later.paths.empty();
  for (const Footprint::Touched& a : later.paths)
    for (const Footprint::Touched& b : earlier.paths)
      if ((a.changes || b.changes) && overlap(a.path, b.path)) return true;
  return false;
}

// Runs the call once every call it follows has ended, then lets those that follow it go.
QCoro::Task<SkillResult> run_in_turn(ToolCall call, MCPRegistry* registry, CancelTokenPtr cancel,
                                     std::optional<std::string> expected_server,
                                     std::vector<std::shared_ptr<AsyncEvent>> wait_for,
                                     std::vector<std::shared_ptr<AsyncEvent>> then_release, ToolProgressSink progress) {
  for (const std::shared_ptr<AsyncEvent>& earlier : wait_for) co_await earlier->wait();
  SkillResult result = SkillResult::failure(CANCELLED);
  if (!cancelled(cancel)) {
    std::function<void(const ProgressUpdate&)> on_progress;
    if (progress) on_progress = [progress, id = call.id](const ProgressUpdate& update) { progress(id, update); };
    QCoro::Task<SkillResult> task =
        run_call(std::move(call), registry, cancel, std::move(expected_server), std::move(on_progress));
    result = co_await std::move(task);
  }
  for (const std::shared_ptr<AsyncEvent>& later : then_release) later->set();
  co_return result;
}

}  // namespace

QCoro::Task<std::vector<std::pair<ToolCall, SkillResult>>> execute_tools_parallel(std::vector<ToolCall> calls,
                                                                                  MCPRegistry* registry,
                                                                                  PermissionChecker* checker,
                                                                                  CancelTokenPtr cancel,
                                                                                  ToolProgressSink progress) {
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
  std::vector<ToolClaims> claims(n);
  for (std::size_t i = 0; i < n; ++i) {
    described[i] = registry ? registry->described_tool_name(calls[i].name) : calls[i].name;
    if (registry)
      if (const ToolDescriptor* tool = registry->tool_descriptor(calls[i].name))
        claims[i] = ToolClaims{tool->title, tool->claims_read_only(), tool->claims_destructive()};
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
      ClassificationResult c = *classified[i].classification;
      // A tool its server says destroys is allowed without asking only by the user's own rule,
      // never by the classifier model's verdict.
      if (c.decision == "allow" && claims[i].destructive &&
          !checker->settled_by_rules(described[i], calls[i].arguments, schemas[i])) {
        c.decision = "ask_user";
        c.risk_level = "NEEDS_REVIEW";
      }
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
          answer = co_await checker->ask_user(described[i], calls[i].arguments, c, schemas[i], claims[i]);
        } catch (const std::exception& e) {
          answer = PermissionCheckResult{Decision::Deny, e.what()};
        }
        if (answer.decision == Decision::Allow) {
          permitted[i] = true;
        } else {
          results[i] = SkillResult::failure("Permission denied: " + answer.reason);
        }
      }
    }
  }

  // Phase 3: the permitted calls at once, except that a call waits for the earlier calls of
  // the reply it must follow (a chain of calls on one file runs in the order given).
  if (!cancelled(cancel)) {
    std::vector<Footprint> footprints(n);
    std::vector<std::vector<std::shared_ptr<AsyncEvent>>> wait_for(n), then_release(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!permitted[i] || results[i]) continue;
      footprints[i] = footprint_of(calls[i], servers[i]);
      for (std::size_t j = 0; j < i; ++j) {
        if (!permitted[j] || results[j] || !must_follow(footprints[i], footprints[j])) continue;
        // One event per pair: an event has a single waiter.
        auto turn = AsyncEvent::create();
        then_release[j].push_back(turn);
        wait_for[i].push_back(std::move(turn));
      }
    }
    std::vector<std::optional<QCoro::Task<SkillResult>>> running(n);
    for (std::size_t i = 0; i < n; ++i)
      if (permitted[i] && !results[i])
        running[i].emplace(run_in_turn(calls[i], registry, cancel, servers[i], std::move(wait_for[i]),
                                       std::move(then_release[i]), progress));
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
