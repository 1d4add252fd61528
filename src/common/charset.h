#pragma once
// Text that arrives in a declared character set (web pages) turned into the core's UTF-8.
#include <string>
#include <string_view>

namespace korvex {

// The "charset" parameter of a Content-Type header value (unquoted, as written), or empty text.
std::string charset_of_content_type(std::string_view content_type);

// Bytes in the named character set as UTF-8 text. An empty, unknown or Unicode name reads the
// bytes as UTF-8. Undecodable bytes become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace korvex
