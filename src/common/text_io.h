#pragma once
// How text crosses the boundary to files and child processes.
#include <string>
#include <string_view>

namespace korvex {

// Bytes from a file or a process as text: UTF-8 with U+FFFD for undecodable bytes, and
// CR LF and lone CR line ends read as LF.
std::string decode_text(std::string bytes);
// The same without a copy when the bytes are already clean: gives a view of `bytes`, or of
// `scratch` holding the decoded text.
std::string_view decode_text_view(std::string_view bytes, std::string& scratch);

// LF line ends to the platform's native form (CR LF on Windows; unchanged elsewhere).
std::string native_line_ends(std::string_view text);

// White space as text splitting counts it: the ASCII blanks and controls 0x09-0x0D and
// 0x1C-0x1F, and the Unicode spaces and line separators.
bool is_white_space(char32_t c);

// The text without white space (Unicode) at its end.
std::string trim_right(std::string_view s);

}  // namespace korvex
