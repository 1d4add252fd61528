/*
 * Turns the user's JSON list of tool servers into checked entries plus a list of readable
 * problems, and creates an empty list where there is none. Loading reads the file within a size
 * limit and hands its bytes to the parser, which checks encoding, then syntax, then the outer
 * shape, and finally takes the servers one at a time. A fault in the outer shape yields no servers
 * at all, while a fault inside one server costs that server alone. Reasons travel as optional
 * texts, where an empty optional means success; the parser puts the file and server name in front
 * of them.
 */
#include "config/mcp_servers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {
namespace {

// Reports quote what the user wrote; a name of a thousand characters must not flood them.
std::string shown(const std::string& s) {
  // Cleaned first, so that counting and cutting work on whole characters of valid text. A text of
  // 60 characters stays as it is; one of 61 becomes its first 60 and three dots.
  const std::string clean = sanitize_utf8(s);
  return char_count(clean) > 60 ? char_left(clean, 60) + "..." : clean;
}

#ifdef _WIN32
// The overload of exists() that reports errors without throwing needs a variable to write to. One
// per thread keeps concurrent callers from writing to the same object.
std::error_code& ec_unused() {
  static thread_local std::error_code ec;
  return ec;
}
#endif

// Worded to follow "must be ..., not " in the reports, hence the articles. Whatever passes all the
// tests is called null.
std::string type_name(const Json& v) {
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "true or false";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// One entry, or the reason it is not one.
std::optional<std::string> read_entry(const std::string& name, const Json& v, UserServerEntry& out) {
  if (!v.is_object()) return "must be an object, not " + type_name(v);
  // From here on a returned reason can leave `out` half filled, so the caller must drop the entry
  // whenever it gets one.
  out.name = name;
  // An absent member leaves `into` untouched, so a default set beforehand survives. An explicit
  // null is an error here, unlike in pairs_member.
  auto text_member = [&](const char* key, std::string& into) -> std::optional<std::string> {
    const auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    if (!it->is_string()) return std::string("\"") + key + "\" must be a text, not " + type_name(*it);
    into = it->get<std::string>();
    return std::nullopt;
  };
  // Absent and null both mean no pairs.
  auto pairs_member = [&](const char* key, std::vector<std::pair<std::string, std::string>>& into)
      -> std::optional<std::string> {
    const auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_object()) return std::string("\"") + key + "\" must be an object of texts, not " + type_name(*it);
    for (const auto& [k, value] : it->items()) {
      if (!value.is_string())
        return std::string("\"") + key + "\" member \"" + shown(k) + "\" must be a text, not " + type_name(value);
      into.emplace_back(k, value.get<std::string>());
    }
    return std::nullopt;
  };

  // Read before the two kinds part, so it applies to both. A disabled server still has to pass
  // every check below and is kept among the entries with its flag set.
  if (const auto d = v.find("disabled"); d != v.end()) {
    if (!d->is_boolean()) return "\"disabled\" must be true or false, not " + type_name(*d);
    out.disabled = d->get<bool>();
  }
  if (const auto t = v.find("timeout"); t != v.end()) {
    // The type test must come first, since asking a text for a double throws. Writing !(x > 0)
    // instead of x <= 0 also turns away NaN.
    if (!t->is_number() || !(t->get<double>() > 0) || !std::isfinite(t->get<double>()))
      return "\"timeout\" must be a number of seconds above 0";
    // A day is longer than any call a person waits for; beyond it the timer would overflow.
    out.timeout_seconds = std::min(t->get<double>(), 86400.0);
  }

  // Presence of the key decides, not its value: a "url" of null beside a "command" still counts as
  // having both.
  const bool has_command = v.contains("command");
  const bool has_url = v.contains("url");
  if (has_command && has_url) return "has both \"command\" and \"url\"; it must have one";
  if (!has_command && !has_url) return "has neither \"command\" nor \"url\"";
  if (has_command) {
    if (auto e = text_member("command", out.command)) return e;
    if (out.command.empty()) return "\"command\" is empty";
    if (const auto a = v.find("args"); a != v.end() && !a->is_null()) {
      if (!a->is_array()) return "\"args\" must be a list of texts, not " + type_name(*a);
      for (const auto& item : *a) {
        if (!item.is_string()) return "\"args\" must hold texts only, not " + type_name(item);
        out.args.push_back(item.get<std::string>());
      }
    }
    if (auto e = pairs_member("env", out.env)) return e;
    if (auto e = text_member("cwd", out.cwd)) return e;
    // "type" may be left out here, but when present it must be exactly this text; null is refused
    // too.
    if (const auto t = v.find("type"); t != v.end() && !(t->is_string() && t->get<std::string>() == "stdio"))
      return "\"type\" of a server with a \"command\" can only be \"stdio\"";
    out.kind = UserServerEntry::Kind::Stdio;
    return std::nullopt;
  }
  if (auto e = text_member("url", out.url)) return e;
  const std::string lower = [&] {
    std::string s = out.url.substr(0, 8);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }();
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    return "\"url\" must start with http:// or https://";
  // text_member leaves this default in place when there is no "type", so a bare url means Http.
  std::string type = "http";
  if (auto e = text_member("type", type)) return e;
  if (type == "http" || type == "streamable-http" || type == "streamableHttp") out.kind = UserServerEntry::Kind::Http;
  else if (type == "sse") out.kind = UserServerEntry::Kind::Sse;
  else return "\"type\" must be \"http\" or \"sse\", not \"" + shown(type) + "\"";
  if (auto e = pairs_member("headers", out.headers)) return e;
  if (const auto o = v.find("oauth"); o != v.end() && !o->is_null()) {
    if (!o->is_object()) return "\"oauth\" must be an object, not " + type_name(*o);
    UserServerEntry::OAuth oauth;
    // Types are checked before the value() calls below, which throw on a member that is not a
    // text. Unknown members are skipped whatever they hold.
    for (const auto& [key, value] : o->items()) {
      if (key != "client_id" && key != "client_secret" && key != "client_secret_env") continue;
      if (!value.is_string()) return "\"oauth\" member \"" + key + "\" must be a text, not " + type_name(value);
    }
    // An absent member and an empty text become the same thing here, and the two rules below rely
    // on that. An empty "oauth" object passes both and gives an OAuth with three empty texts.
    oauth.client_id = o->value("client_id", std::string());
    oauth.client_secret = o->value("client_secret", std::string());
    oauth.client_secret_env = o->value("client_secret_env", std::string());
    if (oauth.client_id.empty() && (!oauth.client_secret.empty() || !oauth.client_secret_env.empty()))
      return "\"oauth\" has a client secret but no \"client_id\"";
    if (!oauth.client_secret.empty() && !oauth.client_secret_env.empty())
      return "\"oauth\" has both \"client_secret\" and \"client_secret_env\"; it must have one";
    out.oauth = std::move(oauth);
  }
  return std::nullopt;
}

}  // namespace

