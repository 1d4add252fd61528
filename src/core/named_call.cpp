#include "core/named_call.h"

#include <filesystem>
#include <set>

#include <QUrl>

#include "common/json_text.h"
#include "common/paths.h"
#include "common/text.h"
#include "skills/utils/call_paths.h"

namespace korvex {
namespace fs = std::filesystem;
namespace {

// A rule of the earlier form longer than this is matched only as a text prefix: reading its
// values in every order costs per character.
constexpr std::size_t MAX_VALUES_RULE = 8000;
// Where a value of an earlier-form rule may end, counted from where it starts: values holding
// more blanks than this are matched only as a text prefix.
constexpr std::size_t MAX_VALUE_ENDS = 64;
const char* const FILE_SCHEME_ROOT = "file:///";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_files_by_name(const std::string& key) {
  static const std::set<std::string> names = {"path",   "paths",       "file",   "filename", "directory",
                                              "dir",    "source",      "destination", "target"};
  const std::string lower = ascii_lower(key);
  if (names.count(lower)) return true;
  for (const char* suffix : {"_path", "_paths", "_file", "_dir"})
    if (ends_with(lower, suffix)) return true;
  // filePath, targetDir: a capital after a lower-case letter or digit starts the last word.
  for (const char* suffix : {"Path", "Paths", "File", "Dir"}) {
    const std::string_view s(suffix);
    if (key.size() > s.size() && ends_with(key, s)) {
      const char before = key[key.size() - s.size() - 1];
      if ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9')) return true;
    }
  }
  return false;
}

bool uri_format(const Json& property) {
  if (!property.is_object()) return false;
  const auto it = property.find("format");
  return it != property.end() && it->is_string() && (*it == "uri" || *it == "uri-reference");
}

// How many of a call's paths are resolved through the file system. Each costs a few system
// calls, and a reply can carry a list of a hundred thousand: the paths past this are taken
// as written, made absolute and normalised, without following links.
constexpr std::size_t MAX_RESOLVED_PATHS = 256;

struct Budget {
  std::size_t left = MAX_RESOLVED_PATHS;
};

fs::path resolved(const std::string& text, Budget* budget) {
  if (!budget || budget->left > 0) {
    if (budget) --budget->left;
    return resolve_argument_path(PathStyle::File, text);
  }
  std::error_code ec;
  fs::path p = fs::absolute(path_from_text(expand_home(text)), ec).lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// The local file a file: text names, resolved; nothing for any other text.
std::optional<fs::path> local_file(const std::string& text, Budget* budget = nullptr) {
  if (ascii_lower(text.substr(0, 5)) != "file:") return std::nullopt;
  const QUrl url(qstr(text), QUrl::TolerantMode);
  if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
  // Only this machine's files: no host, or "localhost" (which toLocalFile would keep as a
  // network share's name).
  const QString host = url.host();
  if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) return std::nullopt;
  const std::string local = sstr(host.isEmpty() ? url.toLocalFile() : url.path(QUrl::FullyDecoded));
  if (local.empty()) return std::nullopt;
  return resolved(local, budget);
}

Json compared_text(const std::string& text, FileValue kind, Budget* budget = nullptr) {
  if (kind == FileValue::Path && !text.empty()) return path_text(resolved(text, budget));
  if (kind == FileValue::Uri)
    if (const auto file = local_file(text, budget)) return "file://" + path_text(*file);
  return text;
}

Json compared(const Json& value, FileValue kind, Budget* budget = nullptr) {
  if (kind == FileValue::None) return value;
  if (value.is_string()) return compared_text(value.get<std::string>(), kind, budget);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value)
      out.push_back(item.is_string() ? compared_text(item.get<std::string>(), kind, budget) : item);
    return out;
  }
  return value;
}

// The file a compared text names.
std::optional<fs::path> file_of(const Json& value, FileValue kind) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (kind == FileValue::Path && !text.empty() && text[0] == '/') return path_from_text(text);
  if (kind == FileValue::Uri && starts_with(text, FILE_SCHEME_ROOT)) return path_from_text(text.substr(7));
  return std::nullopt;
}

