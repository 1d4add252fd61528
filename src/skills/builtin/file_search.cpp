#include "skills/builtin/file_search.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <QChar>
#include <QString>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/text_io.h"
#include "common/truncate.h"
#include "config/settings.h"
#include "skills/utils/call_paths.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// Code points of a name; bytes that are not UTF-8 keep a code of their own so that they
// still compare equal to themselves.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, &cp);
    if (!n) {
      out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out += cp;
    i += n;
  }
  return out;
}

char32_t fold(char32_t c) {
#ifdef _WIN32
  return static_cast<char32_t>(QChar::toLower(static_cast<char32_t>(c)));
#else
  return c;
#endif
}

// A bracket set starting at p[i] == '['. Gives the index after the closing ']' and whether
// `c` is in the set, or npos when the bracket is not closed (then it is a plain '[').
std::size_t match_set(const std::u32string& p, std::size_t i, char32_t c, bool* in_set) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == U'!') ++j;
  if (j < p.size() && p[j] == U']') ++j;
  while (j < p.size() && p[j] != U']') ++j;
  if (j >= p.size()) return std::u32string::npos;
  std::size_t k = i + 1;
  bool negate = false;
  if (p[k] == U'!') {
    negate = true;
    ++k;
  }
  bool found = false;
  const char32_t fc = fold(c);
  while (k < j) {
    if (k + 2 < j && p[k + 1] == U'-') {
      if (fold(p[k]) <= fc && fc <= fold(p[k + 2])) found = true;
      k += 3;
    } else {
      if (fold(p[k]) == fc) found = true;
      ++k;
    }
  }
  *in_set = found != negate;
  return j + 1;
}

bool match_from(const std::u32string& p, const std::u32string& n) {
  std::size_t pi = 0, ni = 0;
  std::size_t star_p = std::u32string::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size()) {
      const char32_t pc = p[pi];
      if (pc == U'*') {
        star_p = pi++;
        star_n = ni;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++ni;
        continue;
      }
      if (pc == U'[') {
        bool in_set = false;
        const std::size_t next = match_set(p, pi, n[ni], &in_set);
        if (next != std::u32string::npos) {
          if (in_set) {
            pi = next;
            ++ni;
            continue;
          }
        } else if (n[ni] == U'[') {
          ++pi;
          ++ni;
          continue;
        }
      } else if (fold(pc) == fold(n[ni])) {
        ++pi;
        ++ni;
        continue;
      }
    }
    if (star_p == std::u32string::npos) return false;
    pi = star_p + 1;
    ni = ++star_n;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : pattern) {
#ifdef _WIN32
    const bool sep = c == '/' || c == '\\';
#else
    const bool sep = c == '/';
#endif
    if (sep) {
      if (!current.empty() && current != ".") parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty() && current != ".") parts.push_back(current);
  // Consecutive "**" mean the same as one.
  parts.erase(std::unique(parts.begin(), parts.end(),
                          [](const std::string& a, const std::string& b) { return a == "**" && b == "**"; }),
              parts.end());
  return parts;
}

// `dir` and every folder below it, never through a link to a folder or into an unreadable one.
void collect_folders(const fs::path& dir, std::vector<fs::path>& out, const std::atomic<bool>* stop) {
  out.push_back(dir);
  if (stopped(stop)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subfolders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (it->is_symlink(ec2)) continue;
    if (it->is_directory(ec2)) subfolders.push_back(it->path());
  }
  for (const auto& sub : subfolders) collect_folders(sub, out, stop);
}

