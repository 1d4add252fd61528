#include "config/local_settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diagnostics.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/json_text.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {
namespace {

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A settings document is a few kilobytes; a far larger file is not one.
constexpr std::size_t MAX_SETTINGS_BYTES = 4 << 20;

// What loading found. A file that exists and is not taken is "passed over": `why` names the
// reason in the name it is kept under before a save replaces it.
struct Loaded {
  std::optional<Json> value;
  std::string why;  // "unreadable" or "version-<n>"; empty when nothing was passed over
  int migrated_from = 0;
};

// Upgrades one version to the next; the ladder runs from the file's version up to VERSION.
using Migration = void (*)(Json&);

// Version 1 had the members of today's format. What is readable is read by the usual
// readers, and members they do not know survive as in any version-2 file.
void migrate_1_to_2(Json& doc) { doc["version"] = 2; }

constexpr Migration MIGRATIONS[] = {nullptr, migrate_1_to_2};  // index: the version it upgrades
static_assert(std::size(MIGRATIONS) == LocalSettings::VERSION);

Loaded load_file(const std::string& path) {
  Loaded out;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path_from_text(path), ec);
  if (ec || !std::filesystem::exists(status)) return out;  // nothing there: nothing to keep
  out.why = "unreadable";
  // Only a regular file is read: a FIFO or a device in its place must not hold up the start.
  OpenedFile in = open_regular_file(path_from_text(path), "rb");
  if (!in.file) return out;
  std::string bytes;
  char chunk[8192];
  bool ok = true;
  while (true) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, in.file);
    bytes.append(chunk, n);
    if (bytes.size() > MAX_SETTINGS_BYTES) {
      ok = false;
      break;
    }
    if (n < sizeof chunk) {
      ok = !std::ferror(in.file);
      break;
    }
  }
  std::fclose(in.file);
  if (!ok) return out;
  if (!valid_utf8(bytes)) return out;
  std::optional<Json> parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return out;
  Json value = std::move(*parsed);
  const auto version = value.find("version");
  if (version == value.end() || !version->is_number()) return out;
  const double number = version->get<double>();
  if (!(std::floor(number) == number && std::fabs(number) < 1e9)) return out;
  const long long n = static_cast<long long>(number);
  if (n != LocalSettings::VERSION) {
    if (n < 1 || n > LocalSettings::VERSION) {
      out.why = "version-" + std::to_string(n);
      return out;
    }
    for (long long v = n; v < LocalSettings::VERSION; ++v) MIGRATIONS[v](value);
    out.migrated_from = static_cast<int>(n);
  }
  out.why.clear();
  out.value = std::move(value);
  return out;
}

// "20261216T014417.123456Z": sorts by time and needs no characters that file names dislike.
std::string compact_time() {
  std::string iso = LocalSettings::now_iso();
  iso.resize(iso.size() - 6);  // "+00:00"
  std::string out;
  for (const char c : iso)
    if (c != '-' && c != ':') out += c;
  return out + "Z";
}

// Keeps the file at `path` beside it under `path.<why>-<time>`, byte for byte: a second name
// for the same file where the file system allows it, a copy otherwise. Gives the name used.
std::string keep_aside(const std::string& path, const std::string& why) {
  const std::string base = path + "." + why + "-" + compact_time();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string kept = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (::link(path.c_str(), kept.c_str()) == 0) return kept;
    const int err = errno;
    if (err == EEXIST) continue;
    if (err == ENOENT) return {};  // gone since it was read: nothing left to lose
    std::error_code ec;
    if (std::filesystem::exists(path_from_text(kept), ec)) continue;
    // No second names here (or none for this file): copy it. Anything but a regular file has
    // no contents to keep.
    OpenedFile in = open_regular_file(path_from_text(path), "rb");
    if (!in.file) {
      if (in.special) return {};
      throw std::system_error(in.error, "cannot read " + path);
    }
    std::string bytes;
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, in.file)) > 0) bytes.append(chunk, n);
    const bool failed = std::ferror(in.file);
    std::fclose(in.file);
    if (failed) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + path);
    write_file_atomically(path_from_text(kept), bytes);
    return kept;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "no free name beside " + path);
}

