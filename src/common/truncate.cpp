/*
 * Shortens text at code point boundaries. The three cut functions first ask char_offset whether
 * the limit reaches the end of the text and, if so, return it unchanged; readable_line instead
 * rebuilds its text one code point at a time.
 */
#include "common/truncate.h"

#include "common/text.h"

namespace korvex {

std::string cut_head(std::string_view s, std::size_t limit, std::string_view marker) {
  const std::size_t offset = char_offset(s, limit);
  if (offset >= s.size()) return std::string(s);
  return std::string(s.substr(0, offset)) + std::string(marker);
}

std::string cut_to_fit(std::string_view s, std::size_t limit, std::string_view marker) {
  if (char_offset(s, limit) >= s.size()) return std::string(s);
  const std::size_t room = char_count(marker) < limit ? limit - char_count(marker) : 0;
  return char_left(s, room) + std::string(marker);
}

std::string cut_middle(std::string_view s, std::size_t keep, std::string_view marker) {
  if (char_offset(s, 2 * keep) >= s.size()) return std::string(s);
  return char_left(s, keep) + std::string(marker) + char_right(s, keep);
}

std::string readable_line(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t n = decode_utf8(s, i, &c);
    if (!n) {  // a bad byte and the continuation bytes that follow it
      c = 0xFFFD;
      n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    }
    i += n;
    if (is_white_space(c) || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // A run is only remembered here; its blank is written once a visible character follows, so
      // none appears at either end.
      gap = !out.empty();
      continue;
    }
    // The pending blank counts too: with max_chars 2, "a b" becomes "a" and the ellipsis, which
    // itself comes on top of the limit.
    if (chars + (gap ? 1 : 0) >= max_chars) {
      out += "\u2026";
      return out;
    }
    if (gap) {
      out += ' ';
      ++chars;
      gap = false;
    }
    append_utf8(out, c);
    ++chars;
  }
  return out;
}

}  // namespace korvex
