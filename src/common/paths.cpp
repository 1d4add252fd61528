/*
 * Converts between UTF-8 text and filesystem paths and resolves path arguments. resolve_path
 * expands "~", makes the path absolute, then canonicalises either all of it or just the parent
 * folder.
 */
#include "common/paths.h"

#include <QDir>

#include "common/text.h"

namespace korvex {
namespace fs = std::filesystem;

std::string home_dir() { return sstr(QDir::toNativeSeparators(QDir::homePath())); }

fs::path attachments_dir() { return path_from_text(home_dir()) / "korvex" / "attachments"; }

std::string expand_home(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() == 1) return home_dir();
  const char next = path[1];
#ifdef _WIN32
  const bool separator = next == '/' || next == '\\';
#else
  const bool separator = next == '/';
#endif
  if (!separator) return std::string(path);  // "~name" is an ordinary relative name
  return home_dir() + std::string(path.substr(1));
}

fs::path path_from_text(std::string_view s) {
  // char8_t marks the bytes as UTF-8; plain char would be read in the platform's narrow encoding
  // on Windows.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string path_text(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

namespace {

fs::path canonical_as_far_as_exists(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  // weakly_canonical gives up on an unreadable step; the lexical form is the best left.
  if (ec) return p.lexically_normal();
  return out;
}

fs::path strip_trailing_separator(fs::path p) {
  // "/a/b/" becomes "/a/b", but "/" has no relative part and stays whole.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

fs::path resolve_path(std::string_view path, bool follow_last) {
  std::error_code ec;
  fs::path p = path_from_text(expand_home(path));
  // An empty argument means the current folder.
  if (p.empty()) p = ".";
  fs::path absolute = fs::absolute(p, ec);
  if (ec) absolute = fs::current_path(ec) / p;
  const fs::path name = absolute.filename();
  // "link/", "x/." and "x/.." name folders reached through the link, never the link itself.
  if (follow_last || name.empty() || name == "." || name == "..")
    return strip_trailing_separator(canonical_as_far_as_exists(absolute));
  // Only the parent is canonicalised and the name put back unresolved: if /a leads to /b,
  // "/a/link" gives "/b/link" even when link is itself a link.
  return strip_trailing_separator(canonical_as_far_as_exists(absolute.parent_path())) / name;
}

}  // namespace korvex