// Every file a compared value names; empty when any part of it names none.
std::vector<fs::path> files_of(const Json& value, FileValue kind) {
  std::vector<fs::path> out;
  if (value.is_array()) {
    for (const Json& item : value) {
      auto f = file_of(item, kind);
      if (!f) return {};
      out.push_back(std::move(*f));
    }
  } else if (auto f = file_of(value, kind)) {
    out.push_back(std::move(*f));
  }
  return out;
}

// Equal values, the members of objects in any order. Strictly: a whole number and a
// fraction are different values even when equal ("1" and "1.0" are different calls).
bool same_value(const Json& a, const Json& b, bool strict) {
  if (a.is_number() && b.is_number()) {
    if (strict && a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other, strict)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i], strict)) return false;
    return true;
  }
  return a == b;
}

bool bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// A path shown without quotes reads back as itself up to the next blank, and can be taken
// for nothing else: printable ASCII without blanks, quotes or backslashes, and not the start
// of a JSON value.
bool bare_value(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  const char first = s[0];
  if (first == '[' || first == '{' || first == '-' || (first >= '0' && first <= '9')) return false;
  return s != "true" && s != "false" && s != "null";
}

std::string key_text(const std::string& key) {
  bool bare = !key.empty();
  for (const char c : key) bare = bare && bare_key_char(c);
  return bare ? key : to_json_line(Json(key));
}

// What the user reads of a compared path text: a file: address as an address.
std::string shown_file_text(const std::string& text, FileValue kind) {
  if (kind == FileValue::Uri && starts_with(text, FILE_SCHEME_ROOT))
    return sstr(QUrl::fromLocalFile(qstr(text.substr(7))).toString());
  return text;
}

std::string value_text(const CallArgument& a) {
  if (a.files != FileValue::None && a.value.is_string()) {
    // A path is shown bare; any other text (an empty one, an address of another kind) quoted.
    const std::string shown = shown_file_text(a.value.get<std::string>(), a.files);
    return file_of(a.value, a.files) && bare_value(shown) ? shown : to_json_line(Json(shown));
  }
  if (a.files != FileValue::None && a.value.is_array()) {
    Json shown = Json::array();
    for (const Json& item : a.value)
      shown.push_back(item.is_string() ? Json(shown_file_text(item.get<std::string>(), a.files)) : item);
    return to_json_line(shown);
  }
  return to_json_line(a.value);
}

