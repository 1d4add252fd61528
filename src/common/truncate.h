#pragma once
// The product's cuts of long text. Counts characters, never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvex {

// What ends a text the product has cut (a tool's result, a server's embedded text).
inline constexpr std::string_view CUT_MARKER = "\n... (truncated)";

// The first `limit` characters followed by `marker` when the text is longer; else unchanged.
std::string cut_head(std::string_view s, std::size_t limit, std::string_view marker);

// When the text is longer than `limit` characters: as many leading characters as leave room
// for the marker within `limit`, then the marker; else unchanged.
std::string cut_to_fit(std::string_view s, std::size_t limit, std::string_view marker);

// When the text is longer than twice `keep` characters: its first `keep` characters, the
// marker, and its last `keep` characters; else unchanged.
std::string cut_middle(std::string_view s, std::size_t keep, std::string_view marker);

// Text from outside made fit for one line of the interface: bad bytes become U+FFFD, every run
// of white space and control characters one blank, both ends trimmed, and past `max_chars`
// code points the rest is cut off and marked with an ellipsis.
std::string readable_line(std::string_view s, std::size_t max_chars);

}  // namespace korvex
