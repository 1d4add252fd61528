#include "llm/json_repair.h"

#include <charconv>
#include <cstdint>

#include "common/diagnostics.h"
#include "common/json_text.h"
#include "common/text.h"

namespace korvex {
namespace {

// Deeper nesting than this is not something a model writes on purpose; refusing it keeps the
// recursion (here and in the writers) well inside the stack.
constexpr int MAX_DEPTH = 256;

class Repairer {
 public:
  explicit Repairer(std::string_view s) : s_(s) {}

  std::optional<Json> run() {
    pos_ = 0;
    skip_fence_opening();
    skip_space();
    if (looks_like_bare_member()) {
      // `"path": "/tmp/a", "mode": 1` without the braces around it.
      Json obj = Json::object();
      parse_members(obj, /*braced=*/false);
      if (failed_ || obj.empty()) return std::nullopt;
      return obj;
    }
    // Prose before the value: start at the first bracket or brace.
    const auto start = s_.find_first_of("{[", pos_);
    if (start == std::string_view::npos) return std::nullopt;
    pos_ = start;
    Json v = parse_value(0);
    if (failed_) return std::nullopt;
    return v;  // anything after the value is ignored
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  bool failed_ = false;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_fence_opening() {
    // ```json\n{...}\n```  — the closing fence is stray text after the value.
    std::size_t p = 0;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
    if (s_.substr(p, 3) == "```") {
      const auto eol = s_.find('\n', p);
      pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
    }
  }

  void skip_space() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        skip_line();
      } else if (c == '#') {
        skip_line();
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const auto end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else if (c == '`') {
        // A closing code fence where a value or separator was due: the value ends here.
        if (s_.substr(pos_, 3) == "```") return;
        ++pos_;
      } else {
        return;
      }
    }
  }

  void skip_line() {
    const auto eol = s_.find('\n', pos_);
    pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
  }

  static bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
  }

  bool looks_like_bare_member() const {
    std::size_t p = pos_;
    if (p >= s_.size()) return false;
    if (s_[p] == '"' || s_[p] == '\'') {
      const char q = s_[p];
      const auto close = s_.find(q, p + 1);
      if (close == std::string_view::npos) return false;
      p = close + 1;
    } else {
      const std::size_t begin = p;
      while (p < s_.size() && ident_char(s_[p]) && s_[p] != '.' && s_[p] != '-') ++p;
      if (p == begin) return false;
    }
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    return p < s_.size() && s_[p] == ':';
  }

  Json parse_value(int depth) {
    if (depth > MAX_DEPTH) {
      failed_ = true;
      return Json();
    }
    skip_space();
    const char c = peek();
    if (c == '{') {
      ++pos_;
      Json obj = Json::object();
      parse_members(obj, /*braced=*/true, depth);
      return obj;
    }
    if (c == '[') {
      ++pos_;
      return parse_array(depth);
    }
    if (c == '"' || c == '\'') return Json(parse_string());
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return parse_number();
    return parse_word();
  }

  // Members up to the closing brace (or the end of the text, when it was cut off).
  void parse_members(Json& obj, bool braced, int depth = 0) {
    while (!failed_) {
      skip_space();
      if (at_end() || s_.substr(pos_, 3) == "```") return;
      const char c = peek();
      if (c == '}') {
        if (braced) ++pos_;
        return;
      }
      if (c == ',' || c == ';') {
        ++pos_;
        continue;
      }
      if (c == ']') {  // a mismatched bracket: the object ends here
        ++pos_;
        return;
      }
      std::string key;
      if (c == '"' || c == '\'') {
        key = parse_string(/*is_key=*/true);
      } else if (ident_char(c)) {
        const std::size_t begin = pos_;
        while (!at_end() && ident_char(s_[pos_])) ++pos_;
        key = std::string(s_.substr(begin, pos_ - begin));
      } else {
        ++pos_;  // a stray character where a key was due
        continue;
      }
      skip_space();
      if (peek() == ':' || peek() == '=') {
        ++pos_;
      } else if (at_end() || peek() == '}' || peek() == ',') {
        continue;  // a key without a value (cut off): dropped
      }
      skip_space();
      if (at_end() || peek() == '}') continue;
      Json value = parse_value(depth + 1);
      if (failed_) return;
      obj[key] = std::move(value);
    }
  }