// Holds the lock beside the settings file while a save reads the file and writes it again, so
// that two writers (two running copies of the program, or two stores) never both start from
// the same document and the later one drops what the earlier one wrote. The lock is the
// kernel's on an open file: a writer that dies releases it with its last descriptor. A lock
// file that cannot be had (a read-only folder) or a holder that does not let go within a
// few seconds does not stop the save: the user's change counts for more than the race.
class SaveLock {
 public:
  explicit SaveLock(const std::string& settings_path) {
#ifndef _WIN32
    const auto slash = settings_path.find_last_of('/');
    const std::string lock_path = slash == std::string::npos
                                      ? "." + settings_path + ".lock"
                                      : settings_path.substr(0, slash + 1) + "." + settings_path.substr(slash + 1) + ".lock";
    _fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (_fd < 0) return;
    struct stat st {};
    if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(_fd);
      _fd = -1;
      return;
    }
    // A save holds it for a read and a write of a few kilobytes; one that holds it for seconds
    // has stopped (a stopped process keeps its lock).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
        write_diagnostic("[SETTINGS WARNING] " + lock_path + " is held by another writer; saving without it\n");
        return;
      }
      ::usleep(1000);
    }
#else
    (void)settings_path;
#endif
  }
  ~SaveLock() {
#ifndef _WIN32
    if (_fd >= 0) ::close(_fd);  // closing the last descriptor releases the lock
#endif
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  int _fd = -1;
};

std::vector<Json> texts_of(const Json* list) {
  std::vector<Json> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list)
    if (item.is_string()) out.push_back(item);
  return out;
}

bool holds(const std::vector<Json>& list, const Json& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void lay_over(const Json& base, const Json& mine, Json& target, bool top);

// The rule lists are merged rule by rule: the rules this store added join the file's list at
// its end, the ones it removed leave it, and every other rule (another writer's) stays where it
// is. A rule this store put in one list leaves the other, as it did in memory.
void lay_over_permissions(const Json& base, const Json& mine, Json& target) {
  static const char* const LISTS[] = {"allow_rules", "deny_rules"};
  std::vector<Json> added[2], removed[2];
  for (int i = 0; i < 2; ++i) {
    const std::vector<Json> before = texts_of(member(base, LISTS[i]));
    const std::vector<Json> after = texts_of(member(mine, LISTS[i]));
    for (const Json& rule : after)
      if (!holds(before, rule)) added[i].push_back(rule);
    for (const Json& rule : before)
      if (!holds(after, rule)) removed[i].push_back(rule);
  }
  for (int i = 0; i < 2; ++i) {
    const Json* current = member(target, LISTS[i]);
    const bool touched = !added[i].empty() || !removed[i].empty() || !added[1 - i].empty();
    if (!touched) continue;
    Json merged = Json::array();
    if (current && current->is_array()) {
      for (const auto& item : *current)
        if (!holds(removed[i], item) && !holds(added[1 - i], item)) merged.push_back(item);
    }
    for (const Json& rule : added[i])
      if (std::find(merged.begin(), merged.end(), rule) == merged.end()) merged.push_back(rule);
    if (current && !current->is_array() && added[i].empty()) continue;  // nothing of ours to put there
    target[LISTS[i]] = std::move(merged);
  }
  // Everything else in the object ("enabled", members of other builds) as any other member.
  // A permissions object this store created from the defaults changes only what it set.
  Json base_rest = base.is_object() ? base : Json::object();
  Json mine_rest = mine;
  for (const char* list : LISTS) {
    base_rest.erase(list);
    mine_rest.erase(list);
  }
  if (!base_rest.contains("enabled") && mine_rest.value("enabled", Json()) == Json(true)) mine_rest.erase("enabled");
  lay_over(base_rest, mine_rest, target, false);
}

// Lays over `target` (the file as it stands) what differs between `base` (the document as
// this store last read or wrote it) and `mine` (the store now): members this store set,
// changed or removed, looked into member by member where both sides are objects.
void lay_over(const Json& base, const Json& mine, Json& target, bool top) {
  const Json empty = Json::object();
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    const std::string& key = it.key();
    if (top && (key == "version" || key == "last_modified")) continue;
    const Json* before = member(base, key.c_str());
    if (before && *before == *it) continue;
    if (it->is_object()) {
      const Json& base_value = before && before->is_object() ? *before : empty;
      const auto current = target.find(key);
      if (current != target.end() && current->is_object()) {
        if (top && key == "permissions") lay_over_permissions(base_value, *it, *current);
        else lay_over(base_value, *it, *current, false);
        continue;
      }
    }
    target[key] = *it;
  }
  if (!base.is_object()) return;
  for (auto it = base.begin(); it != base.end(); ++it) {
    if (top && (it.key() == "version" || it.key() == "last_modified")) continue;
    if (!mine.contains(it.key())) target.erase(it.key());
  }
}