// If this is the first use of the settings, the call also loads the build configuration and takes
// the API key from the environment.
std::string mcp_servers_path() { return settings::KORVEX_CONFIG() + "/mcp.json"; }

UserServersFile parse_user_servers(const std::string& text, const std::string& label) {
  UserServersFile out;
  if (!valid_utf8(text)) {
    out.problems.push_back(label + ": not UTF-8 text; no servers read from it");
    return out;
  }
  std::string error;
  const std::optional<Json> root = parse_json(text, &error);
  if (!root) {
    out.problems.push_back(label + ": not valid JSON (" + error + "); no servers read from it");
    return out;
  }
  if (!root->is_object()) {
    out.problems.push_back(label + ": must hold a JSON object with \"mcpServers\"; no servers read from it");
    return out;
  }
  const auto servers = root->find("mcpServers");
  // An object without "mcpServers" is a valid file with no servers, so nothing is reported.
  if (servers == root->end()) return out;
  if (!servers->is_object()) {
    out.problems.push_back(label + ": \"mcpServers\" must be an object, not " + type_name(*servers));
    return out;
  }
  std::set<std::string> seen;
  for (const auto& [name, value] : servers->items()) {
    const std::string where = label + ": server \"" + shown(name) + "\": ";
    // Counts accepted entries only; rejected ones use up no room. The test runs before the next
    // server is looked at, so exactly 64 valid servers bring no report, and anything after them
    // brings a single one.
    if (out.entries.size() >= MAX_MCP_ENTRIES) {
      out.problems.push_back(label + ": more than " + std::to_string(MAX_MCP_ENTRIES) +
                             " servers; the rest are left out");
      break;
    }
    // Characters, not bytes: 64 accented letters are still allowed.
    if (name.empty() || char_count(name) > 64) {
      out.problems.push_back(where + "a name must have 1 to 64 characters");
      continue;
    }
    if (name == "local") {
      out.problems.push_back(where + "the name is the built-in server's; choose another");
      continue;
    }
    if (!seen.insert(name).second) {
      out.problems.push_back(where + "named twice; the first is used");
      continue;
    }
    // Fresh for each server, so nothing from a rejected one can leak into the next.
    UserServerEntry entry;
    if (auto why = read_entry(name, value, entry)) {
      out.problems.push_back(where + *why);
      continue;
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

UserServersFile load_user_servers(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links: a link whose target is gone counts as present and goes
  // on to the read, instead of passing for a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path_from_text(path), ec))) return {};
  FileBytes file = read_file_bounded(path_from_text(path), MAX_MCP_FILE_BYTES);
  UserServersFile out;
  if (file.special) out.problems.push_back(path + ": not a regular file; no servers read from it");
  else if (file.too_large)
    out.problems.push_back(path + ": larger than " + std::to_string(MAX_MCP_FILE_BYTES >> 10) +
                           " KB; no servers read from it");
  else if (file.error) out.problems.push_back(path + ": cannot be read (" + file.error.message() + ")");
  else return parse_user_servers(file.bytes, path);
  return out;
}

std::optional<std::string> create_user_servers_file(const std::string& path) {
  // Folder creation signals failure by throwing; it is turned into a returned reason here, as for
  // the failures below.
  try {
    make_private_dirs(path_from_text(path).parent_path());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  static const char body[] = "{\n  \"mcpServers\": {}\n}\n";
#ifdef _WIN32
  if (std::filesystem::exists(path_from_text(path), ec_unused())) return std::nullopt;
  std::ofstream out(path_from_text(path), std::ios::binary);
  out << body;
  if (!out) return std::string("cannot write ") + path;
  return std::nullopt;
#else
  // O_EXCL: a file that appeared meanwhile is the user's, and stays as it is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file already there counts as success: an empty result means that the file exists, not that
    // this call made it.
    if (errno == EEXIST) return std::nullopt;
    return std::string(std::strerror(errno));
  }
  // sizeof counts the closing zero of the literal, which must not reach the file: 24 bytes in
  // memory, 23 written. A short write counts as a failure.
  const bool ok = ::write(fd, body, sizeof body - 1) == static_cast<ssize_t>(sizeof body - 1);
  ::close(fd);
  if (!ok) return std::string("cannot write ") + path;
  return std::nullopt;
#endif
}

}  // namespace korvex