// Where the JSON string opening at s[i] ends (just past its closing quote), or npos.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// Where the JSON list or object opening at s[i] ends, or npos.
std::size_t container_end(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '"') {
      const std::size_t end = string_end(s, j);
      if (end == std::string_view::npos) return end;
      j = end - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

const CallArgument* find_argument(const NamedCall& call, const std::string& key) {
  for (const CallArgument& a : call.arguments)
    if (a.key == key) return &a;
  return nullptr;
}

// The rule, trimmed, when it is one for this tool: the tool's name alone or followed by a blank.
std::optional<std::string> rule_for(const NamedCall& call, const std::string& raw_rule) {
  // Descriptions, and so stored rules, show hidden characters as escapes; the values compared
  // are the ones the call carries.
  std::string rule = trim(from_visible_text(raw_rule));
  if (rule == call.tool || starts_with(rule, call.tool + " ")) return rule;
  return std::nullopt;
}

bool refuses_value_as(const CallArgument& a, const Json& value) {
  if (same_value(value, a.value, false)) return true;
  const std::vector<fs::path> refused = files_of(value, a.files);
  if (refused.empty()) return false;
  std::vector<fs::path> carried;
  if (a.value.is_array()) {
    for (const Json& item : a.value)
      if (auto f = file_of(item, a.files)) carried.push_back(std::move(*f));
  } else if (auto f = file_of(a.value, a.files)) {
    carried.push_back(std::move(*f));
  }
  for (const fs::path& r : refused) {
    bool found = false;
    for (const fs::path& c : carried) found = found || c == r || lies_below(c, r);
    if (!found) return false;
  }
  return true;
}

// A deny rule's value against the call's value under the same key. The rule's paths are
// read both resolved and as written (normalised), to meet the paths of a call too long to
// resolve them all.
bool refuses_value(const CallArgument& a, const Json& rule_value) {
  if (a.files == FileValue::None) return same_value(rule_value, a.value, false);
  Budget none{0};
  return refuses_value_as(a, compared(rule_value, a.files)) || refuses_value_as(a, compared(rule_value, a.files, &none));
}

// An earlier-form rule's values, each one the call carries, in any order.
bool refuses_by_values(const NamedCall& call, std::string_view rest) {
  if (rest.size() > MAX_VALUES_RULE) return false;
  std::set<std::string, std::less<>> texts;
  std::set<fs::path> files;
  for (const CallArgument& a : call.arguments) {
    texts.insert(plain_value_text(a.written));
    if (auto f = file_of(a.value, a.files)) files.insert(std::move(*f));
    if (a.value.is_array())
      for (const Json& item : a.value)
        if (auto f = file_of(item, a.files)) files.insert(std::move(*f));
  }
  // Whether a file the call names is this path or lies below it. What lies below a path
  // sorts right after it.
  auto names_file = [&](const fs::path& p) {
    const auto it = files.lower_bound(p);
    return it != files.end() && (*it == p || lies_below(*it, p));
  };
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (rest[i] == ' ') ends.push_back(i);
  ends.push_back(rest.size());
  std::vector<char> reached(rest.size() + 1, 0);
  reached[0] = 1;
  for (std::size_t start = 0; start <= rest.size(); ++start) {
    if (!reached[start]) continue;
    std::size_t tried = 0;
    for (auto e = std::lower_bound(ends.begin(), ends.end(), start); e != ends.end() && tried < MAX_VALUE_ENDS;
         ++e, ++tried) {
      const std::string_view piece = rest.substr(start, *e - start);
      bool matches = texts.find(piece) != texts.end();
      if (!matches && !files.empty() && !piece.empty()) {
        const std::string text(piece);
        const FileValue kind = local_file(text) ? FileValue::Uri : FileValue::Path;
        Budget none{0};
        for (Budget* b : {static_cast<Budget*>(nullptr), &none}) {
          const auto f = file_of(compared_text(text, kind, b), kind);
          matches = matches || (f && names_file(*f));
        }
      }
      if (!matches) continue;
      if (*e == rest.size()) return true;
      reached[*e + 1] = 1;
    }
  }
  return false;
}

}  // namespace

std::string plain_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return json_number_text(value.get<double>());
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "null";
    default: return to_json_line(value);
  }
}

FileValue file_value_kind(const std::string& key, const Json& input_schema) {
  if (input_schema.is_object()) {
    const auto props = input_schema.find("properties");
    if (props != input_schema.end() && props->is_object()) {
      const auto prop = props->find(key);
      if (prop != props->end() && prop->is_object()) {
        const auto items = prop->find("items");
        if (uri_format(*prop) || (items != prop->end() && uri_format(*items))) return FileValue::Uri;
      }
    }
  }
  return names_files_by_name(key) ? FileValue::Path : FileValue::None;
}

NamedCall make_named_call(const std::string& tool, const Json& arguments, const Json& input_schema) {
  NamedCall call;
  call.tool = tool;
  if (arguments.is_null()) return call;
  if (!arguments.is_object()) {
    call.object = false;
    call.written_arguments = arguments;
    return call;
  }
  Budget budget;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    CallArgument a;
    a.key = it.key();
    a.written = it.value();
    a.files = file_value_kind(a.key, input_schema);
    a.value = compared(a.written, a.files, &budget);
    call.arguments.push_back(std::move(a));
  }
  return call;
}

std::string named_call_text(const NamedCall& call) {
  std::string text = call.tool;
  if (!call.object) return text + " " + to_json_line(call.written_arguments);
  for (const CallArgument& a : call.arguments) text += " " + key_text(a.key) + "=" + value_text(a);
  return text;
}

