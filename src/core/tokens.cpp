#include "core/tokens.h"

// Placeholder until the encoder lands: a rough estimate keeps callers working.
namespace korvex {
std::size_t count_tokens(std::string_view utf8_text) { return (utf8_text.size() + 3) / 4; }
std::vector<std::uint32_t> encode_tokens(std::string_view) { return {}; }
}  // namespace korvex
