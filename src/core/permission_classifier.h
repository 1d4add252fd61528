#pragma once
// Decides for one tool call whether it runs without asking, is refused, or needs the user:
// the call becomes a one-line action description, which is matched against the user's deny and
// allow rules and, when no rule settles it, rated by a fast model. The model never refuses on
// its own; every failure of the model path ends in asking the user.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"
#include "core/named_call.h"
#include "llm/message.h"
#include "skills/utils/call_paths.h"

namespace korvex {

struct ClassificationResult {
  std::string decision;    // "allow", "deny" or "ask_user"
  std::string risk_level;  // "SAFE", "DANGEROUS", "NEEDS_REVIEW" or empty
  std::string reason;      // plain-language description for the dialog, or empty
};

// What a tool's server says of it: its readable name and its claims. Claims never make a call
// ask less; they are shown, and a claim to destroy makes the dialog ask even where the
// classifier model would allow.
struct ToolClaims {
  std::string title;
  bool read_only = false;
  bool destructive = false;
};

// "message", "finish" and "web_search" never need permission.
bool should_skip_permission(const std::string& tool_name);

// The description of a call, which is also what an "always" answer stores as a rule.
// Argument values appear in plain text: texts unchanged, numbers in decimal (a float keeps its
// ".0"), booleans as true/false, null as null, and lists and objects as one-line JSON
// (["a", "b"], {"k": 1}), so that the user sees exactly what the call carries. The arguments
// are read as the tool will act on them (normalize_tool_arguments). A path appears as the
// file or folder the tool will act on (touched_paths: "~", the current folder, ".." and links
// resolved), and a working folder ("cwd") of a shell command or Python code as "in {folder}: "
// before the command. Code and commands appear whole.
// Any other tool (a tool of the user's servers, named NAME@SERVER) is described by name and
// arguments, `write_file@fs path=/home/u/notes.txt content="hello"` (named_call.h), texts
// quoted and whole, a value under a key that names files as the resolved path; the tool's input
// schema, when given, tells which arguments are file addresses ("format": "uri").
// The whole text is in visible form (visible_text): a character that would reorder, hide or
// break the text around it appears as its escape ("<U+202E>") in its place; rules are read in
// that form too.
struct DescriptionPart {
  enum class Kind { Fixed, Text, Path };
  // What a text value is, for how far a rule's prefix may leave it open.
  enum class Value { Plain, ShellCommand, Code };
  Kind kind = Kind::Fixed;
  std::string text;
  Value value = Value::Plain;
  // Path parts: what the tool will act on (none when it acts on nothing through this
  // argument), the style by which a rule's path is read to compare with it, and whether the
  // call reaches beyond it (a search pattern that steps out with "..").
  std::optional<std::filesystem::path> path;
  PathStyle style = PathStyle::File;
  bool reaches_beyond = false;
};

struct ActionDescription {
  std::string text;
  // The text as it read when paths were shown as written and no working folder was shown:
  // a deny rule written against it keeps refusing everything it refused.
  std::string legacy_text;
  // The text in its pieces; empty for a plain text, whose rules match as text.
  std::vector<DescriptionPart> parts;
  // A call of a tool other than the built-in ones, whose rules match it argument by argument.
  std::optional<NamedCall> call;
  // Short enough for the model to judge whole; a longer one goes to the user without a verdict.
  bool judgeable = true;
  // An "always" answer may keep the text as a rule: it names what the call acts on, reads
  // back as exactly this call (no value holds the separator after it, no path ends in "*",
  // no trailing white space or " *"), and is of a size a settings file and the classifier's
  // prompt can carry.
  bool storable = true;

  ActionDescription() = default;
  ActionDescription(std::string t) : text(std::move(t)), legacy_text(text) {}  // NOLINT: plain text
  ActionDescription(const char* t) : ActionDescription(std::string(t)) {}      // NOLINT
};
ActionDescription describe_action(const std::string& tool_name, const Json& arguments,
                                  const Json& input_schema = Json());
std::string build_action_description(const std::string& tool_name, const Json& arguments);

// Plain prefix matching of a text: a rule (trimmed) matches the description equal to it or
// starting with it followed by a blank; a trailing " *" is dropped first.
bool _matches_rule(const std::string& description, const std::string& rule);

// Allow rules. On a plain text they match like _matches_rule, with two exceptions. A prefix
// match never lets a shell command grow into a chain: when the part the rule leaves unmatched
// holds shell control syntax (; & | line break ` $( > <), the rule is held back; "git" still
// covers "git push origin main" but not "git log; rm -rf ~". And code is not a list of words:
// "python execute" code is allowed only by a rule equal to it, or by a rule with an explicit
// " *".
// On a described call the rule is read in the call's pieces. A path in the rule is read as
// the tool reads one and must be the path the call acts on; a rule path ending in "/*" covers
// what lies below that folder, a path of "*" any path. A rule that stops before a path covers
// it only with an explicit trailing " *" ("local_pc read *"), and never a path it stops in the
// middle of: "local_pc read /x/notes.txt" does not allow "/x/notes.txt ../../etc/hostname".
// A rule without a working folder does not allow a call that names one ("local_pc shell *"
// does, by its star), and a rule with one allows only calls run in that folder.
// A call of another tool is allowed by a rule for the whole tool ("NAME@SERVER *") or by a rule
// that reads back as exactly this call, keys in any order; a rule for the same tool that is
// not (another call, the earlier form of values without names) holds the call back for the
// user.
bool _matches_allow_rule(const std::string& description, const std::string& rule);
bool allow_rule_matches(const ActionDescription& description, const std::string& rule);

// Deny rules refuse at least all they refused as plain text prefixes (on the text and on its
// earlier form), and besides, read in the call's pieces, the paths a rule's path resolves to
// and everything below them; a rule without a working folder refuses in every folder. For a
// call of another tool, see named_deny_match.
bool deny_rule_matches(const ActionDescription& description, const std::string& rule);

// What the user's rules say of a description, deny rules first. Held back: an allow rule
// matched only the start of a shell chain, or named the same tool of another server's call
// without being this call; such a call goes to the user, not to the model, whose prompt calls
// variations of allowed actions safe.
enum class RuleMatch { None, Deny, Allow, HeldBack };
RuleMatch match_rules(const ActionDescription& description, const std::vector<std::string>& allow_rules,
                      const std::vector<std::string>& deny_rules);

// "English" for "en", "Russian" for "ru", "English" for anything else.
std::string language_name(const std::string& code);

// The classifier's system prompt with the user's rules in it.
std::string build_classifier_prompt(const std::vector<std::string>& allow_rules,
                                    const std::vector<std::string>& deny_rules);

// Rules first (deny before allow), then the model's verdict, then "ask the user". A call held
// back from an allow rule, or whose description is too long to judge, skips the verdict and
// asks the user. `llm` and `description_llm` may be null; `description_llm` defaults to `llm`. A fired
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
