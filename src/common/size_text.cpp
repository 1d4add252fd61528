/*
 * Formats a byte count with a binary unit; nothing above MB exists, so 5368709120 bytes reads
 * "5120.0 MB".
 */
#include "common/size_text.h"

#include <cstdio>

namespace korvex {

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  char buffer[64];
  if (bytes < 1048576) {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return buffer;
}

}  // namespace korvex
