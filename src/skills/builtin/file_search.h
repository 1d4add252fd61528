#pragma once
// Finding files by name pattern and searching their contents. Pure functions on the file
// system: they may run on any thread and stop early when `stop` turns true.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Shell-style name match within one path component: "*", "?", "[abc]", "[a-z]", "[!x]".
// Names beginning with a dot are matched like any other; case is ignored on Windows.
bool name_matches(std::string_view pattern, std::string_view name);

// Paths below `base` that match a relative pattern of components separated by "/" (and
// "\" on Windows). A component that is exactly "**" stands for any number of folders, none
// included; it does not descend into links to folders nor into folders that cannot be read.
// Gives absolute paths, deduplicated, sorted component by component. An absolute pattern
// gives an error text instead.
struct GlobMatch {
  std::filesystem::path path;
  bool regular_file = false;  // following links, as known from the scan
};
struct GlobResult {
  std::vector<GlobMatch> matches;
  std::optional<std::string> error;
};
GlobResult glob_paths(const std::filesystem::path& base, std::string_view pattern,
                      const std::atomic<bool>* stop = nullptr);

// Every entry below `folder` at any depth, sorted component by component, without
// descending into links to folders; subfolders that cannot be read are skipped.
std::vector<std::filesystem::path> walk_entries(const std::filesystem::path& folder,
                                                const std::atomic<bool>* stop = nullptr);

// A FIFO, socket or device, also behind a link: walks pass over it, since opening or reading
// one can block forever or never end. Uses what the folder scan already knows where it can.
bool is_special_entry(const std::filesystem::directory_entry& entry);

// Sorts paths component by component (case-blind on Windows): "a/b" before "a-b".
void sort_paths(std::vector<std::filesystem::path>& paths);

// A compiled search expression (Perl syntax, Unicode-aware).
class SearchRegex {
 public:
  // Gives the compiler's explanation in `error` when the pattern does not compile.
  SearchRegex(std::string_view pattern, std::string* error);
  ~SearchRegex();
  SearchRegex(const SearchRegex&) = delete;
  SearchRegex& operator=(const SearchRegex&) = delete;
  bool ok() const { return code_ != nullptr; }

  // Whether the expression matches anywhere in `subject` (valid UTF-8: not checked again).
  // Thread-safe: each thread has its own match data.
  bool search(std::string_view subject) const;

  // A pattern without any special character is searched as plain text over whole files.
  const std::optional<std::string>& literal() const { return literal_; }

 private:
  void* code_ = nullptr;
  bool jit_ = false;
  std::optional<std::string> literal_;
};

struct GrepOutcome {
  std::vector<std::string> lines;  // "{file}:{line_number}: {line}"
  int files_searched = 0;
  bool limit_reached = false;
  std::optional<std::string> error;
};

// Searches `files` in the given order; each line (numbered from 1, with its line end) is
// tested on its own. `base` labels the files: their path relative to it, or "." for the
// base itself. Files that cannot be read for lack of permission, and folders, are skipped
// without counting them; another read error ends the search with its message.
GrepOutcome grep_files(const SearchRegex& regex, const std::vector<std::filesystem::path>& files,
                       const std::filesystem::path& base, std::size_t max_matches,
                       const std::atomic<bool>* stop = nullptr);

}  // namespace korvex
