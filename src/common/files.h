#pragma once
// Opening files the product did not make. Only a regular file is opened: a FIFO without a
// writer, a terminal or a device would block the open or a read forever, or never end.
//
// How much of such a file is read is decided here too: a whole file is read only up to a
// bound its caller names, and text is read line by line with each line bounded, so no file
// (a sparse 400 MB file of NUL bytes, one line of 100 MB) costs more memory than its caller
// keeps.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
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

// ---- reading, bounded ----

// The longest line kept whole when a file is read line by line (read, grep): a longer line
// keeps this many bytes (less the end of a character cut in two), and the rest of it is
// passed over without being held.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

// The largest picture read to be sent to a model or shown: far beyond any picture a model
// accepts or a screen needs.
inline constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{20} << 20;

// A regular file open for reading; closed with the object.
class InputFile {
 public:
  // `looked_at`: the caller has just seen that the path names a regular file (a folder
  // listing said so), which spares a look before opening; the open file is checked anyway.
  explicit InputFile(const std::filesystem::path& path, bool looked_at = false);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The path names something other than a regular file (a folder is not special: it fails
  // with its own error, EISDIR).
  bool special() const { return special_; }
  // Why the file could not be opened, or why the last read failed.
  const std::error_code& error() const { return error_; }
  // The size when it was opened: what is read (a file growing meanwhile is read to that size;
  // a size of 0, as files of /proc give, is read to its end).
  std::uint64_t size_at_open() const { return size_; }
  // All of the size known at opening has been read.
  bool at_end() const { return size_ > 0 && done_ >= size_; }

  // Up to `size` bytes; 0 at the end, and after an error (see error()).
  std::size_t read(char* buffer, std::size_t size);

  // Hands the descriptor over to a library that reads the file itself; the object then
  // closes nothing.
  int release();

 private:
  int fd_ = -1;
  bool special_ = false;
  std::error_code error_;
  std::uint64_t size_ = 0;
  std::uint64_t done_ = 0;
};

struct FileBytes {
  std::string bytes;
  std::error_code error;   // why it could not be opened or read
  bool special = false;    // not a regular file
  bool too_large = false;  // longer than the bound; `bytes` then holds nothing
};

// A whole file that may be at most `max_bytes` long. A longer one is refused after reading
// no more than max_bytes + 1 bytes.
FileBytes read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// A file's text in blocks of whole lines, as read: valid UTF-8 (a byte that is not becomes
// U+FFFD) with CR LF and lone CR line ends read as LF. At most one line is held at a time,
// and a line longer than `max_line` bytes comes alone and cut (see Block). One reader serves
// file after file with the same buffer.
class TextLineReader {
 public:
  explicit TextLineReader(std::size_t max_line = MAX_LINE_BYTES);
  ~TextLineReader();
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;

  struct Block {
    // Whole lines, each ending in LF, except the file's last line when the file does not
    // end with one. For a cut line: the head of that one line, without its line end.
    std::string_view text;
    bool cut = false;
    // For a cut line: whether a line end followed it in the file (false: the file ended).
    bool line_end = false;
  };

  // Starts on `file` (kept by reference until the next start). Once `stop` turns true the
  // reader gives no more blocks, even within a long line.
  void start(InputFile& file, const std::atomic<bool>* stop = nullptr);
  // The next block; false at the file's end, when a read failed (the file's error()) or when
  // stopped.
  bool next(Block& block);
  // No block is left: the last one given was the file's last.
  bool done() const;

 private:
  void fill();
  bool stopped() const;
  Block cut_line();

  InputFile* file_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = true;
  bool pending_cr_ = false;  // the last line end given was a CR: a LF right after it belongs to it
  std::string scratch_;      // decoded text when the bytes needed changing
  std::string head_;         // the kept head of a cut line
};

}  // namespace korvex
