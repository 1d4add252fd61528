#pragma once
// What a call of a built-in tool acts on in the file system: which of its arguments name
// paths, and how each becomes the file or folder the tool touches. The tools resolve their
// path arguments through it and the permission rules compare through it, so that a rule for
// a path allows exactly the file the tool will act on, whatever ".." or link the text holds.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace korvex {

// How a tool reads one path argument.
enum class PathStyle {
  File,         // "~" expanded, relative to the current folder, links and ".." resolved
  OwnLink,      // as File, but a link named last is acted on itself (delete, the source of move)
  ShellFolder,  // the shell's working folder: as File, without "~" expansion
};

struct PathArgument {
  const char* key;
  PathStyle style;
  // What the tool takes when the call leaves the argument out or empty; null: nothing (the
  // action fails, or, for a working folder, runs where it always runs).
  const char* fallback;
  bool working_folder;  // a folder to run in ("cwd"), not a file the action acts on
};

// The path arguments an action of a built-in tool acts on, in the order its action
// description names them. Empty for actions and tools that name no path.
std::vector<PathArgument> path_arguments(std::string_view tool, std::string_view action);

// The absolute path that a path argument's text names.
std::filesystem::path resolve_argument_path(PathStyle style, std::string_view text);

// What the tools call: the path one of their arguments names, by the style the table gives.
std::filesystem::path resolve_tool_path(std::string_view tool, std::string_view action, std::string_view key,
                                        std::string_view text);

struct TouchedPath {
  PathArgument argument;
  bool given = false;    // the call carries the argument (not missing, null or empty)
  std::string text;      // the argument's text, or the fallback when not given
  // What the tool will act on; none when it acts on nothing through this argument (a
  // required path that is missing, a value that is not text).
  std::optional<std::filesystem::path> resolved;
};

// One entry per path argument of the call's action, from arguments as the tool will read them
// (normalize_tool_arguments).
std::vector<TouchedPath> touched_paths(std::string_view tool, const Json& arguments);

// Whether `inner` lies strictly below `outer` (both absolute, resolved).
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace korvex
