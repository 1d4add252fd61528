// The agent's reading of tool calls that a model wrote as plain text. Kept apart from the
// agent loop: it reads model output, and is checked on its own against hostile text.
#include <algorithm>

#include <QRegularExpression>
#include <QUuid>

#include "common/text.h"
#include "core/agent.h"
#include "llm/json_repair.h"

namespace korvex {

const std::vector<std::string>& Agent::known_tool_names() {
  static const std::vector<std::string> names = {"finish", "python", "vision", "message", "local_pc", "web_search"};
  return names;
}

std::vector<ToolCall> Agent::parse_text_tool_calls(const std::string& content) {
  static const QRegularExpression call_re(QStringLiteral(R"((\w+)\s*\(([^)]*)\))"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression key_re(QStringLiteral(R"((\w+)\s*=\s*)"),
                                         QRegularExpression::UseUnicodePropertiesOption);
  const auto& known = known_tool_names();
  std::vector<ToolCall> calls;
  auto it = call_re.globalMatch(qstr(content));
  while (it.hasNext()) {
    const auto m = it.next();
    const std::string name = m.captured(1).toStdString();
    if (std::find(known.begin(), known.end(), name) == known.end()) continue;
    QString inner = QStringLiteral("{") + m.captured(2) + QStringLiteral("}");
    inner.replace(key_re, QStringLiteral("\"\\1\": "));
    inner.replace(QLatin1Char('\''), QLatin1Char('"'));
    const std::string rewritten = inner.toStdString();
    std::optional<Json> parsed = parse_json(rewritten);
    if (!parsed) {
      if (auto repaired = repair_json(rewritten)) parsed = parse_json(*repaired);
    }
    Json args = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    const std::string uuid = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    calls.push_back(ToolCall{"parsed_" + uuid.substr(0, 12), name, std::move(args)});
  }
  return calls;
}

}  // namespace korvex
