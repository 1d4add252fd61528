// The agent's reading of tool calls that a model wrote as plain text. Kept apart from the
// agent loop: it reads model output, and is checked on its own against hostile text.
//
// A call is a known tool name directly followed by "(", then nothing or key=value arguments
// with identifier keys, then ")": message(text='Done'), finish(), local_pc(action="read",
// path='/tmp/a (1).txt', limit=5). Anything else is prose the user must see, so the reader is
// a small grammar rather than a search: "You can install it with python (3.10 or later)" is an
// answer, not a call.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include <QUuid>

#include "core/agent.h"
#include "common/json.h"
#include "common/text.h"
#include "llm/json_repair.h"

namespace korvex {

namespace {

bool is_word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool is_ident_start(unsigned char c) { return std::isalpha(c) || c == '_'; }
bool is_ident_byte(unsigned char c) { return std::isalnum(c) || c == '_'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One call's argument list, read from just after its "(". Every step moves `pos` forward, so
// the work of a failed attempt is the stretch of text it looked at.
class ArgumentReader {
 public:
  ArgumentReader(std::string_view text, std::size_t pos) : s_(text), pos_(pos) {}

  // The arguments, with `end()` just past the closing ")"; nothing when the text there is not
  // an argument list.
  std::optional<Json> read() {
    Json args = Json::object();
    skip_blanks();
    if (peek() == ')') return finish(std::move(args));
    while (true) {
      std::string key;
      if (!read_identifier(key)) return std::nullopt;
      skip_blanks();
      if (peek() != '=') return std::nullopt;
      ++pos_;
      skip_blanks();
      std::optional<Json> value = read_value();
      if (!value) return std::nullopt;
      args[key] = std::move(*value);
      skip_blanks();
      if (peek() == ')') return finish(std::move(args));
      if (peek() != ',') return std::nullopt;
      ++pos_;
      skip_blanks();
      if (peek() == ')') return finish(std::move(args));  // a trailing comma, as Python allows
    }
  }

  std::size_t end() const { return pos_; }

 private:
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  bool at(std::string_view word) const { return s_.compare(pos_, word.size(), word) == 0; }
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  std::optional<Json> finish(Json args) {
    ++pos_;  // the ")"
    return args;
  }

  bool read_identifier(std::string& out) {
    if (pos_ >= s_.size() || !is_ident_start(static_cast<unsigned char>(s_[pos_]))) return false;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_ident_byte(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  std::optional<Json> read_value() {
    const int c = peek();
    if (c == '\'' || c == '"') {
      std::optional<std::string> text = read_quoted(static_cast<char>(c));
      if (!text) return std::nullopt;
      return Json(std::move(*text));
    }
    if (c == '[' || c == '{') return read_bracketed();
    return read_bare();
  }

  // A quoted text as models write it: single or double quotes, or three of them for text
  // over several lines; a line break inside plain quotes is taken as written.
  std::optional<std::string> read_quoted(char quote) {
    const std::string triple(3, quote);
    const bool is_triple = at(triple);
    pos_ += is_triple ? 3 : 1;
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\\' && pos_ + 1 < s_.size()) {
        read_escape(out);
        continue;
      }
      if (c == quote && (!is_triple || at(triple))) {
        pos_ += is_triple ? 3 : 1;
        return out;
      }
      out += c;
      ++pos_;
    }
    return std::nullopt;  // never closed
  }

  void read_escape(std::string& out) {
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'n': out += '\n'; return;
      case 't': out += '\t'; return;
      case 'r': out += '\r'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case '0': out += '\0'; return;
      case '\\': case '\'': case '"': case '/': out += e; return;
      case '\n': return;  // a continued line
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) break;
        if (cp >= 0xD800 && cp <= 0xDBFF && at("\\u")) {
          const std::size_t mark = pos_;
          pos_ += 2;
          std::uint32_t low = 0;
          if (read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          else pos_ = mark;
        }
        append_utf8(out, cp);
        return;
      }
      default: break;
    }
    // Unknown escapes stay as written, backslash included.
    out += '\\';
    out += e;
  }

  bool read_hex4(std::uint32_t& cp) {
    if (!hex4_at(s_, pos_, &cp)) return false;
    pos_ += 4;
    return true;
  }

  // A list or object value: the balanced stretch of text, read as JSON, or as the Python-like
  // form models also write (single quotes, True/None) through the repairer. What neither reads
  // stays the text it was.
  std::optional<Json> read_bracketed() {
    const std::size_t start = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\'' || c == '"') {
        if (!read_quoted(c)) return std::nullopt;
        continue;
      }
      ++pos_;
      if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') {
        if (--depth == 0) break;
      }
    }
    if (depth != 0) return std::nullopt;
    const std::string_view raw = s_.substr(start, pos_ - start);
    if (auto parsed = parse_json(raw)) return parsed;
    if (auto repaired = repair_json(raw)) {
      if (auto parsed = parse_json(*repaired); parsed && (parsed->is_array() || parsed->is_object())) return parsed;
    }
    return Json(std::string(raw));
  }

  // An unquoted value: a number, true/false/null (or Python's spelling), or a bare word such
  // as read or /tmp/x. It ends at a blank, "," or ")".
  std::optional<Json> read_bare() {
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (is_blank(static_cast<unsigned char>(c)) || c == ',' || c == ')') break;
      if (c == '(' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\'' || c == '"' || c == '=') return std::nullopt;
      ++pos_;
    }
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word.empty()) return std::nullopt;
    if (word == "true" || word == "True") return Json(true);
    if (word == "false" || word == "False") return Json(false);
    if (word == "null" || word == "None") return Json(nullptr);
    if (word.front() == '-' || std::isdigit(static_cast<unsigned char>(word.front()))) {
      if (auto number = parse_json(word); number && number->is_number()) return number;
    }
    return Json(std::string(word));
  }

  std::string_view s_;
  std::size_t pos_;
};

}  // namespace

const std::vector<std::string>& Agent::known_tool_names() {
  static const std::vector<std::string> names = {"finish", "python", "vision", "message", "local_pc", "web_search"};
  return names;
}

std::vector<ToolCall> Agent::parse_text_tool_calls(const std::string& content) {
  const auto& known = known_tool_names();
  const std::string_view text(content);
  std::vector<ToolCall> calls;
  // Attempts that fail may each read far ahead (an unclosed quote reads to the end). Past
  // this much such reading the rest of the text is taken as prose, which keeps hostile text
  // from costing time quadratic in its length.
  std::size_t failed_budget = 8 * text.size() + 4096;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('(', i);
    if (open == std::string_view::npos) break;
    std::size_t name_start = open;
    while (name_start > i && is_word_byte(static_cast<unsigned char>(text[name_start - 1]))) --name_start;
    const bool at_boundary = name_start == 0 || !is_word_byte(static_cast<unsigned char>(text[name_start - 1]));
    const std::string name(text.substr(name_start, open - name_start));
    if (!at_boundary || std::find(known.begin(), known.end(), name) == known.end()) {
      i = open + 1;
      continue;
    }
    ArgumentReader reader(text, open + 1);
    std::optional<Json> args = reader.read();
    if (!args) {
      const std::size_t spent = reader.end() - open;
      if (spent > failed_budget) break;
      failed_budget -= spent;
      i = open + 1;
      continue;
    }
    const std::string uuid = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    calls.push_back(ToolCall{"parsed_" + uuid.substr(0, 12), name, std::move(*args)});
    i = reader.end();
  }
  return calls;
}

}  // namespace korvex
