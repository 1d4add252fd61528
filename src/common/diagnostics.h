#pragma once
// The bracketed diagnostic lines ("[LLM WARNING] ...", "[LLM REQUEST]" ...) on standard
// output, each written whole and flushed at once so that lines of concurrent requests do not
// interleave and nothing is lost when the process ends.
#include <string_view>

namespace korvex {

// Writes the text as given (line breaks included) and flushes it.
void write_diagnostic(std::string_view text);

}  // namespace korvex