// "**" followed by one last name pattern, in a single pass over each folder: the common
// shape ("**/*.py", and every grep) reads each folder once.
void collect_named(const fs::path& dir, const std::u32string& name_pattern, bool via_link, std::vector<GlobMatch>& out,
                   const std::atomic<bool>* stop) {
  if (stopped(stop)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subfolders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    const bool link = it->is_symlink(ec2);
    if (match_from(name_pattern, code_points(path_text(it->path().filename()))) && !is_special_entry(*it))
      out.push_back({it->path(), it->is_regular_file(ec2), via_link || link});
    if (!link && it->is_directory(ec2)) subfolders.push_back(it->path());
  }
  for (const auto& sub : subfolders) collect_named(sub, name_pattern, via_link, out, stop);
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// `via_link`: `dir` was reached through a link (a folder the pattern names by its name).
void select(const fs::path& dir, const std::vector<std::string>& parts, std::size_t i, bool via_link,
            std::vector<GlobMatch>& out, const std::atomic<bool>* stop) {
  if (stopped(stop)) return;
  std::error_code ec;
  if (i == parts.size()) {
    out.push_back({dir, false, via_link});  // only "**" ends here, and it names folders
    return;
  }
  const std::string& part = parts[i];
  const bool last = i + 1 == parts.size();
  if (part == "**") {
    if (i + 2 == parts.size() && has_wildcard(parts[i + 1])) {
      collect_named(dir, code_points(parts[i + 1]), via_link, out, stop);
      return;
    }
    std::vector<fs::path> folders;
    collect_folders(dir, folders, stop);
    for (const auto& f : folders) select(f, parts, i + 1, via_link, out, stop);
    return;
  }
  if (!has_wildcard(part)) {
    const fs::path next = dir / path_from_text(part);
    const bool linked = via_link || is_link(next);
    if (last) {
      const fs::file_status st = fs::status(next, ec);
      if (fs::is_other(st)) return;
      if (fs::exists(st) || fs::exists(fs::symlink_status(next, ec)))
        out.push_back({next, fs::is_regular_file(st), linked});
    } else if (fs::is_directory(next, ec)) {
      select(next, parts, i + 1, linked, out, stop);
    }
    return;
  }
  const std::u32string p = code_points(part);
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (!match_from(p, code_points(path_text(entry.filename()))) || is_special_entry(*it)) continue;
    std::error_code ec2;
    const bool linked = via_link || it->is_symlink(ec2);
    if (last) out.push_back({entry, it->is_regular_file(ec2), linked});
    else if (it->is_directory(ec2)) select(entry, parts, i + 1, linked, out, stop);
  }
}

// A text whose byte order is the component-wise order of paths: the separator becomes the
// lowest byte, so "a/b" sorts before "a-b".
std::string sort_key(const fs::path& p) {
  std::string key = path_text(p.lexically_normal());
#ifdef _WIN32
  key = QString::fromStdString(key).toLower().toStdString();
  for (char& c : key)
    if (c == '\\' || c == '/') c = '\0';
#else
  for (char& c : key)
    if (c == '/') c = '\0';
#endif
  return key;
}

template <typename T, typename PathOf>
void sort_by_path(std::vector<T>& items, PathOf path_of, bool deduplicate) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(sort_key(path_of(items[i])), i);
  std::sort(keys.begin(), keys.end());
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (deduplicate && k > 0 && keys[k].first == keys[k - 1].first) continue;
    sorted.push_back(std::move(items[keys[k].second]));
  }
  items = std::move(sorted);
}

}  // namespace

bool name_matches(std::string_view pattern, std::string_view name) {
  return match_from(code_points(pattern), code_points(name));
}

void sort_paths(std::vector<fs::path>& paths) {
  sort_by_path(paths, [](const fs::path& p) -> const fs::path& { return p; }, false);
}

GlobResult glob_paths(const fs::path& base, std::string_view pattern, const std::atomic<bool>* stop) {
  GlobResult result;
  const fs::path as_path = path_from_text(pattern);
  if (as_path.is_absolute() || as_path.has_root_directory() || as_path.has_root_name()) {
    result.error = "Absolute patterns are not supported: give the folder as \"path\" and a pattern relative to it";
    return result;
  }
  select(base, split_pattern(pattern), 0, false, result.matches, stop);
  // Several "**" or ".." steps can reach one path twice.
  sort_by_path(result.matches, [](const GlobMatch& m) -> const fs::path& { return m.path; }, true);
  return result;
}

