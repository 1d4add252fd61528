#pragma once
// Opening files the product did not make. Only a regular file is opened: a FIFO without a
// writer, a terminal or a device would block the open or a read forever, or never end.
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace korvex {

struct OpenedFile {
  std::FILE* file = nullptr;
  std::error_code error;  // why it could not be opened
  bool special = false;   // the path names something other than a regular file
};

// `mode` is "rb", "wb" or "ab". The open itself never waits, and "wb" truncates only after
// the file has been seen to be a regular one.
OpenedFile open_regular_file(const std::filesystem::path& path, const char* mode);

}  // namespace korvex
