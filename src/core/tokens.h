#pragma once
// Token counts of the cl100k_base encoding, equal to the published encoder's.
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvex {

// Number of tokens of the text encoded as ordinary text (special-token texts count as plain
// text). The rank table is loaded on first use, once per process.
std::size_t count_tokens(std::string_view utf8_text);

// The token ids themselves (same rules).
std::vector<std::uint32_t> encode_tokens(std::string_view utf8_text);

}  // namespace korvex
