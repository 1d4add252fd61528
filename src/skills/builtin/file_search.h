#pragma once
// Finding files by name pattern and searching their contents. Pure functions on the file
// system: they may run on any thread and stop early when `stop` turns true.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"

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
  // The match is a link, or was reached through one (a folder named in the pattern that is a
  // link): what it names may lie anywhere, not below the base.
  bool through_link = false;
};
struct GlobResult {
  std::vector<GlobMatch> matches;
  std::optional<std::string> error;
};
GlobResult glob_paths(const std::filesystem::path& base, std::string_view pattern,
                      const std::atomic<bool>* stop = nullptr);

// The matches of glob_paths, in its order, handed to `visit` one at a time as they are found,
// until `visit` gives false; a search that wants only the first few matches stops the walk
// there. Gives the pattern's error, as glob_paths does.
std::optional<std::string> visit_glob(const std::filesystem::path& base, std::string_view pattern,
                                      const std::atomic<bool>* stop,
                                      const std::function<bool(const GlobMatch&)>& visit);

// Whether a match names something below `base` (absolute, links resolved) once its links are
// followed. A search acts only on what lies in the folder it was asked about: that folder is
// what the call's description and the user's rules name, so a link inside it to a file
// elsewhere (a secret beside it, another user's folder) is passed over, not read.
bool stays_below(const GlobMatch& match, const std::filesystem::path& base);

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
  // Plain text that every match starts with (empty when the pattern gives none): lines
  // without it need no test.
  const std::string& prefix() const { return prefix_; }

 private:
  void* code_ = nullptr;
  bool jit_ = false;
  std::optional<std::string> literal_;
  std::string prefix_;
};

struct GrepOutcome {
  std::vector<std::string> lines;  // "{file}:{line_number}: {line}"
  int files_searched = 0;
  bool limit_reached = false;
  std::optional<std::string> error;
};

// A content search over files given one at a time. Each line (numbered from 1, with its line
// end) is tested on its own; files are read line by line, so a line longer than
// MAX_LINE_BYTES is tested and shown by its head. `base` labels the files: their path
// relative to it, or "." for the base itself. Files that cannot be read for lack of
// permission, and folders, are skipped without counting them; another read error ends the
// search with its message. A matched line is shown without trailing blanks, cut to what the
// model is ever shown of a result.
class GrepSearch {
 public:
  GrepSearch(const SearchRegex& regex, std::filesystem::path base, std::size_t max_matches,
             const std::atomic<bool>* stop = nullptr);
  // Searches one more file (`looked_at`: a folder listing has just called it a regular file).
  // Gives false once the search is over: enough matches, stopped, or failed.
  bool search(const std::filesystem::path& file, bool looked_at = false);
  GrepOutcome finish();

 private:
  bool over() const;

  const SearchRegex& regex_;
  std::filesystem::path base_;
  std::size_t max_matches_;
  const std::atomic<bool>* stop_;
  TextLineReader reader_;  // one buffer for the whole search
  GrepOutcome outcome_;
};

// A GrepSearch over `files` in the given order.
GrepOutcome grep_files(const SearchRegex& regex, const std::vector<std::filesystem::path>& files,
                       const std::filesystem::path& base, std::size_t max_matches,
                       const std::atomic<bool>* stop = nullptr);

}  // namespace korvex