// Rounds as decimal text does (the value shown to the user), not by scaling the binary value.
double round2(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

}  // namespace

Json LocalSettings::defaults() {
  Json d = Json::object();
  d["version"] = VERSION;
  d["last_modified"] = now_iso();
  d["theme"] = "light";
  d["language"] = "en";
  d["gui_scale"] = settings::GUI_SCALE_DEFAULT;
  d["permissions"] = Json{{"enabled", true}, {"allow_rules", Json::array()}, {"deny_rules", Json::array()}};
  return d;
}

std::string LocalSettings::now_iso() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", frac);
    out += buf;
  }
  return out + "+00:00";
}

LocalSettings::LocalSettings(std::optional<std::string> path)
    : _path(path ? *path : settings::KORVEX_CONFIG() + "/settings.json") {
  // Whatever was not taken as it stands is dealt with by the first save, which reads the file
  // again anyway.
  _seen = _stamp_of(_path);
  Loaded loaded = load_file(_path);
  _data = loaded.value ? std::move(*loaded.value) : defaults();
  _base = _data;
}

LocalSettings::Stamp LocalSettings::_stamp_of(const std::string& path) {
  Stamp stamp;
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<unsigned long long>(st.st_dev);
  stamp.inode = static_cast<unsigned long long>(st.st_ino);
  stamp.size = static_cast<unsigned long long>(st.st_size);
  stamp.modified_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
#else
  (void)path;
#endif
  return stamp;
}

void LocalSettings::_catch_up() const {
  const Stamp now = _stamp_of(_path);
  if (now == _seen) return;
  _seen = now;
  // Only a current file another writer saved is taken in; anything else waits for the next
  // save, which deals with it.
  Loaded loaded = load_file(_path);
  if (!loaded.value || loaded.migrated_from) return;
  Json merged = *loaded.value;
  lay_over(_base, _data, merged, true);
  _data = std::move(merged);
  _base = std::move(*loaded.value);
}