namespace {

// "**" then one name pattern, folder by folder in sorted order, each match handed on as soon
// as it is found. Gives false once `visit` asked to stop.
bool visit_named(const fs::path& dir, const std::u32string& name_pattern, const std::atomic<bool>* stop,
                 const std::function<bool(const GlobMatch&)>& visit) {
  if (stopped(stop)) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  struct Entry {
    std::string key;
    fs::path path;
    bool match;
    bool regular;
    bool descend;
    bool link;
  };
  std::vector<Entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    const bool link = it->is_symlink(ec2);
    const bool descend = !link && it->is_directory(ec2);
    const bool match = match_from(name_pattern, code_points(path_text(it->path().filename()))) && !is_special_entry(*it);
    if (!match && !descend) continue;
    entries.push_back({sort_key(it->path().filename()), it->path(), match, it->is_regular_file(ec2), descend, link});
  }
  // Names in order, each folder's contents right after it: the component-wise path order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (const Entry& e : entries) {
    if (e.match && !visit(GlobMatch{e.path, e.regular, e.link})) return false;
    if (e.descend && !visit_named(e.path, name_pattern, stop, visit)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> visit_glob(const fs::path& base, std::string_view pattern, const std::atomic<bool>* stop,
                                      const std::function<bool(const GlobMatch&)>& visit) {
  const std::vector<std::string> parts = split_pattern(pattern);
  const fs::path as_path = path_from_text(pattern);
  const bool absolute = as_path.is_absolute() || as_path.has_root_directory() || as_path.has_root_name();
  if (!absolute && parts.size() == 2 && parts[0] == "**" && has_wildcard(parts[1])) {
    visit_named(base, code_points(parts[1]), stop, visit);
    return std::nullopt;
  }
  GlobResult found = glob_paths(base, pattern, stop);
  if (found.error) return found.error;
  for (const GlobMatch& m : found.matches) {
    if (!visit(m)) break;
  }
  return std::nullopt;
}

bool stays_below(const GlobMatch& match, const fs::path& base) {
  if (!match.through_link) return true;
  std::error_code ec;
  fs::path target = fs::weakly_canonical(match.path, ec);
  // A broken link is judged by where it points, as far as the chain of links goes (the
  // kernel's own bound on a chain is 40).
  for (int hops = 0; !ec && hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) break;
    target = fs::weakly_canonical(next.is_absolute() ? next : target.parent_path() / next, ec);
  }
  return !ec && lies_below(target, base);
}

bool is_special_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_regular_file(ec) || entry.is_directory(ec)) return false;
  return entry.exists(ec);  // a broken link is not special: reading it just fails
}

std::vector<fs::path> walk_entries(const fs::path& folder, const std::atomic<bool>* stop) {
  std::vector<fs::path> out;
  std::vector<fs::path> pending{folder};
  while (!pending.empty() && !stopped(stop)) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (is_special_entry(*it)) continue;
      out.push_back(it->path());
      std::error_code ec2;
      if (!it->is_symlink(ec2) && it->is_directory(ec2)) pending.push_back(it->path());
    }
  }
  sort_paths(out);
  return out;
}

// ---- content search ----

