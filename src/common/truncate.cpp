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

}  // namespace korvex
