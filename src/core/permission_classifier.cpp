#include "core/permission_classifier.h"

#include <cctype>
#include <cstdio>

#include <QString>

#include "common/diagnostics.h"
#include "common/json_text.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/truncate.h"
#include "skills/utils/malformed_action.h"

namespace korvex {
namespace {

// Longer descriptions (code, mostly) go to the user without a verdict: the fast model is
// asked for five tokens, not to read a program.
constexpr std::size_t MAX_JUDGED_DESCRIPTION = 16000;
// An "always" answer on a longer description holds for the call only: every rule is carried
// in the settings file and in each classifier prompt.
constexpr std::size_t MAX_STORED_RULE = 4000;
const std::string SHELL_PREFIX = "local_pc shell ";
const std::string PYTHON_EXECUTE_PREFIX = "python execute ";
// Between a working folder and the command or code run in it.
const std::string FOLDER_WORD = "in ";
const std::string FOLDER_END = ": ";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The trimmed rule, and whether the user wrote it with an explicit " *".
std::pair<std::string, bool> rule_prefix(const std::string& raw_rule) {
  std::string rule = trim(raw_rule);
  const bool wildcard = rule.size() >= 2 && rule.compare(rule.size() - 2, 2, " *") == 0;
  if (wildcard) rule.resize(rule.size() - 2);
  return {std::move(rule), wildcard};
}

// A user's rule as it is matched: in the form descriptions are written in. One typed by hand,
// or kept by an older version, with a hidden character in it stands for the call whose
// description shows that character's escape.
std::pair<std::string, bool> read_rule(const std::string& raw_rule) { return rule_prefix(keep_visible(trim(raw_rule))); }

std::string plain(const Json& value) { return plain_value_text(value); }

// The plain text of a member, or the fallback when the call does not carry it. A null is
// absent, as the tools read it.
std::string arg(const Json& args, const char* key, const std::string& fallback = {}) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  return plain(*it);
}

bool has_shell_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case ';': case '&': case '|': case '\n': case '\r': case '`': case '>': case '<': return true;
      case '$':
        if (i + 1 < text.size() && text[i + 1] == '(') return true;
        break;
      default: break;
    }
  }
  return false;
}

// The length of the rule's prefix when it matches the description, or npos.
std::size_t match_length(const std::string& description, const std::string& rule) {
  if (description == rule) return rule.size();
  if (description.size() > rule.size() && description.compare(0, rule.size(), rule) == 0 &&
      description[rule.size()] == ' ')
    return rule.size();
  return std::string::npos;
}

// Reads the model's one-word verdict. Only an answer that is the word SAFE and nothing else
// (case, white space and the punctuation or emphasis around it aside) runs the call without
// asking: "NOT SAFE", "NOT_SAFE", "UNSAFE", "SAFE or DANGEROUS" and "SAFE, but ..." all hold
// the word and mean something else. Likewise DANGEROUS only as the whole answer.
std::string read_verdict(const std::string& content) {
  const QString text = qstr(content);
  auto is_word_char = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); };
  qsizetype begin = 0, end = text.size();
  while (begin < end && !is_word_char(text[begin])) ++begin;
  while (end > begin && !is_word_char(text[end - 1])) --end;
  const QString word = text.mid(begin, end - begin).toUpper();
  if (word == QLatin1String("SAFE")) return "SAFE";
  if (word == QLatin1String("DANGEROUS")) return "DANGEROUS";
  return "NEEDS_REVIEW";
}

Json reasoning_off(int max_tokens) {
  Json extra = Json::object();
  extra["reasoning"] = Json{{"enabled", false}};
  extra["max_tokens"] = max_tokens;
  return extra;
}

}  // namespace

bool should_skip_permission(const std::string& tool_name) {
  return tool_name == "message" || tool_name == "finish" || tool_name == "web_search";
}

