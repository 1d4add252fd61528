/*
 * Reads, measures, cuts and trims UTF-8 by code point, and turns hidden characters into visible
 * escapes and back. Counting, cutting, trimming and escaping all rest on decode_utf8, whose zero
 * result marks a bad byte that each caller handles in its own way. The escaping and escape_at must
 * agree on the exact written form, because from_visible_text restores only what escape_at
 * recognises.
 */
#include "common/text.h"

#include <cstdio>

#include <QChar>
#include <QString>

namespace korvex {
namespace {

std::size_t seq_len(std::string_view s, std::size_t i) {
  char32_t unused;
  return decode_utf8(s, i, &unused);
}

// A bad byte advances by one, so loops over damaged text still reach the end.
std::size_t step(std::string_view s, std::size_t i) {
  const std::size_t n = seq_len(s, i);
  return n ? n : 1;
}

}  // namespace

// Reads s[i] unchecked, so i must be below s.size(). On a zero result code_point is left unset,
// and callers must test the length first.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t* code_point) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    *code_point = c;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  // C0 and C1 could only begin overlong forms and F5 upwards only values past U+10FFFF, so these
  // leads are refused at once. The mask keeps the lead's payload bits.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead alone does not rule out overlong forms or surrogates: E0 80 80 passes the loop with
  // value 0 and is refused here.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  *code_point = cp;
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing these first keeps the appended bytes well-formed for decode_utf8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An empty list and a list of one empty line both give empty text.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool hex4_at(std::string_view s, std::size_t pos, std::uint32_t* value) {
  // The first test keeps the unsigned subtraction from wrapping when pos lies past the end.
  if (pos > s.size() || s.size() - pos < 4) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char h = s[pos + i];
    v <<= 4;
    if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
    else return false;
  }
  *value = v;
  return true;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = seq_len(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

// E2 82 41 becomes one U+FFFD and "A", while char_count gives 3 for the original bytes, so counts
// taken before and after can differ.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = seq_len(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      // Continuation bytes that follow a bad lead belong to the same bad sequence.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += step(s, i)) ++count;
  return count;
}

std::size_t char_offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += step(s, i);
  return i < s.size() ? i : s.size();
}

std::string char_left(std::string_view s, std::size_t n) { return std::string(s.substr(0, char_offset(s, n))); }

std::string char_right(std::string_view s, std::size_t n) {
  // Counting from the front needs the total first; the early return below also keeps total - n
  // from wrapping.
  const std::size_t total = char_count(s);
  if (n >= total) return std::string(s);
  return std::string(s.substr(char_offset(s, total - n)));
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  char32_t c;
  // The length is tested before c is read, so a bad byte ends the trimming and stays in the text.
  for (std::size_t n; begin < s.size() && (n = decode_utf8(s, begin, &c)) && is_white_space(c);) begin += n;
  return trim_right(s.substr(begin));
}

std::string trim_right(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Back over one code point: its continuation bytes, then its lead.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    // The decoded length must reach exactly to the end. For a blank followed by a stray 0x80,
    // start lands on the blank, but the length is 1 and not 2, so both bytes stay.
    if (decode_utf8(s, start, &c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(0, end));
}

// The trip through QString turns bad bytes into U+FFFD, and the result may differ in byte length.
std::string to_lower_unicode(std::string_view s) { return qstr(s).toLower().toStdString(); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping the inserted text lets "a" become "aa" without looping forever.
    pos += to.size();
  }
  return s;
}

bool is_hidden_character(char32_t c) {
  // A carriage return counts as hidden, so CR LF text shows "<U+000D>" before each line feed.
  if (c < 0x20) return c != '\n' && c != '\t';
  if (c >= 0x7F && c <= 0x9F) return true;
  // These lie outside the format category tested at the end, so they are listed one by one.
  switch (c) {
    case 0x2028: case 0x2029:                              // line and paragraph separators
    case 0x2065:                                           // unassigned among the isolates
    case 0xFFFC:                                           // object replacement
    case 0x115F: case 0x1160: case 0x3164: case 0xFFA0:    // fillers drawn as nothing
      return true;
    default: break;
  }
  if (c > 0x10FFFF) return false;
  return QChar::category(c) == QChar::Other_Format;
}

namespace {

void append_code_point_escape(std::string& out, char32_t c) {
  char buf[16];
  // At least four digits, more when needed: "<U+202E>" but "<U+E0001>". The longest, "<U+10FFFF>",
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(c));
  out += buf;
}

// With `mark_literal_escapes`, also a "<" that would read as an escape, which makes the result
// tell apart every two texts; without, the text's own escapes are left as they are.
std::string escape_hidden(std::string_view s, bool mark_literal_escapes) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const std::size_t n = decode_utf8(s, i, &c);
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "<0x%02X>", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (is_hidden_character(c)) {
      append_code_point_escape(out, c);
    } else if (c == '<' && mark_literal_escapes &&
               (s.compare(i + 1, 2, "U+") == 0 || s.compare(i + 1, 2, "0x") == 0)) {
      // A literal "<U+202E>" in the text becomes "<U+003C>U+202E>", which no longer looks like an
      // escaped U+202E.
      append_code_point_escape(out, c);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Upper case only, as the escaping writes it: "<U+202e>" is plain text, not an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Not to be applied twice: the second pass would escape the "<" of the first one's escapes. Text
// already in visible form goes through keep_visible.
std::string visible_text(std::string_view text) { return escape_hidden(text, true); }

std::string keep_visible(std::string_view text) { return escape_hidden(text, false); }

std::size_t escape_at(std::string_view v, std::size_t i, char32_t* code_point, bool* byte) {
  if (i + 3 > v.size() || v[i] != '<') return 0;
  const bool is_byte = v.compare(i + 1, 2, "0x") == 0;
  if (!is_byte && v.compare(i + 1, 2, "U+") != 0) return 0;
  // At most six digits are read, so the value cannot overflow; a seventh stands where ">" is
  // required and the form is refused.
  std::size_t k = i + 3;
  std::uint32_t value = 0;
  while (k < v.size() && k - (i + 3) < 6 && hex_value(v[k]) >= 0) value = value * 16 + hex_value(v[k++]);
  const std::size_t digits = k - (i + 3);
  if (k >= v.size() || v[k] != '>') return 0;
  // Only the forms the escaping writes: two digits for a byte, four to six for a character.
  if (is_byte ? digits != 2 : (digits < 4 || (digits > 4 && v[i + 3] == '0') || value > 0x10FFFF)) return 0;
  *code_point = value;
  *byte = is_byte;
  // The length includes both brackets: 8 for "<U+202E>".
  return k + 1 - i;
}

std::string from_visible_text(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    char32_t c;
    bool byte;
    const std::size_t n = escape_at(v, i, &c, &byte);
    // Output is never read again, so "<U+003C>U+202E>" gives back the literal "<U+202E>" and not
    // the character U+202E.
    if (n == 0) {
      out += v[i++];
      continue;
    }
    // A bad byte goes back raw; append_utf8 would turn 0xFF into the two bytes C3 BF.
    if (byte) out += static_cast<char>(c);
    else append_utf8(out, c);
    i += n;
  }
  return out;
}

bool holds_hidden_escapes(std::string_view v) {
  for (std::size_t i = v.find('<'); i != std::string_view::npos; i = v.find('<', i + 1)) {
    char32_t c;
    bool byte;
    // The length test comes first because c and byte are set only when an escape was found.
    if (escape_at(v, i, &c, &byte) && (byte || c != '<')) return true;
  }
  return false;
}

}  // namespace korvex