  Json parse_array(int depth) {
    Json arr = Json::array();
    while (!failed_) {
      skip_space();
      if (at_end() || s_.substr(pos_, 3) == "```") break;
      const char c = peek();
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') {  // a mismatched brace: the array ends here
        ++pos_;
        break;
      }
      const std::size_t before = pos_;
      Json v = parse_value(depth + 1);
      if (failed_) break;
      if (pos_ == before) {
        ++pos_;  // nothing readable here; step over it
        continue;
      }
      arr.push_back(std::move(v));
    }
    return arr;
  }

  // A quoted text. A double quote that is not followed by something that may come after a
  // text (a separator, a closing bracket, the end) is taken as a quote inside the text, the
  // way models forget to escape them.
  std::string parse_string(bool is_key = false) {
    const char quote = s_[pos_++];
    std::string out;
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == quote) {
        if (quote == '"' && !closes_string(pos_ + 1, is_key)) {
          out.push_back(c);
          ++pos_;
          continue;
        }
        ++pos_;
        return out;
      }
      if (c == '\\' && pos_ + 1 < s_.size()) {
        read_escape(out);
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    return out;  // cut off: the text ends with the input
  }

  bool closes_string(std::size_t p, bool is_key) const {
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
    if (p >= s_.size()) return true;
    const char c = s_[p];
    if (is_key) return c == ':' || c == ',' || c == '}';
    return c == ',' || c == '}' || c == ']' || c == ':' || c == '`' || c == '/' || c == '#';
  }

  void read_escape(std::string& out) {
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'n': out.push_back('\n'); return;
      case 't': out.push_back('\t'); return;
      case 'r': out.push_back('\r'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case '/': out.push_back('/'); return;
      case '\\': out.push_back('\\'); return;
      case '"': out.push_back('"'); return;
      case '\'': out.push_back('\''); return;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) {
          out += "\\u";
          return;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          const std::size_t save = pos_;
          if (s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            if (read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
              return;
            }
          }
          pos_ = save;
          append_utf8(out, 0xFFFD);
          return;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, cp);
        return;
      }
      default:
        // An escape JSON does not know (a Windows path, a regex): keep it as written.
        out.push_back('\\');
        out.push_back(e);
        return;
    }
  }

  bool read_hex4(std::uint32_t& cp) {
    if (!hex4_at(s_, pos_, &cp)) return false;
    pos_ += 4;
    return true;
  }


  Json parse_number() {
    const std::size_t begin = pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    while (!at_end()) {
      const char c = s_[pos_];
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' ||
          ((c == '+' || c == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))
        ++pos_;
      else
        break;
    }
    // A number glued to letters (1st, 2024-01-05, v1.2.3) is a word.
    if (!at_end() && (ident_char(s_[pos_]) || s_[pos_] == ':')) {
      pos_ = begin;
      return parse_word();
    }
    std::string text(s_.substr(begin, pos_ - begin));
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    if (text.empty() || text == "-" || text == ".") return Json(std::string(s_.substr(begin, pos_ - begin)));
    if (text.back() == '.') text.pop_back();  // "1." as written mid-stream
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    if (integral) {
      std::int64_t i = 0;
      if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc() && p == last) return Json(i);
      std::uint64_t u = 0;
      if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) return Json(u);
    }
    std::string digits = text;
    if (!digits.empty() && digits[0] == '.') digits.insert(0, "0");
    if (digits.size() > 1 && digits[0] == '-' && digits[1] == '.') digits.insert(1, "0");
    double d = 0;
    if (auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        ec == std::errc() && p == digits.data() + digits.size())
      return Json(d);
    return Json(std::string(s_.substr(begin, pos_ - begin)));  // not a number after all: keep the text
  }

  // A bare word: a literal (JSON's, Python's, JavaScript's) or an unquoted text running to
  // the next separator.
  Json parse_word() {
    const std::size_t begin = pos_;
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == ',' || c == '}' || c == ']' || c == '\n' || c == '\r') break;
      if (c == '`' && s_.substr(pos_, 3) == "```") break;
      ++pos_;
    }
    std::string word = trim(s_.substr(begin, pos_ - begin));
    if (pos_ == begin) {
      // A lone character that starts nothing (e.g. ':'); step over it so the caller advances.
      if (!at_end()) ++pos_;
      return Json();
    }
    const std::string lower = to_lower_unicode(word);
    if (lower == "true") return Json(true);
    if (lower == "false") return Json(false);
    if (lower == "null" || lower == "none" || lower == "undefined" || lower == "nan") return Json();
    return Json(word);
  }
};

std::optional<Json> repair_value(std::string_view text) {
  try {
    const std::string clean = valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
    return Repairer(clean).run();
  } catch (...) {
    return std::nullopt;  // the repairer's promise: a failure, never an exception
  }
}

}  // namespace

std::optional<std::string> repair_json(std::string_view text) {
  try {
    std::optional<Json> v = repair_value(text);
    if (!v) return std::nullopt;
    return to_json_line(*v);
  } catch (...) {
    return std::nullopt;
  }
}

Json parse_json_safe(std::string_view text) {
  if (text.empty()) return Json::object();
  std::string error;
  std::optional<Json> value = parse_json(text, &error);
  if (!value) {
    if (const std::optional<std::string> repaired = repair_json(text)) {
      value = parse_json(*repaired, &error);
      if (value && *repaired != text)
        write_diagnostic("[LLM WARNING] JSON repaired: " + char_left(text, 100) + "...\n");
    }
    if (!value) {
      write_diagnostic("[LLM WARNING] JSON parse failed: " + error + ", text: " + char_left(text, 100) + "...\n");
      return Json::object();
    }
  }
  if (!value->is_object()) return Json::object();
  return std::move(*value);
}

}  // namespace korvex