namespace {

struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

const char* find_text(const char* haystack, std::size_t size, const std::string& needle) {
#ifdef __GLIBC__
  return static_cast<const char*>(memmem(haystack, size, needle.data(), needle.size()));
#else
  const char* end = haystack + size;
  const char* hit = std::search(haystack, end, std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return hit == end ? nullptr : hit;
#endif
}

bool is_plain_text(std::string_view pattern) {
  return pattern.find_first_of("\\^$.|?*+()[]{}\r\n") == std::string_view::npos;
}

// The plain text at the start of a pattern that every match begins with. Only ASCII letters,
// digits and a few signs count, and a character that a quantifier may make optional is left
// out; alternatives anywhere, or anything else first, give none.
std::string literal_prefix(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos) return {};
  std::string out;
  for (const char c : pattern) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == ',' || c == ':' || c == ';' || c == '/' || c == '=' || c == '<' || c == '>' ||
                       c == '"' || c == '\'' || c == '!' || c == '@' || c == '%' || c == '&' || c == '~';
    if (plain) {
      out += c;
      continue;
    }
    if ((c == '?' || c == '*' || c == '{') && !out.empty()) out.pop_back();
    break;
  }
  return out;
}

}  // namespace

SearchRegex::SearchRegex(std::string_view pattern, std::string* error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (!compiled) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    if (error) *error = std::string(reinterpret_cast<const char*>(buffer)) + " at position " + std::to_string(offset);
    return;
  }
  // Without JIT the interpreter still gives the same answers, only slower.
  jit_ = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) == 0;
  code_ = compiled;
  if (is_plain_text(pattern)) literal_ = std::string(pattern);
  else prefix_ = literal_prefix(pattern);
}

SearchRegex::~SearchRegex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool SearchRegex::search(std::string_view subject) const {
  thread_local MatchData match;
  const auto* code = static_cast<const pcre2_code*>(code_);
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The JIT entry skips the per-call checks; the subject was validated once for the file.
  int rc = jit_ ? pcre2_jit_match(code, text, subject.size(), 0, 0, match.data, nullptr)
                : pcre2_match(code, text, subject.size(), 0, PCRE2_NO_UTF_CHECK, match.data, nullptr);
  // A pattern too deep for the JIT's stack still gets its answer from the interpreter.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, text, subject.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, match.data, nullptr);
  // 0 means a match whose groups did not fit the one-pair vector; below it, no match or a
  // resource limit, which the line is taken not to match.
  return rc >= 0;
}

namespace {

// A matched line as shown: without trailing blanks and line end, and no longer than the model
// is ever shown of a result.
std::string shown_line(std::string_view line, bool cut) {
  constexpr std::size_t SHOWN = settings::MAX_TOOL_RESULT_LENGTH;
  std::string text = trim_right(line);
  // Bytes bound the characters from above: a short line is never counted.
  if (text.size() > SHOWN) {
    const std::string kept = cut_head(text, SHOWN, "");
    if (kept.size() != text.size()) {
      text = kept;
      cut = true;
    }
  }
  if (cut) text += "... (line truncated)";
  return text;
}

}  // namespace

GrepSearch::GrepSearch(const SearchRegex& regex, fs::path base, std::size_t max_matches,
                       const std::atomic<bool>* stop)
    : regex_(regex), base_(std::move(base)), max_matches_(max_matches), stop_(stop) {}

bool GrepSearch::over() const { return outcome_.error.has_value() || outcome_.lines.size() >= max_matches_; }