namespace {

using Part = DescriptionPart;

Part make_part(Part::Kind kind, std::string text, Part::Value value = Part::Value::Plain) {
  Part p;
  p.kind = kind;
  p.text = std::move(text);
  p.value = value;
  return p;
}

// Builds the description and its earlier form side by side.
class DescriptionBuilder {
 public:
  void fixed(const std::string& text, bool in_legacy = true) {
    add(make_part(Part::Kind::Fixed, text));
    if (in_legacy) d.legacy_text += text;
  }
  void value(const std::string& text, Part::Value kind = Part::Value::Plain) {
    add(make_part(Part::Kind::Text, text, kind));
    d.legacy_text += text;
  }
  // A value the earlier form did not show.
  void value_shown_only(const std::string& text) { add(make_part(Part::Kind::Text, text)); }
  // A path the tool acts on, shown resolved; `as_written` is what the earlier form showed.
  void path(const TouchedPath* t, const std::string& shown_if_unresolved, const std::string& as_written,
            bool in_legacy = true) {
    Part p = make_part(Part::Kind::Path, "");
    if (t) {
      p.path = t->resolved;
      p.style = t->argument.style;
    }
    p.text = p.path ? path_text(*p.path) : shown_if_unresolved;
    if (!p.path) unresolved = true;
    add(std::move(p));
    if (in_legacy) d.legacy_text += as_written;
  }
  ActionDescription d;
  bool unresolved = false;

