#include "core/permission_classifier.h"

#include <cctype>
#include <cstdio>

#include <QString>

#include "common/diagnostics.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"

namespace korvex {
namespace {

constexpr std::size_t PYTHON_CODE_PREVIEW = 80;
const std::string SHELL_PREFIX = "local_pc shell";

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

// The plain text of a member, or the fallback when the call does not carry it.
std::string arg(const Json& args, const char* key, const std::string& fallback = {}) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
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
std::size_t match_length(const std::string& description, const std::string& raw_rule) {
  std::string rule = trim(raw_rule);
  if (rule.size() >= 2 && rule.compare(rule.size() - 2, 2, " *") == 0) rule.resize(rule.size() - 2);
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

std::string build_action_description(const std::string& tool_name, const Json& arguments) {
  if (tool_name == "local_pc") {
    const std::string action = arg(arguments, "action");
    if (action == "shell") return "local_pc shell " + arg(arguments, "command");
    if (action == "move") return "local_pc move " + arg(arguments, "path") + " -> " + arg(arguments, "destination");
    if (action == "glob" || action == "grep")
      return "local_pc " + action + " " + arg(arguments, "pattern") + " in " + arg(arguments, "path", ".");
    if (action == "write") return "local_pc write " + arg(arguments, "path");
    if (action == "create_doc") return "local_pc create_doc " + arg(arguments, "path");
    if (action == "convert") return "local_pc convert " + arg(arguments, "path") + " -> " + arg(arguments, "target_path");
    return "local_pc " + action + " " + arg(arguments, "path");
  }
  if (tool_name == "vision") return "vision analyze_image " + arg(arguments, "path");
  if (tool_name == "web_search") {
    std::string target = arg(arguments, "query", arg(arguments, "url"));
    return "web_search " + arg(arguments, "action", "search") + " " + target;
  }
  if (tool_name == "python") {
    const std::string action = arg(arguments, "action");
    if (action == "execute") {
      const std::string code = arg(arguments, "code");
      return "python execute " + cut_head(code, PYTHON_CODE_PREVIEW, "...");
    }
    if (action == "install") return "python install " + arg(arguments, "packages");
    if (action == "reset") return "python reset";
    return "python " + action;
  }
  std::string out = tool_name + " ";
  if (arguments.is_object()) {
    bool first = true;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      if (!first) out += " ";
      first = false;
      out += plain(it.value());
    }
  }
  return out;
}

bool _matches_rule(const std::string& description, const std::string& rule) {
  return match_length(description, rule) != std::string::npos;
}

bool _matches_allow_rule(const std::string& description, const std::string& rule) {
  const std::size_t len = match_length(description, rule);
  if (len == std::string::npos) return false;
  if (len == description.size()) return true;  // an exact match allows exactly what the user saw
  const bool shell = description.compare(0, SHELL_PREFIX.size() + 1, SHELL_PREFIX + " ") == 0;
  return !(shell && has_shell_control(std::string_view(description).substr(len)));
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

QCoro::Task<ClassificationResult> classify_action(std::string description, std::vector<std::string> allow_rules,
                                                  std::vector<std::string> deny_rules,
                                                  std::shared_ptr<BaseLLMClient> llm, std::string language,
                                                  std::shared_ptr<BaseLLMClient> description_llm,
                                                  CancelTokenPtr cancel) {
  if (allow_rules.empty() && deny_rules.empty()) co_return ClassificationResult{"ask_user", "NEEDS_REVIEW", ""};
  for (const auto& rule : deny_rules)
    if (_matches_rule(description, rule)) co_return ClassificationResult{"deny", "DANGEROUS", ""};
  for (const auto& rule : allow_rules)
    if (_matches_allow_rule(description, rule)) co_return ClassificationResult{"allow", "SAFE", ""};
  if (!llm) co_return ClassificationResult{"ask_user", "", ""};
  if (!description_llm) description_llm = llm;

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