bool GrepSearch::search(const fs::path& file, bool looked_at) {
  if (over()) return false;
  if (stopped(stop_)) {
    outcome_.error = "Cancelled";
    return false;
  }
  InputFile input(file, looked_at);
  if (input.special()) return true;
  const auto skipped = [](const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::is_a_directory;
  };
  const auto label = [&] { return file == base_ ? std::string(".") : path_text(file.lexically_relative(base_)); };
  if (!input.is_open()) {
    if (skipped(input.error())) return true;
    outcome_.error = input.error().message() + ": " + label();
    return false;
  }
  ++outcome_.files_searched;
  std::string name;  // made on the first match only
  auto add = [&](std::size_t line_number, std::string_view line, bool cut) {
    if (name.empty()) name = label();
    outcome_.lines.push_back(name + ":" + std::to_string(line_number) + ": " + shown_line(line, cut));
    return outcome_.lines.size() >= max_matches_;
  };
  reader_.start(input, stop_);
  std::size_t line_number = 1;  // of the block's first line
  TextLineReader::Block block;
  bool full = false;
  while (!full && reader_.next(block)) {
    const std::string_view text = block.text;
    if (block.cut) {
      // Only the kept head of a very long line is searched.
      full = regex_.search(text) && add(line_number, text, true);
      ++line_number;
      continue;
    }
    const std::size_t size = text.size();
    const char* data = text.data();
    std::size_t counted_to = 0;  // line_number is the number of the line holding this offset
    if (const auto& literal = regex_.literal()) {
      // Plain text cannot span a line end, so a search over the whole block finds exactly
      // the lines that contain it, without a call per line.
      std::size_t from = 0;
      while (from < size) {
        const char* hit = find_text(data + from, size - from, *literal);
        if (!hit) break;
        const std::size_t at = static_cast<std::size_t>(hit - data);
        line_number += static_cast<std::size_t>(std::count(data + counted_to, data + at, '\n'));
        std::size_t start = at;
        while (start > 0 && data[start - 1] != '\n') --start;
        const void* nl = std::memchr(data + at, '\n', size - at);
        const std::size_t end = nl ? static_cast<const char*>(nl) - data + 1 : size;
        if (add(line_number, std::string_view(data + start, end - start), false)) {
          full = true;
          break;
        }
        counted_to = at;
        from = end;
      }
      // The next block's lines are numbered on from here; the file's last block needs no count.
      if (!full && !reader_.done())
        line_number += static_cast<std::size_t>(std::count(data + counted_to, data + size, '\n'));
    } else if (!regex_.prefix().empty()) {
      // Every match begins with the prefix, which cannot span a line end: only the lines
      // that hold it are tested.
      const std::string& prefix = regex_.prefix();
      std::size_t from = 0;
      while (from < size) {
        const char* hit = find_text(data + from, size - from, prefix);
        if (!hit) break;
        const std::size_t at = static_cast<std::size_t>(hit - data);
        std::size_t start = at;
        while (start > from && data[start - 1] != '\n') --start;
        const void* nl = std::memchr(data + at, '\n', size - at);
        const std::size_t end = nl ? static_cast<const char*>(nl) - data + 1 : size;
        const std::string_view line(data + start, end - start);
        if (regex_.search(line)) {
          line_number += static_cast<std::size_t>(std::count(data + counted_to, data + start, '\n'));
          counted_to = start;
          if (add(line_number, line, false)) {
            full = true;
            break;
          }
        }
        from = end;
      }
      if (!full && !reader_.done())
        line_number += static_cast<std::size_t>(std::count(data + counted_to, data + size, '\n'));
    } else {
      std::size_t start = 0;
      while (start < size) {
        const void* nl = std::memchr(data + start, '\n', size - start);
        const std::size_t end = nl ? static_cast<const char*>(nl) - data + 1 : size;
        // The line keeps its line end while it is tested, as the model expects of "$".
        const std::string_view line(data + start, end - start);
        if (regex_.search(line) && add(line_number, line, false)) {
          full = true;
          break;
        }
        start = end;
        ++line_number;
      }
    }
  }
  if (stopped(stop_)) {
    outcome_.error = "Cancelled";
    return false;
  }
  if (input.error()) {
    if (skipped(input.error())) {
      --outcome_.files_searched;
      return true;
    }
    outcome_.error = input.error().message() + ": " + label();
    return false;
  }
  return !over();
}

GrepOutcome GrepSearch::finish() {
  outcome_.limit_reached = outcome_.lines.size() >= max_matches_;
  return std::move(outcome_);
}

GrepOutcome grep_files(const SearchRegex& regex, const std::vector<fs::path>& files, const fs::path& base,
                       std::size_t max_matches, const std::atomic<bool>* stop) {
  GrepSearch search(regex, base, max_matches, stop);
  for (const fs::path& file : files) {
    if (!search.search(file)) break;
  }
  return search.finish();
}

}  // namespace korvex
