#include "core/permission_classifier.h"

#include <cctype>
#include <cstdio>

#include <QString>

#include "common/diagnostics.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"
#include "skills/utils/malformed_action.h"

namespace korvex {
namespace {

constexpr std::size_t PYTHON_CODE_PREVIEW = 80;
const std::string SHELL_PREFIX = "local_pc shell ";
const std::string PYTHON_EXECUTE_PREFIX = "python execute ";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The trimmed rule, and whether the user wrote it with an explicit " *".
std::pair<std::string, bool> rule_prefix(const std::string& raw_rule) {
  std::string rule = trim(raw_rule);
  const bool wildcard = rule.size() >= 2 && rule.compare(rule.size() - 2, 2, " *") == 0;
  if (wildcard) rule.resize(rule.size() - 2);
  return {std::move(rule), wildcard};
}

std::string plain(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return json_number_text(value.get<double>());
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "null";
    default: return to_json_line(value);
  }
}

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

// Reads the model's one-word verdict. "SAFE" counts only at the start of a word, so that an
// answer of "UNSAFE" is not taken as permission to run without asking.
std::string read_verdict(const std::string& content) {
  const std::string text = sstr(qstr(trim(content)).toUpper());
  for (std::size_t pos = text.find("SAFE"); pos != std::string::npos; pos = text.find("SAFE", pos + 1)) {
    const bool word_start = pos == 0 || !std::isalpha(static_cast<unsigned char>(text[pos - 1]));
    if (word_start) return "SAFE";
  }
  if (text.find("DANGEROUS") != std::string::npos) return "DANGEROUS";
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

ActionDescription describe_action(const std::string& tool_name, const Json& raw_arguments) {
  const Json arguments = normalize_tool_arguments(tool_name, raw_arguments);
  ActionDescription d;
  // Whether each argument the description is built around is present and not empty.
  bool named = true;
  auto main = [&](const char* key, const std::string& fallback = {}) {
    std::string v = arg(arguments, key, fallback);
    if (v.empty()) named = false;
    return v;
  };
  if (tool_name == "local_pc") {
    const std::string action = main("action");
    if (action == "shell") {
      d.text = "local_pc shell " + main("command");
    } else if (action == "move") {
      d.text = "local_pc move " + main("path") + " -> " + main("destination");
    } else if (action == "glob" || action == "grep") {
      d.text = "local_pc " + action + " " + main("pattern") + " in " + arg(arguments, "path", ".");
    } else if (action == "convert") {
      d.text = "local_pc convert " + main("path") + " -> " + main("target_path");
    } else {
      d.text = "local_pc " + action + " " + main("path");
    }
  } else if (tool_name == "vision") {
    d.text = "vision analyze_image " + main("path");
  } else if (tool_name == "web_search") {
    const std::string target = arg(arguments, "query", arg(arguments, "url"));
    d.text = "web_search " + arg(arguments, "action", "search") + " " + target;
  } else if (tool_name == "python") {
    const std::string action = main("action");
    if (action == "execute") {
      const std::string code = main("code");
      d.text = "python execute " + cut_head(code, PYTHON_CODE_PREVIEW, "...");
      d.whole = char_count(code) <= PYTHON_CODE_PREVIEW;
    } else if (action == "install") {
      d.text = "python install " + main("packages");
    } else {
      d.text = "python " + action;
    }
  } else {
    d.text = tool_name + " ";
    named = arguments.is_object() && !arguments.empty();
    if (arguments.is_object()) {
      bool first = true;
      for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!first) d.text += " ";
        first = false;
        d.text += plain(it.value());
      }
    }
  }
  const std::string as_rule = rule_prefix(d.text).first;
  d.storable = d.whole && named && as_rule == d.text;
  return d;
}

std::string build_action_description(const std::string& tool_name, const Json& arguments) {
  return describe_action(tool_name, arguments).text;
}

bool _matches_rule(const std::string& description, const std::string& rule) {
  return match_length(description, rule_prefix(rule).first) != std::string::npos;
}

namespace {
enum class AllowMatch { No, Yes, HeldBack };

AllowMatch allow_match(const std::string& description, const std::string& raw_rule) {
  const auto [rule, wildcard] = rule_prefix(raw_rule);
  const std::size_t len = match_length(description, rule);
  if (len == std::string::npos) return AllowMatch::No;
  if (len == description.size()) return AllowMatch::Yes;  // exactly what the user saw
  if (starts_with(description, PYTHON_EXECUTE_PREFIX) && !wildcard) return AllowMatch::No;
  if (starts_with(description, SHELL_PREFIX) && has_shell_control(std::string_view(description).substr(len)))
    return AllowMatch::HeldBack;
  return AllowMatch::Yes;
}
}  // namespace

bool _matches_allow_rule(const std::string& description, const std::string& rule) {
  return allow_match(description, rule) == AllowMatch::Yes;
}

RuleMatch match_rules(const std::string& description, const std::vector<std::string>& allow_rules,
                      const std::vector<std::string>& deny_rules) {
  for (const auto& rule : deny_rules)
    if (_matches_rule(description, rule)) return RuleMatch::Deny;
  bool held_back = false;
  for (const auto& rule : allow_rules) {
    const AllowMatch m = allow_match(description, rule);
    if (m == AllowMatch::Yes) return RuleMatch::Allow;
    held_back = held_back || m == AllowMatch::HeldBack;
  }
  return held_back ? RuleMatch::HeldBack : RuleMatch::None;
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
  const RuleMatch ruled = match_rules(description, allow_rules, deny_rules);
  if (ruled == RuleMatch::Deny) co_return ClassificationResult{"deny", "DANGEROUS", ""};
  if (ruled == RuleMatch::Allow) co_return ClassificationResult{"allow", "SAFE", ""};
  if (!description_llm) description_llm = llm;
  if (ruled == RuleMatch::HeldBack || !action.whole) {
    // No verdict: the user decides, with the plain-language description to help.
    ClassificationResult result{"ask_user", "NEEDS_REVIEW", ""};
    result.reason = co_await _get_description(description, language, description_llm, cancel);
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
