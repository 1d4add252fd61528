/*
 * Checks, repairs, counts, cuts and trims UTF-8 held in byte strings. One decoder, decode_utf8,
 * decides what is well formed, and the scans advance by the length it gives. Counting and cutting
 * take an undecodable byte as one character and so get through broken text, while sanitize_utf8
 * replaces it. Cuts are asked for in code points but made at byte offsets; char_offset converts by
 * walking from the start, so a cut takes time linear in the text.
 */
#include "common/text.h"

#include <QString>

namespace korvex {
namespace {

std::size_t seq_len(std::string_view s, std::size_t i) {
  char32_t unused;
  return decode_utf8(s, i, &unused);
}

// Moving at least one byte on a bad sequence keeps the counting loops from standing still.
std::size_t step(std::string_view s, std::size_t i) {
  const std::size_t n = seq_len(s, i);
  return n ? n : 1;
}

}  // namespace

// The caller must ensure i < s.size(), since the lead byte is read unchecked. When the result is
// 0, *code_point is left unwritten.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t* code_point) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    *code_point = c;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  // C0 and C1 could only begin overlong forms, and F5 upwards only values past U+10FFFF, so no
  // branch accepts them; a continuation byte in the lead position fails too.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The byte patterns alone do not settle it: E0 80 80 passes the loop but decodes to 0, which has
  // a shorter form.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  *code_point = cp;
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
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
  // Subtracting after the first test avoids pos + 4, which could wrap for a huge pos.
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

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = seq_len(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // One mark stands for the whole bad run: "a" E2 82 "b" becomes "a", U+FFFD, "b", because the
      // cut-short E2 fails and the loop below swallows 82.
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
  const std::size_t total = char_count(s);
  // Without this early return, total - n would wrap for an n larger than the text.
  if (n >= total) return std::string(s);
  return std::string(s.substr(char_offset(s, total - n)));
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  char32_t c;
  // A length of 0 from the decoder ends the loop before c is looked at, so bad bytes at the front
  // stop the trimming and stay.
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
    // The decoded length must cover exactly the bytes stepped over. In "A" 80 the step lands on
    // "A", whose length is 1 and not 2, so the stray byte is kept.
    if (decode_utf8(s, start, &c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(0, end));
}

std::string to_lower_unicode(std::string_view s) { return qstr(s).toLower().toStdString(); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search resumes behind the inserted text, so replacing "a" by "aa" does not find its own
    // output again.
    pos += to.size();
  }
  return s;
}

}  // namespace korvex
