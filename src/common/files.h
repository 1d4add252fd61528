#pragma once
// Opening files the product did not make. Only a regular file is opened: a FIFO without a
// writer, a terminal or a device would block the open or a read forever, or never end.
#include <cstdio>
#include <filesystem>
#include <string_view>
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

// Creates `dir` with its missing parents; what it creates is readable by the user only (0700),
// since our folders hold the user's rules and key. Folders that exist are left as they are.
// Throws std::system_error.
void make_private_dirs(const std::filesystem::path& dir);

// Replaces the file at `path` by `bytes` as a whole: a temporary file in the same folder,
// created readable by the user only (0600), flushed to disk, then renamed over the old one, so
// a crash at any moment leaves either the old or the new file, never a torn one. The folder
// must exist. Throws std::system_error and then leaves the old file and no temporary behind.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvex
