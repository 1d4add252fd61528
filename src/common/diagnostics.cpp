/*
 * Writes the given bytes unformatted to standard output and flushes at once.
 */
#include "common/diagnostics.h"

#include <iostream>

namespace korvex {

void write_diagnostic(std::string_view text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

}  // namespace korvex
