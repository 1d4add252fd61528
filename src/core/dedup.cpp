#include "core/dedup.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <QString>

#include "common/json_text.h"
#include "common/text.h"

namespace korvex {
namespace {

// The white space at which words are split: every character that counts as white space for
// Unicode-aware string splitting (Zs, line and paragraph separators, the ASCII controls
// \t \n \v \f \r, the information separators U+001C..U+001F and NEL).
bool is_split_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_cased(char32_t c) {
  const auto cat = QChar::category(c);
  return cat == QChar::Letter_Uppercase || cat == QChar::Letter_Lowercase || cat == QChar::Letter_Titlecase;
}

bool is_case_ignorable(char32_t c) {
  const auto cat = QChar::category(c);
  return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_Enclosing || cat == QChar::Other_Format ||
         cat == QChar::Letter_Modifier || cat == QChar::Symbol_Modifier || c == U'\'' || c == U'.' || c == U':' ||
         c == 0x00B7 || c == 0x2019;
}

// Full lower-casing, including the multi-character mappings (İ → i̇) that Qt applies and the
// context-dependent final sigma (ΟΔΟΣ → οδος) that it does not.
std::u32string lower_full(std::string_view text) {
  const QString q = qstr(text);
  const QList<uint> cps = q.toUcs4();
  std::u32string out;
  out.reserve(static_cast<std::size_t>(cps.size()));
  for (qsizetype i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x03A3) {
      bool before = false, after = false;
      for (qsizetype k = i - 1; k >= 0; --k) {
        if (is_case_ignorable(cps[k])) continue;
        before = is_cased(cps[k]);
        break;
      }
      for (qsizetype k = i + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        after = is_cased(cps[k]);
        break;
      }
      out.push_back(before && !after ? 0x03C2 : 0x03C3);
      continue;
    }
    const QString lowered = QString::fromUcs4(&c, 1).toLower();
    for (uint l : lowered.toUcs4()) out.push_back(l);
  }
  return out;
}

std::unordered_set<std::u32string> word_set(std::string_view text) {
  std::unordered_set<std::u32string> words;
  const std::u32string lower = lower_full(text);
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && is_split_space(lower[i])) ++i;
    const std::size_t start = i;
    while (i < lower.size() && !is_split_space(lower[i])) ++i;
    if (i > start) words.insert(lower.substr(start, i - start));
  }
  return words;
}

Json sorted_copy(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    // UTF-8 byte order is code point order.
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sorted_copy(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_copy(item));
    return out;
  }
  return value;
}

}  // namespace

double text_similarity(std::string_view a, std::string_view b) {
  const auto wa = word_set(a);
  const auto wb = word_set(b);
  if (wa.empty() || wb.empty()) return 0.0;
  std::size_t common = 0;
  for (const auto& w : wa) common += wb.count(w);
  const std::size_t either = wa.size() + wb.size() - common;
  return static_cast<double>(common) / static_cast<double>(either);
}

bool should_display_content(std::string_view content, std::string_view last_displayed, double threshold) {
  if (last_displayed.empty()) return true;
  return text_similarity(content, last_displayed) <= threshold;
}

std::string tool_call_key(const ToolCall& call) {
  // The name goes first, separated by a character no tool name holds.
  return call.name + '\0' + to_json_line(sorted_copy(call.arguments));
}

DeduplicatedCalls deduplicate_tool_calls(const std::vector<ToolCall>& calls) {
  DeduplicatedCalls out;
  std::set<std::string> seen;
  for (const auto& call : calls) {
    if (seen.insert(tool_call_key(call)).second)
      out.unique.push_back(call);
    else
      out.repeats.push_back(call);
  }
  return out;
}

}  // namespace korvex
