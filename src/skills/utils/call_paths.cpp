#include "skills/utils/call_paths.h"

#include "common/paths.h"

namespace korvex {
namespace fs = std::filesystem;

std::vector<PathArgument> path_arguments(std::string_view tool, std::string_view action) {
  if (tool == "local_pc") {
    if (action == "shell") return {{"cwd", PathStyle::ShellFolder, nullptr, true}};
    if (action == "list" || action == "glob" || action == "grep") return {{"path", PathStyle::File, ".", false}};
    // Deleting or moving a link acts on the link, never on what it points to.
    if (action == "delete") return {{"path", PathStyle::OwnLink, nullptr, false}};
    if (action == "move")
      return {{"path", PathStyle::OwnLink, nullptr, false}, {"destination", PathStyle::File, nullptr, false}};
    if (action == "convert")
      return {{"path", PathStyle::File, nullptr, false}, {"target_path", PathStyle::File, nullptr, false}};
    // read, write, read_doc, info, create_doc; an unknown action fails before touching it.
    return {{"path", PathStyle::File, nullptr, false}};
  }
  if (tool == "vision") return {{"path", PathStyle::File, nullptr, false}};
  if (tool == "python" && action == "execute") return {{"cwd", PathStyle::File, nullptr, true}};
  return {};
}

fs::path resolve_argument_path(PathStyle style, std::string_view text) {
  switch (style) {
    case PathStyle::OwnLink: return resolve_path(text, false);
    case PathStyle::ShellFolder:
      // The shell is handed the folder as named: a leading "~" is a folder of that name.
      if (!text.empty() && text[0] == '~') return resolve_path("./" + std::string(text));
      return resolve_path(text);
    case PathStyle::File: break;
  }
  return resolve_path(text);
}

fs::path resolve_tool_path(std::string_view tool, std::string_view action, std::string_view key,
                           std::string_view text) {
  for (const PathArgument& a : path_arguments(tool, action))
    if (key == a.key) return resolve_argument_path(a.style, text);
  return resolve_path(text);
}

std::vector<TouchedPath> touched_paths(std::string_view tool, const Json& arguments) {
  std::string action;
  if (arguments.is_object()) {
    const auto it = arguments.find("action");
    if (it != arguments.end() && it->is_string()) action = it->get<std::string>();
  }
  std::vector<TouchedPath> out;
  for (const PathArgument& a : path_arguments(tool, action)) {
    TouchedPath t;
    t.argument = a;
    const Json* value = nullptr;
    if (arguments.is_object()) {
      const auto it = arguments.find(a.key);
      if (it != arguments.end() && !it->is_null()) value = &*it;
    }
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      t.given = true;
      t.text = value->get<std::string>();
      t.resolved = resolve_argument_path(a.style, t.text);
    } else if (value && !value->is_string()) {
      t.given = true;  // the tool refuses a value of the wrong type before touching anything
    } else if (a.fallback) {
      t.text = a.fallback;
      t.resolved = resolve_argument_path(a.style, t.text);
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool lies_below(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // "/a/" ends in an empty name
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end() && !(i->empty() && std::next(i) == inner.end());
}

}  // namespace korvex
