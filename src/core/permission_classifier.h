#pragma once
// Decides for one tool call whether it runs without asking, is refused, or needs the user:
// the call becomes a one-line action description, which is matched against the user's deny and
// allow rules and, when no rule settles it, rated by a fast model. The model never refuses on
// its own; every failure of the model path ends in asking the user.
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"
#include "llm/message.h"

namespace korvex {

struct ClassificationResult {
  std::string decision;    // "allow", "deny" or "ask_user"
  std::string risk_level;  // "SAFE", "DANGEROUS", "NEEDS_REVIEW" or empty
  std::string reason;      // plain-language description for the dialog, or empty
};

// "message", "finish" and "web_search" never need permission.
bool should_skip_permission(const std::string& tool_name);

// The one-line description of a call, which is also what an "always" answer stores as a rule.
// Argument values appear in plain text: texts unchanged, numbers in decimal (a float keeps its
// ".0"), booleans as true/false, null as null, and lists and objects as one-line JSON
// (["a", "b"], {"k": 1}), so that the user sees exactly what the call carries. The arguments
// are read as the tool will act on them (normalize_tool_arguments).
struct ActionDescription {
  std::string text;
  // The text shows everything that will run: nothing was cut from it. A model verdict on
  // less than the whole call proves nothing, so only a whole description goes to the model.
  bool whole = true;
  // An "always" answer may keep the text as a rule: it is whole, it names what the call acts
  // on, and as a rule it would match no more than this call (it does not end in white space
  // or " *", which rule matching drops).
  bool storable = true;

  ActionDescription() = default;
  ActionDescription(std::string t) : text(std::move(t)) {}  // NOLINT: a plain text is whole
  ActionDescription(const char* t) : text(t) {}              // NOLINT
};
ActionDescription describe_action(const std::string& tool_name, const Json& arguments);
std::string build_action_description(const std::string& tool_name, const Json& arguments);

// Plain prefix matching: a rule (trimmed) matches the description equal to it or starting with
// it followed by a blank; a trailing " *" is dropped first. Deny rules match this way.
bool _matches_rule(const std::string& description, const std::string& rule);

// Allow rules match like _matches_rule, with two exceptions. A prefix match never lets a shell
// command grow into a chain: when the description is a "local_pc shell" action and the part
// the rule leaves unmatched holds shell control syntax (; & | line break ` $( > <), the rule
// does not match; "git" still covers "git push origin main" but not "git log; rm -rf ~".
// And code is not a list of words: a "python execute" description is allowed only by a rule
// equal to it, or by a rule the user wrote with an explicit " *".
bool _matches_allow_rule(const std::string& description, const std::string& rule);

// What the user's rules say of a description, deny rules first. Held back: an allow rule
// matched only the start of a shell chain; such a call goes to the user, not to the model,
// whose prompt calls variations of allowed actions safe.
enum class RuleMatch { None, Deny, Allow, HeldBack };
RuleMatch match_rules(const std::string& description, const std::vector<std::string>& allow_rules,
                      const std::vector<std::string>& deny_rules);

// "English" for "en", "Russian" for "ru", "English" for anything else.
std::string language_name(const std::string& code);

// The classifier's system prompt with the user's rules in it.
std::string build_classifier_prompt(const std::vector<std::string>& allow_rules,
                                    const std::vector<std::string>& deny_rules);

// Rules first (deny before allow), then the model's verdict, then "ask the user". A call held
// back from an allow rule, or whose description is not whole, skips the verdict and asks the
// user. `llm` and `description_llm` may be null; `description_llm` defaults to `llm`. A fired
// token makes the call throw korvex::Cancelled instead of falling back to asking the user.
QCoro::Task<ClassificationResult> classify_action(ActionDescription description, std::vector<std::string> allow_rules,
                                                  std::vector<std::string> deny_rules,
                                                  std::shared_ptr<BaseLLMClient> llm = nullptr,
                                                  std::string language = "en",
                                                  std::shared_ptr<BaseLLMClient> description_llm = nullptr,
                                                  CancelTokenPtr cancel = nullptr);

// A short description of the action in the user's language for the dialog; empty on any failure.
QCoro::Task<std::string> _get_description(std::string description, std::string language,
                                          std::shared_ptr<BaseLLMClient> llm, CancelTokenPtr cancel = nullptr);

}  // namespace korvex