std::string LocalSettings::_text_member(const char* key, const char* fallback) const {
  const auto it = _data.find(key);
  if (it == _data.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::string LocalSettings::theme() const { return _text_member("theme", "light"); }
std::string LocalSettings::language() const { return _text_member("language", "en"); }
std::string LocalSettings::last_modified() const { return _text_member("last_modified", ""); }

double LocalSettings::gui_scale() const {
  const auto it = _data.find("gui_scale");
  if (it == _data.end() || !it->is_number()) return settings::GUI_SCALE_DEFAULT;
  return it->get<double>();
}

bool LocalSettings::permissions_enabled() const {
  _catch_up();
  const auto p = _data.find("permissions");
  if (p == _data.end() || !p->is_object()) return true;
  const auto e = p->find("enabled");
  if (e == p->end() || !e->is_boolean()) return true;
  return e->get<bool>();
}

std::vector<std::string> LocalSettings::_rules(const char* list) const {
  _catch_up();
  std::vector<std::string> out;
  const auto p = _data.find("permissions");
  if (p == _data.end() || !p->is_object()) return out;
  const auto l = p->find(list);
  if (l == p->end() || !l->is_array()) return out;
  for (const auto& item : *l)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::vector<std::string> LocalSettings::allow_rules() const { return _rules("allow_rules"); }
std::vector<std::string> LocalSettings::deny_rules() const { return _rules("deny_rules"); }

void LocalSettings::set_theme(const std::string& name) {
  const auto it = _data.find("theme");
  if (it != _data.end() && it->is_string() && it->get<std::string>() == name) return;
  _data["theme"] = name;
  save();
}

void LocalSettings::set_language(const std::string& code) {
  const auto it = _data.find("language");
  if (it != _data.end() && it->is_string() && it->get<std::string>() == code) return;
  _data["language"] = code;
  save();
}

void LocalSettings::set_gui_scale(double scale) {
  // NaN or infinity would make the file unreadable JSON and lose every other setting with it.
  if (!std::isfinite(scale)) return;
  const double rounded = round2(scale);
  const auto it = _data.find("gui_scale");
  if (it != _data.end() && it->is_number() && it->get<double>() == rounded) return;
  _data["gui_scale"] = rounded;
  save();
}

Json& LocalSettings::_permissions() {
  auto it = _data.find("permissions");
  if (it == _data.end() || !it->is_object()) {
    _data["permissions"] = Json{{"enabled", true}, {"allow_rules", Json::array()}, {"deny_rules", Json::array()}};
  }
  return _data["permissions"];
}

std::optional<bool> LocalSettings::stream_replies() const {
  const auto it = _data.find("stream_replies");
  if (it == _data.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool LocalSettings::shows_answers_as_written() const {
  return stream_replies().value_or(settings::get_build_config().stream_replies);
}

void LocalSettings::set_stream_replies(bool enabled) {
  const auto it = _data.find("stream_replies");
  if (it != _data.end() && it->is_boolean() && it->get<bool>() == enabled) return;
  _data["stream_replies"] = enabled;
  save();
}

bool LocalSettings::confine_commands() const {
  const auto it = _data.find("confine_commands");
  return it == _data.end() || !it->is_boolean() || it->get<bool>();
}

void LocalSettings::set_confine_commands(bool enabled) {
  if (confine_commands() == enabled && _data.contains("confine_commands")) return;
  _data["confine_commands"] = enabled;
  save();
}

bool LocalSettings::commands_use_network() const {
  const auto it = _data.find("commands_use_network");
  return it == _data.end() || !it->is_boolean() || it->get<bool>();
}

void LocalSettings::set_commands_use_network(bool enabled) {
  if (commands_use_network() == enabled && _data.contains("commands_use_network")) return;
  _data["commands_use_network"] = enabled;
  save();
}

void LocalSettings::set_permissions_enabled(bool enabled) {
  Json& p = _permissions();
  const auto e = p.find("enabled");
  if (e != p.end() && e->is_boolean() && e->get<bool>() == enabled) return;
  p["enabled"] = enabled;
  save();
}

void LocalSettings::_add_rule(const char* list, const char* other, const std::string& rule) {
  Json& p = _permissions();
  if (!p.contains(list) || !p[list].is_array()) p[list] = Json::array();
  Json& mine = p[list];
  if (std::find(mine.begin(), mine.end(), Json(rule)) == mine.end()) mine.push_back(rule);
  const auto o = p.find(other);
  if (o != p.end() && o->is_array()) {
    Json kept = Json::array();
    for (const auto& item : *o)
      if (item != Json(rule)) kept.push_back(item);
    *o = std::move(kept);
  }
  save();
}

void LocalSettings::_remove_rule(const char* list, const std::string& rule) {
  const auto p = _data.find("permissions");
  if (p == _data.end() || !p->is_object()) return;
  const auto l = p->find(list);
  if (l == p->end() || !l->is_array()) return;
  Json kept = Json::array();
  for (const auto& item : *l)
    if (item != Json(rule)) kept.push_back(item);
  if (kept.size() == l->size()) return;
  *l = std::move(kept);
  save();
}

void LocalSettings::add_allow_rule(const std::string& rule) { _add_rule("allow_rules", "deny_rules", rule); }
void LocalSettings::add_deny_rule(const std::string& rule) { _add_rule("deny_rules", "allow_rules", rule); }
void LocalSettings::remove_allow_rule(const std::string& rule) { _remove_rule("allow_rules", rule); }
void LocalSettings::remove_deny_rule(const std::string& rule) { _remove_rule("deny_rules", rule); }

std::optional<bool> LocalSettings::tool_server_enabled(const std::string& name) const {
  const auto servers = _data.find("tool_servers");
  if (servers == _data.end() || !servers->is_object()) return std::nullopt;
  const auto entry = servers->find(name);
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  const auto enabled = entry->find("enabled");
  if (enabled == entry->end() || !enabled->is_boolean()) return std::nullopt;
  return enabled->get<bool>();
}

void LocalSettings::set_tool_server_enabled(const std::string& name, bool enabled) {
  if (tool_server_enabled(name) == enabled) return;
  if (!_data.contains("tool_servers") || !_data["tool_servers"].is_object()) _data["tool_servers"] = Json::object();
  Json& entry = _data["tool_servers"][name];
  if (!entry.is_object()) entry = Json::object();
  entry["enabled"] = enabled;
  save();
}

std::vector<std::string> LocalSettings::tool_server_folders() const {
  std::vector<std::string> out;
  const auto list = _data.find("tool_server_folders");
  if (list == _data.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (out.size() >= MAX_TOOL_SERVER_FOLDERS) break;
    if (item.is_string() && !item.get_ref<const std::string&>().empty() &&
        std::find(out.begin(), out.end(), item.get<std::string>()) == out.end())
      out.push_back(item.get<std::string>());
  }
  return out;
}

void LocalSettings::set_tool_server_folders(const std::vector<std::string>& folders) {
  if (folders == tool_server_folders() && _data.contains("tool_server_folders")) return;
  Json list = Json::array();
  for (const auto& f : folders) {
    if (list.size() >= MAX_TOOL_SERVER_FOLDERS) break;
    if (!f.empty() && std::find(list.begin(), list.end(), Json(f)) == list.end()) list.push_back(f);
  }
  _data["tool_server_folders"] = std::move(list);
  save();
}

bool LocalSettings::save() {
  _data["last_modified"] = now_iso();
  try {
    // The folder and the file hold the user's permission rules: both are private to the user.
    make_private_dirs(path_from_text(parent_dir(_path)));
    const SaveLock lock(_path);
    // The file as it stands now, with what this store changed laid over it: another writer's
    // rules and settings since this store last read the file stay.
    Loaded current = load_file(_path);
    Json merged;
    if (current.value) {
      merged = std::move(*current.value);
      lay_over(_base, _data, merged, true);
    } else {
      merged = _data;
    }
    merged["last_modified"] = _data["last_modified"];
    std::string why = current.why;
    std::string note;
    if (current.migrated_from) {
      why = "version-" + std::to_string(current.migrated_from);
      note = "was upgraded from version " + std::to_string(current.migrated_from);
    } else if (why == "unreadable") {
      note = "could not be read and is replaced by the defaults";
    } else if (!why.empty()) {
      note = "has a format this build does not know (" + why + ") and is replaced by the defaults";
    }
    if (!why.empty()) {
      // The file was not taken as it stood (damaged, another version, or upgraded): it is
      // kept before anything replaces it, or nothing is saved.
      const std::string kept = keep_aside(_path, why);
      if (!kept.empty()) {
        const std::string line = "[SETTINGS WARNING] " + _path + " " + note + "; the original is kept as " + kept + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
      }
    }
    write_file_atomically(path_from_text(_path), to_json_indented(merged, 2));
    _seen = _stamp_of(_path);
    _data = merged;
    _base = std::move(merged);
    return true;
  } catch (const std::exception& e) {
    write_diagnostic(std::string("[SETTINGS WARNING] Failed to save settings: ") + e.what() + "\n");
    return false;
  }
}

}  // namespace korvex
