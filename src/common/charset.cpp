/*
 * Finds the character set named in a Content-Type value and converts bytes in it to UTF-8 with
 * ICU. When no converter opens or the conversion fails, the original bytes go through
 * sanitize_utf8 instead, so decode_charset has no error result.
 */
#include "common/charset.h"

#include <memory>

#include <unicode/ucnv.h>

#include "common/text.h"

namespace korvex {
namespace {

// Changes only A to Z, whatever the locale; other bytes stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string charset_of_content_type(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    std::string_view param = content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    // Advanced before the checks below, since their `continue` would otherwise read the same
    // parameter forever.
    pos = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower_ascii(strip_blanks(param.substr(0, eq))) != "charset") continue;
    std::string_view value = strip_blanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(strip_blanks(value));
  }
  return {};
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  const std::string name = lower_ascii(charset);
  // Names over 64 bytes are not passed to ICU.
  if (name.empty() || name == "utf-8" || name == "utf8" || name.size() > 64) return sanitize_utf8(bytes);

  UErrorCode status = U_ZERO_ERROR;
  UConverter* raw = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || !raw) return sanitize_utf8(bytes);
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> from(raw, &ucnv_close);
  status = U_ZERO_ERROR;
  UConverter* utf8_raw = ucnv_open("UTF-8", &status);
  if (U_FAILURE(status) || !utf8_raw) return sanitize_utf8(bytes);
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> to(utf8_raw, &ucnv_close);

  // Streamed through a fixed pivot buffer: memory grows with the output only.
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[1 << 15];
  UChar pivot[1 << 12];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  while (true) {
    char* target = buffer;
    // ICU calls return at once when handed a failed status, so the overflow of the last round must
    // be cleared.
    status = U_ZERO_ERROR;
    // The source and pivot pointers carry over between rounds; only the target starts afresh.
    // Reset is false to keep the converter state, and flush is true because all the input is
    // present, so a sequence cut off at the end is dealt with now.
    ucnv_convertEx(to.get(), from.get(), &target, buffer + sizeof buffer, &source, source_end, pivot, &pivot_source,
                   &pivot_target, pivot + (sizeof pivot / sizeof pivot[0]), false, true, &status);
    out.append(buffer, static_cast<std::size_t>(target - buffer));
    // ICU counts a full buffer as a failure, so this test must precede U_FAILURE. The bytes
    // written so far are already appended, and the next round continues from there.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) return sanitize_utf8(bytes);
    break;
  }
  return out;
}

}  // namespace korvex