 private:
  void add(Part p) {
    d.text += p.text;
    d.parts.push_back(std::move(p));
  }
};

const TouchedPath* find_touched(const std::vector<TouchedPath>& touched, const char* key) {
  for (const TouchedPath& t : touched)
    if (std::string_view(t.argument.key) == key) return &t;
  return nullptr;
}

// A search pattern with a ".." step can reach outside its folder.
bool steps_out(const std::string& pattern) {
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find_first_of("/\\", start);
    if (end == std::string::npos) end = pattern.size();
    if (pattern.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

namespace {

ActionDescription describe_call(const std::string& tool_name, const Json& raw_arguments, const Json& input_schema) {
  const Json arguments = normalize_tool_arguments(tool_name, raw_arguments);
  DescriptionBuilder b;
  // Whether each argument the description is built around is present and not empty.
  bool named = true;
  auto main = [&](const char* key, const std::string& fallback = {}) {
    std::string v = arg(arguments, key, fallback);
    if (v.empty()) named = false;
    return v;
  };
  const std::string action = tool_name == "local_pc" || tool_name == "python" ? main("action") : std::string();
  const std::vector<TouchedPath> touched = touched_paths(tool_name, arguments);
  auto path = [&](const char* key, const std::string& legacy_fallback = {}) {
    const TouchedPath* t = find_touched(touched, key);
    const std::string written = arg(arguments, key, legacy_fallback);
    b.path(t, arg(arguments, key), written);
    return t;
  };
  // The working folder of a command or code, when the call names one.
  bool command_starts_like_folder = false;
  auto folder_then = [&](const std::string& command, Part::Value kind) {
    const TouchedPath* cwd = find_touched(touched, "cwd");
    if (cwd && cwd->given) {
      b.fixed(FOLDER_WORD, false);
      b.path(cwd, arg(arguments, "cwd"), "", false);
      b.fixed(FOLDER_END, false);
    } else if (command.rfind(FOLDER_WORD, 0) == 0) {
      // Would read back as a folder: the text cannot stand for this call as a rule.
      command_starts_like_folder = true;
    }
    b.value(command, kind);
  };

  if (tool_name == "local_pc") {
    if (action == "shell") {
      b.fixed("local_pc shell ");
      folder_then(main("command"), Part::Value::ShellCommand);
    } else if (action == "move" || action == "convert") {
      const char* second = action == "move" ? "destination" : "target_path";
      b.fixed("local_pc " + action + " ");
      path("path");
      b.fixed(" -> ");
      path(second);
    } else if (action == "glob" || action == "grep") {
      b.fixed("local_pc " + action + " ");
      const std::string pattern = main("pattern");
      b.value(pattern);
      b.fixed(" in ");
      path("path", ".");
      const std::string file_pattern = action == "grep" ? arg(arguments, "file_pattern") : std::string();
      if (!file_pattern.empty()) {
        b.fixed(" files ", false);
        b.value_shown_only(file_pattern);
      }
      Part& searched = b.d.parts[3];
      searched.reaches_beyond = steps_out(pattern) || steps_out(file_pattern);
    } else {
      b.fixed("local_pc " + action + " ");
      path("path");
    }
  } else if (tool_name == "vision") {
    b.fixed("vision analyze_image ");
    path("path");
  } else if (tool_name == "web_search") {
    const std::string target = arg(arguments, "query", arg(arguments, "url"));
    ActionDescription plain_text("web_search " + arg(arguments, "action", "search") + " " + target);
    plain_text.storable = false;  // the tool never asks
    return plain_text;
  } else if (tool_name == "python") {
    if (action == "execute") {
      b.fixed(PYTHON_EXECUTE_PREFIX);
      folder_then(main("code"), Part::Value::Code);
    } else if (action == "install") {
      b.fixed("python install ");
      b.value(main("packages"));
    } else {
      b.fixed("python " + action);
    }
  } else {
    NamedCall call = make_named_call(tool_name, arguments, input_schema);
    ActionDescription named_call(named_call_text(call));
    named_call.legacy_text = named_call_legacy_text(tool_name, arguments);
    const std::size_t length = char_count(named_call.text);
    named_call.judgeable = length <= MAX_JUDGED_DESCRIPTION;
    // A call without arguments would store the tool's bare name, which as a deny rule refuses
    // every call of the tool.
    named_call.storable = call.object && !call.arguments.empty() && length <= MAX_STORED_RULE &&
                          rule_prefix(named_call.text).first == named_call.text &&
                          named_allow_match(call, named_call.text) == NamedAllow::Yes;
    named_call.call = std::move(call);
    return named_call;
  }

  ActionDescription d = std::move(b.d);
  bool reads_back = !command_starts_like_folder && !b.unresolved;
  for (std::size_t i = 0; i < d.parts.size(); ++i) {
    const Part& p = d.parts[i];
    if (p.kind == Part::Kind::Fixed) continue;
    if (p.kind == Part::Kind::Path && ((!p.text.empty() && p.text.back() == '*') || p.reaches_beyond))
      reads_back = false;
    if (i + 1 < d.parts.size() && d.parts[i + 1].kind == Part::Kind::Fixed &&
        p.text.find(d.parts[i + 1].text) != std::string::npos)
      reads_back = false;
  }
  const std::size_t length = char_count(d.text);
  d.judgeable = length <= MAX_JUDGED_DESCRIPTION;
  d.storable = named && reads_back && rule_prefix(d.text).first == d.text && length <= MAX_STORED_RULE;
  return d;
}

}  // namespace

ActionDescription describe_action(const std::string& tool_name, const Json& raw_arguments, const Json& input_schema) {
  ActionDescription d = describe_call(tool_name, raw_arguments, input_schema);
  // The user decides on what is drawn, and an "always" answer keeps the same text: a character
  // that would reorder, hide or break what surrounds it is written as its escape, in place.
  d.text = visible_text(d.text);
  d.legacy_text = visible_text(d.legacy_text);
  for (DescriptionPart& p : d.parts) p.text = visible_text(p.text);
  const std::size_t length = char_count(d.text);
  d.judgeable = d.judgeable && length <= MAX_JUDGED_DESCRIPTION;
  d.storable = d.storable && length <= MAX_STORED_RULE;
  return d;
}

std::string build_action_description(const std::string& tool_name, const Json& arguments) {
  return describe_action(tool_name, arguments).text;
}

bool _matches_rule(const std::string& description, const std::string& rule) {
  return match_length(description, read_rule(rule).first) != std::string::npos;
}

namespace {
enum class AllowMatch { No, Yes, HeldBack };

AllowMatch text_allow_match(const std::string& description, const std::string& raw_rule) {
  const auto [rule, wildcard] = read_rule(raw_rule);
  const std::size_t len = match_length(description, rule);
  if (len == std::string::npos) return AllowMatch::No;
  if (len == description.size()) return AllowMatch::Yes;  // exactly what the user saw
  if (starts_with(description, PYTHON_EXECUTE_PREFIX) && !wildcard) return AllowMatch::No;
  if (starts_with(description, SHELL_PREFIX) && has_shell_control(std::string_view(description).substr(len)))
    return AllowMatch::HeldBack;
  return AllowMatch::Yes;
}

AllowMatch better(AllowMatch a, AllowMatch b) {
  if (a == AllowMatch::Yes || b == AllowMatch::Yes) return AllowMatch::Yes;
  if (a == AllowMatch::HeldBack || b == AllowMatch::HeldBack) return AllowMatch::HeldBack;
  return AllowMatch::No;
}

// Reads a rule in the pieces of one described call.
class PieceMatcher {
 public:
  PieceMatcher(const ActionDescription& d, std::string rule, bool wildcard, bool deny)
      : d_(d), rule_(std::move(rule)), wildcard_(wildcard), deny_(deny) {}

  AllowMatch run() { return from(0, 0); }

 private:
  // Whether a rule's path names what a path part acts on.
  bool path_matches(const std::string& shown_rule_path, const Part& part) const {
    if (shown_rule_path == "*") return true;
    if (!part.path) return false;
    // The rule shows the path as the description does, hidden characters escaped.
    const std::string rule_path = from_visible_text(shown_rule_path);
    const bool below = rule_path.size() >= 2 && rule_path.compare(rule_path.size() - 2, 2, "/*") == 0;
    if (part.reaches_beyond && !deny_) return false;
    if (below) {
      const std::filesystem::path folder =
          resolve_argument_path(part.style, std::string_view(rule_path).substr(0, rule_path.size() - 2));
      return lies_below(*part.path, folder);
    }
    if (rule_path.empty()) return false;
    const std::filesystem::path named = resolve_argument_path(part.style, rule_path);
    return *part.path == named || (deny_ && lies_below(*part.path, named));
  }

  // The rule has ended at part i, `offset` characters into it.
  AllowMatch ended(std::size_t i, std::size_t offset) const {
    // A rule's end must fall where the description has a blank, as a prefix match requires.
    const std::string* next = nullptr;
    for (std::size_t j = i; j < d_.parts.size(); ++j) {
      const std::string& t = d_.parts[j].text;
      const std::size_t at = j == i ? offset : 0;
      if (at < t.size()) {
        next = &t;
        if (t[at] != ' ') return AllowMatch::No;
        break;
      }
    }
    if (!next) return AllowMatch::Yes;  // the whole description
    if (deny_) return AllowMatch::Yes;
    bool held_back = false;
    for (std::size_t j = i; j < d_.parts.size(); ++j) {
      const Part& p = d_.parts[j];
      const std::string_view open = std::string_view(p.text).substr(j == i ? offset : 0);
      if (p.kind == Part::Kind::Path && !wildcard_) return AllowMatch::No;
      if (p.kind == Part::Kind::Text && p.value == Part::Value::Code && !open.empty() && !wildcard_)
        return AllowMatch::No;
      if (p.kind == Part::Kind::Text && p.value == Part::Value::ShellCommand && has_shell_control(open))
        held_back = true;
    }
    return held_back ? AllowMatch::HeldBack : AllowMatch::Yes;
  }

  AllowMatch from(std::size_t i, std::size_t pos) const {
    const std::string_view rest = std::string_view(rule_).substr(pos);
    if (i == d_.parts.size()) return rest.empty() ? AllowMatch::Yes : AllowMatch::No;
    const Part& p = d_.parts[i];
    if (rest.empty()) return ended(i, 0);
    if (p.kind == Part::Kind::Path) {
      // The rule's path runs to the first separator that follows it; without one, to the
      // rule's end or to where the rule ends within the separator ("... -> *").
      std::vector<std::size_t> ends;
      if (i + 1 < d_.parts.size()) {
        const std::string& sep = d_.parts[i + 1].text;
        const std::size_t found = rest.find(sep);
        if (found != std::string_view::npos) ends.push_back(found);
        for (std::size_t k = sep.size() - 1; ends.empty() && k >= 1; --k)
          if (rest.size() >= k && rest.substr(rest.size() - k) == std::string_view(sep).substr(0, k))
            ends.push_back(rest.size() - k);
      }
      if (ends.empty()) ends.push_back(rest.size());
      AllowMatch best = AllowMatch::No;
      for (const std::size_t end : ends) {
        const AllowMatch after = from(i + 1, pos + end);
        if (after != AllowMatch::No && path_matches(std::string(rest.substr(0, end)), p)) best = better(best, after);
      }
      return best;
    }
    // A rule naming a working folder never stands for a command run without one, even when
    // the command's own text begins the same way.
    if (!deny_ && p.kind == Part::Kind::Text && p.value != Part::Value::Plain && i > 0 &&
        d_.parts[i - 1].text != FOLDER_END && rest.substr(0, FOLDER_WORD.size()) == FOLDER_WORD)
      return AllowMatch::No;
    // Fixed words and text values are the call's own: the rule holds them as they are, or
    // ends within them.
    if (rest.size() >= p.text.size() && rest.compare(0, p.text.size(), p.text) == 0)
      return from(i + 1, pos + p.text.size());
    if (p.text.compare(0, rest.size(), rest) == 0) return ended(i, rest.size());
    return AllowMatch::No;
  }

  const ActionDescription& d_;
  std::string rule_;
  bool wildcard_;
  bool deny_;
};

AllowMatch allow_match(const ActionDescription& description, const std::string& raw_rule) {
  if (description.call) {
    switch (named_allow_match(*description.call, raw_rule)) {
      case NamedAllow::Yes: return AllowMatch::Yes;
      case NamedAllow::SameTool: return AllowMatch::HeldBack;
      case NamedAllow::No: return AllowMatch::No;
    }
  }
  if (description.parts.empty()) return text_allow_match(description.text, raw_rule);
  auto [rule, wildcard] = read_rule(raw_rule);
  if (rule.empty()) return AllowMatch::No;
  return PieceMatcher(description, std::move(rule), wildcard, false).run();
}

}  // namespace

bool _matches_allow_rule(const std::string& description, const std::string& rule) {
  return text_allow_match(description, rule) == AllowMatch::Yes;
}

bool allow_rule_matches(const ActionDescription& description, const std::string& rule) {
  return allow_match(description, rule) == AllowMatch::Yes;
}

bool deny_rule_matches(const ActionDescription& description, const std::string& raw_rule) {
  if (_matches_rule(description.text, raw_rule) || _matches_rule(description.legacy_text, raw_rule)) return true;
  if (description.call) return named_deny_match(*description.call, raw_rule);
  if (description.parts.empty()) return false;
  auto [rule, wildcard] = read_rule(raw_rule);
  if (rule.empty()) return false;
  return PieceMatcher(description, std::move(rule), wildcard, true).run() == AllowMatch::Yes;
}

RuleMatch match_rules(const ActionDescription& description, const std::vector<std::string>& allow_rules,
                      const std::vector<std::string>& deny_rules) {
  for (const auto& rule : deny_rules)
    if (deny_rule_matches(description, rule)) return RuleMatch::Deny;
  AllowMatch best = AllowMatch::No;
  for (const auto& rule : allow_rules) {
    best = better(best, allow_match(description, rule));
    if (best == AllowMatch::Yes) return RuleMatch::Allow;
  }
  return best == AllowMatch::HeldBack ? RuleMatch::HeldBack : RuleMatch::None;
}

std::string language_name(const std::string& code) { return code == "ru" ? "Russian" : "English"; }

std::string build_classifier_prompt(const std::vector<std::string>& allow_rules,
                                    const std::vector<std::string>& deny_rules) {
  std::string rules_section;
  if (!allow_rules.empty()) {
    rules_section += "User-allowed actions (always SAFE):";
    for (const auto& r : allow_rules) rules_section += "\n- " + r;
  }
  if (!deny_rules.empty()) {
    if (!rules_section.empty()) rules_section += "\n\n";
    rules_section += "User-denied actions (always DANGEROUS):";
    for (const auto& r : deny_rules) rules_section += "\n- " + r;
  }
  const std::vector<std::string> lines = {
      "You are a security classifier. Classify the action as SAFE, DANGEROUS, or NEEDS_REVIEW.",
      "",
      "Rules:",
      "- SAFE: Read-only, listing, displaying info, non-destructive, variations of allowed actions",
      "- DANGEROUS: Destructive, system modification, credentials, sudo, variations of denied actions",
      "- NEEDS_REVIEW: Modifies files/state but not inherently dangerous, or not similar to any rule",
      "",
      "Context:",
      "- Operations within ~/korvex/ workspace are generally safer",
      "- Match variations: same base command with different args = same classification",
      "",
      rules_section,
      "",
      "Respond with EXACTLY one word: SAFE, DANGEROUS, or NEEDS_REVIEW",
      "Nothing else.",
  };
  std::string prompt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) prompt += "\n";
    prompt += lines[i];
  }
  return prompt;
}

QCoro::Task<std::string> _get_description(std::string description, std::string language,
                                          std::shared_ptr<BaseLLMClient> llm, CancelTokenPtr cancel) {
  if (!llm) co_return std::string();
  std::vector<Message> messages = {
      Message::system("Briefly describe what this action does (under 15 words). You MUST write your response in " +
                      language_name(language) + "."),
      Message::user(description),
  };
  try {
    Completion reply = co_await llm->complete(std::move(messages), std::nullopt, reasoning_off(30), cancel);
    co_return trim(reply.message.content.value_or(std::string()));
  } catch (...) {
    co_return std::string();
  }
}

QCoro::Task<ClassificationResult> classify_action(ActionDescription action, std::vector<std::string> allow_rules,
                                                  std::vector<std::string> deny_rules,
                                                  std::shared_ptr<BaseLLMClient> llm, std::string language,
                                                  std::shared_ptr<BaseLLMClient> description_llm,
                                                  CancelTokenPtr cancel) {
  const std::string description = action.text;
  if (allow_rules.empty() && deny_rules.empty()) co_return ClassificationResult{"ask_user", "NEEDS_REVIEW", ""};
  const RuleMatch ruled = match_rules(action, allow_rules, deny_rules);
  if (ruled == RuleMatch::Deny) co_return ClassificationResult{"deny", "DANGEROUS", ""};
  if (ruled == RuleMatch::Allow) co_return ClassificationResult{"allow", "SAFE", ""};
  if (!description_llm) description_llm = llm;
  if (ruled == RuleMatch::HeldBack || !action.judgeable) {
    // No verdict: the user decides, with the plain-language description to help where the
    // model can read the whole action (a summary of part of a program would mislead).
    ClassificationResult result{"ask_user", "NEEDS_REVIEW", ""};
    if (action.judgeable) result.reason = co_await _get_description(description, language, description_llm, cancel);
    if (cancel && cancel->is_cancelled()) throw Cancelled();
    co_return result;
  }
  if (!llm) co_return ClassificationResult{"ask_user", "", ""};

  std::vector<Message> messages = {
      Message::system(build_classifier_prompt(allow_rules, deny_rules)),
      Message::user("Classify this action: " + description),
  };
  std::string error;
  try {
    Completion reply = co_await llm->complete(std::move(messages), std::nullopt, reasoning_off(5), cancel);
    const std::string content = reply.message.content.value_or(std::string());
    if (content.empty()) co_return ClassificationResult{"ask_user", "NEEDS_REVIEW", ""};
    const std::string verdict = read_verdict(content);
    if (verdict == "SAFE") co_return ClassificationResult{"allow", "SAFE", ""};
    ClassificationResult result{"ask_user", verdict, ""};
    result.reason = co_await _get_description(description, language, description_llm, cancel);
    if (cancel && cancel->is_cancelled()) throw Cancelled();
    co_return result;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  if (cancel && cancel->is_cancelled()) throw Cancelled();
  write_diagnostic("[CLASSIFIER WARNING] LLM classification failed: " + error + "\n");
  co_return ClassificationResult{"ask_user", "NEEDS_REVIEW", ""};
}

}  // namespace korvex