std::string named_call_legacy_text(const std::string& tool, const Json& arguments) {
  std::string text = tool + " ";
  if (!arguments.is_object()) return text;
  bool first = true;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!first) text += " ";
    first = false;
    text += plain_value_text(it.value());
  }
  return text;
}

std::optional<NamedRule> parse_named_rule(std::string_view raw) {
  const std::string rule = trim(raw);
  NamedRule out;
  const std::size_t blank = rule.find(' ');
  out.tool = rule.substr(0, blank);
  if (out.tool.empty()) return std::nullopt;
  if (blank == std::string::npos) return out;
  const std::string_view rest = std::string_view(rule).substr(blank + 1);
  if (rest == "*") {
    out.whole_tool = true;
    return out;
  }
  std::size_t i = 0;
  while (true) {
    if (i >= rest.size()) return std::nullopt;
    std::string key;
    if (rest[i] == '"') {
      const std::size_t end = string_end(rest, i);
      if (end == std::string_view::npos) return std::nullopt;
      const auto parsed = parse_json(rest.substr(i, end - i));
      if (!parsed || !parsed->is_string()) return std::nullopt;
      key = parsed->get<std::string>();
      i = end;
    } else {
      const std::size_t start = i;
      while (i < rest.size() && rest[i] != '=' && rest[i] != ' ' && rest[i] != '"') ++i;
      key = std::string(rest.substr(start, i - start));
      if (key.empty()) return std::nullopt;
    }
    if (i >= rest.size() || rest[i] != '=') return std::nullopt;
    ++i;
    if (i >= rest.size() || rest[i] == ' ') return std::nullopt;
    const char c = rest[i];
    std::size_t end = c == '"' ? string_end(rest, i) : c == '[' || c == '{' ? container_end(rest, i) : rest.find(' ', i);
    if (end == std::string_view::npos) {
      if (c == '"' || c == '[' || c == '{') return std::nullopt;
      end = rest.size();
    }
    const std::string_view text = rest.substr(i, end - i);
    Json value;
    const auto parsed = parse_json(text);
    if (parsed && (c == '"' || c == '[' || c == '{' || parsed->is_number() || parsed->is_boolean() || parsed->is_null())) {
      value = *parsed;
    } else if (c == '"' || c == '[' || c == '{') {
      return std::nullopt;
    } else {
      value = std::string(text);
    }
    for (const auto& [k, v] : out.arguments)
      if (k == key) return std::nullopt;
    out.arguments.emplace_back(std::move(key), std::move(value));
    i = end;
    if (i == rest.size()) return out;
    if (rest[i] != ' ') return std::nullopt;
    ++i;
  }
}

NamedAllow named_allow_match(const NamedCall& call, const std::string& raw_rule) {
  const auto rule = rule_for(call, raw_rule);
  if (!rule) return NamedAllow::No;
  const auto parsed = parse_named_rule(*rule);
  if (!parsed) return NamedAllow::SameTool;
  if (parsed->whole_tool) return NamedAllow::Yes;
  if (!call.object || parsed->arguments.size() != call.arguments.size()) return NamedAllow::SameTool;
  for (const auto& [key, value] : parsed->arguments) {
    const CallArgument* a = find_argument(call, key);
    if (!a || !same_value(compared(value, a->files), a->value, true)) return NamedAllow::SameTool;
  }
  return NamedAllow::Yes;
}

bool named_deny_match(const NamedCall& call, const std::string& raw_rule) {
  auto rule = rule_for(call, raw_rule);
  if (!rule) return false;
  if (ends_with(*rule, " *")) rule->resize(rule->size() - 2);
  if (*rule == call.tool) return true;
  if (!call.object) return false;
  if (const auto parsed = parse_named_rule(*rule); parsed && !parsed->arguments.empty()) {
    bool all = true;
    for (const auto& [key, value] : parsed->arguments) {
      const CallArgument* a = find_argument(call, key);
      all = all && a && refuses_value(*a, value);
    }
    if (all) return true;
  }
  return refuses_by_values(call, std::string_view(*rule).substr(call.tool.size() + 1));
}

}  // namespace korvex
