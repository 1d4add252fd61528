#pragma once
// A call of a tool other than the built-in ones (the user's servers' tools, described as
// NAME@SERVER) as the permission rules see it: the tool and its arguments by name. Its
// description names every argument (`write_file@fs path=/home/u/notes.txt content="hello"`)
// and reads back as exactly that call, so an allow rule stored from it allows that one call:
// the same tool with the same keys and the same values, in any order, and nothing longer. A
// value under a key that names files is held as the path the shared resolver makes of it, so
// that a deny rule refuses every spelling of a file and what lies below a folder.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace korvex {

// How the texts of an argument name files.
enum class FileValue {
  None,
  Path,  // every non-empty text is a path
  Uri,   // the schema says "format": "uri": a file: text names a local file
};

struct CallArgument {
  std::string key;
  Json written;  // as the call carries it
  Json value;    // as compared: texts naming files resolved (file: ones as file:// and the path)
  FileValue files = FileValue::None;
};

struct NamedCall {
  std::string tool;
  // Arguments that are not an object are matched only by rules for the whole tool.
  bool object = true;
  Json written_arguments;               // when they are not an object
  std::vector<CallArgument> arguments;  // in the call's order
};

// By the key's name (path, paths, file, filename, directory, dir, source, destination, target,
// or ending in _path, _file, _dir, or their camel-case forms), or by the tool's input schema
// marking the property (or its list's items) "format": "uri".
FileValue file_value_kind(const std::string& key, const Json& input_schema);

NamedCall make_named_call(const std::string& tool, const Json& arguments, const Json& input_schema);

// The tool, then " key=value" per argument in the call's order. Texts are written as JSON
// strings; a path is written bare when it holds only printable ASCII without blanks, quotes
// or backslashes, quoted otherwise; other values as one-line JSON. Keys are bare when they
// hold only letters, digits, "_", "-" and ".", quoted otherwise.
std::string named_call_text(const NamedCall& call);
// How the call read when only the values were shown, in order, joined by blanks.
std::string named_call_legacy_text(const std::string& tool, const Json& arguments);

// A rule read back in the form named_call_text writes: the tool alone (a call without
// arguments), the tool and " *" (the whole tool), or the tool and its key=value pairs. Nothing
// for any other text (the earlier form of values without names, among them).
struct NamedRule {
  std::string tool;
  bool whole_tool = false;
  std::vector<std::pair<std::string, Json>> arguments;
};
std::optional<NamedRule> parse_named_rule(std::string_view rule);

// What an allow rule says of the call. SameTool: the rule is for this tool but not this call
// (another call, a rule of the earlier form); the call goes to the user rather than to the
// model, which would take it for a variation of an allowed action.
enum class NamedAllow { No, Yes, SameTool };
NamedAllow named_allow_match(const NamedCall& call, const std::string& rule);

// Besides refusing what its text begins (the classifier's plain prefix test), a deny rule
// refuses the call when it names the tool alone or with " *"; when it names the tool and a
// subset of the call's keys with their values (a path refusing what lies below it); or, in the
// earlier form of values without names, when each of its values is one the call carries, in
// any order, a path compared as a resolved path.
bool named_deny_match(const NamedCall& call, const std::string& rule);

// The plain text of a value in the earlier form: texts unchanged, numbers in decimal, true,
// false and null by name, lists and objects as one-line JSON.
std::string plain_value_text(const Json& value);

}  // namespace korvex
