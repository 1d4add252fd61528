#pragma once
// Token counts of the cl100k_base encoding, equal to the published encoder's.
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvex {

// Number of tokens of the text encoded as ordinary text (special-token texts count as plain
// text). The rank table is loaded on first use, once per process.
// Bytes that are not UTF-8 are read as U+FFFD, one per bad sequence, the way a text decoder
// would hand them to the reference encoder.
// Safe to call from several threads at once. Throws std::runtime_error when the rank file
// (data/cl100k_base.tiktoken) is missing or damaged; the next call tries to load it again.
std::size_t count_tokens(std::string_view utf8_text);

// The token ids themselves (same rules).
std::vector<std::uint32_t> encode_tokens(std::string_view utf8_text);

// Loads the rank table now instead of at the first count (same errors as count_tokens).
void load_token_ranks();

}  // namespace korvex
