/*
 * Turns outside bytes into valid UTF-8 with LF line ends, and gives text the platform's line ends
 * on the way out. decode_text_view first tests whether the bytes already qualify and then hands
 * them back uncopied; otherwise decode_text repairs the encoding and after that folds the line
 * ends.
 */
#include "common/text_io.h"

#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace korvex {

namespace {

// Large files are mostly ASCII: skip it eight bytes at a time before the careful check.
bool valid_utf8_fast(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On a
    // hit i stays at the start of the word, and the loop below finds the exact byte.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // Everything before i is ASCII, so cutting there cannot split a sequence.
  return i == s.size() || valid_utf8(s.substr(i));
}

}  // namespace

// The result borrows from `bytes` or `scratch`: both must outlive it, and reusing `scratch` for
// another call can invalidate it.
std::string_view decode_text_view(std::string_view bytes, std::string& scratch) {
  if (valid_utf8_fast(bytes) && std::memchr(bytes.data(), '\r', bytes.size()) == nullptr) return bytes;
  scratch = decode_text(std::string(bytes));
  return scratch;
}

std::string decode_text(std::string bytes) {
  std::string text = valid_utf8_fast(bytes) ? std::move(bytes) : sanitize_utf8(bytes);
  if (std::memchr(text.data(), '\r', text.size()) == nullptr) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // A CR takes only the LF directly behind it along: CR CR LF gives two line feeds, one for the
    // lone CR and one for the pair.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string native_line_ends(std::string_view text) {
#ifdef _WIN32
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR LF already present stays one line end rather than becoming CR CR LF.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
#else
  return std::string(text);
#endif
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_right(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back over one code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto lead = static_cast<unsigned char>(s[start]);
    char32_t c = 0;
    const std::size_t len = end - start;
    if (len == 1) c = lead;
    else if (len == 2 && (lead & 0xE0) == 0xC0) c = lead & 0x1F;
    else if (len == 3 && (lead & 0xF0) == 0xE0) c = lead & 0x0F;
    else if (len == 4 && (lead & 0xF8) == 0xF0) c = lead & 0x07;
    else break;
    // For the no-break space C2 A0, the lead leaves 0x2 and the second byte makes it 0xA0.
    for (std::size_t k = start + 1; k < end; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    if (!is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(0, end));
}

}  // namespace korvex
