#pragma once
// The one rule by which tools turn a path argument into the file they act on.
#include <filesystem>
#include <string>
#include <string_view>

namespace korvex {

// The user's home folder (HOME on POSIX systems, the profile folder on Windows).
std::string home_dir();

// Where pictures, sounds and files that tool servers return are kept: ~/korvex/attachments.
std::filesystem::path attachments_dir();

// A leading "~" (alone or before a separator) becomes the home folder.
std::string expand_home(std::string_view path);

// The absolute form of a path argument: "~" expanded, a relative path taken against the
// process's current folder, links and ".." steps resolved as far as the path exists (a
// missing tail is normalised as written). With follow_last false the last component is
// kept as it is when it is a link, so that acting on the path acts on the link itself.
std::filesystem::path resolve_path(std::string_view path, bool follow_last = true);

// UTF-8 text of a path, with the platform's separator.
std::string path_text(const std::filesystem::path& p);

// A path given in UTF-8 text.
std::filesystem::path path_from_text(std::string_view s);

}  // namespace korvex
