#pragma once
// The per-user settings file: theme, language, interface scale and the permission settings.
// Every change is written to disk at once and atomically (a temporary file in the same folder,
// flushed, then renamed over the old one), so a crash at any moment leaves either the previous
// or the new document, never a torn one. Another store (in this process or another running
// copy of the program) may write the same file: a save takes a lock beside the file, reads
// what is there now and applies only what this store changed since it last read or wrote it,
// so a rule or a setting another writer recorded in the meantime is kept.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace korvex {

class LocalSettings {
 public:
  static constexpr int VERSION = 2;

  // `path` defaults to settings.json in the per-user configuration folder. Loading never
  // writes. An older version is upgraded in memory step by step; an unreadable or invalid
  // file, or one of a version with no way up (a newer build's), gives the defaults. Such a
  // file is kept beside the settings file, under a name that says why, before the first save
  // replaces it (and an upgraded one likewise, for an older build to find).
  explicit LocalSettings(std::optional<std::string> path = std::nullopt);

  const std::string& path() const { return _path; }

  // Readers: a missing (or mistyped) member gives its default.
  std::string theme() const;
  std::string language() const;
  double gui_scale() const;
  bool permissions_enabled() const;
  // The user's choice of showing answers as they are written; nothing until one was made (the
  // build configuration's default applies then).
  std::optional<bool> stream_replies() const;
  // Whether answers are shown as they are written: the user's choice, else the build's default.
  bool shows_answers_as_written() const;
  // Whether shell commands and Python runs are confined (absent means on).
  bool confine_commands() const;
  // Whether confined commands may use the network (absent means yes).
  bool commands_use_network() const;
  std::string last_modified() const;  // empty when missing
  // The permission readers first take in what another writer saved since (a rule recorded in
  // another running copy applies here at once), keeping this store's own unsaved changes.
  std::vector<std::string> allow_rules() const;
  std::vector<std::string> deny_rules() const;
  Json to_dict() const { return _data; }

  // Writers: each saves at once unless it changes nothing.
  void set_theme(const std::string& name);
  void set_language(const std::string& code);
  void set_gui_scale(double scale);  // rounded to two decimals first
  void set_permissions_enabled(bool enabled);
  void set_stream_replies(bool enabled);
  void set_confine_commands(bool enabled);
  void set_commands_use_network(bool enabled);
  // A rule is in at most one list and at most once: adding to one list takes it out of the
  // other. Adding always saves, even when the rule was already there.
  void add_allow_rule(const std::string& rule);
  void add_deny_rule(const std::string& rule);
  void remove_allow_rule(const std::string& rule);
  void remove_deny_rule(const std::string& rule);
  // The user's switch for one of their own tool servers (by its name in mcp.json): nothing
  // when it was never flipped. Kept here so that mcp.json, which the user edits by hand, is
  // never rewritten by us.
  std::optional<bool> tool_server_enabled(const std::string& name) const;
  void set_tool_server_enabled(const std::string& name, bool enabled);
  // The folders the user lets tool servers see besides the workspace, in the order added
  // (texts only, at most MAX_TOOL_SERVER_FOLDERS of them).
  static constexpr std::size_t MAX_TOOL_SERVER_FOLDERS = 64;
  std::vector<std::string> tool_server_folders() const;
  void set_tool_server_folders(const std::vector<std::string>& folders);

  // Writes the file now: under the lock, the file as it stands with this store's changes on
  // top (the whole object when the file is missing or cannot be taken). Afterwards the store
  // holds what was written, other writers' changes included. A file-system failure prints the
  // warning line and gives false; the changes are kept in memory either way, so the next
  // successful save writes them. A file that is not taken as it stands (damaged, another
  // version, or upgraded) is kept aside first; when that fails, nothing is written.
  bool save();

  // The current UTC time as stored in "last_modified": 2026-01-02T03:04:05.123456+00:00
  // (the fraction is left out when it is exactly zero).
  static std::string now_iso();
  static Json defaults();

 private:
  Json& _permissions();  // creates the object with its defaults when missing
  void _add_rule(const char* list, const char* other, const std::string& rule);
  void _remove_rule(const char* list, const std::string& rule);
  std::vector<std::string> _rules(const char* list) const;
  std::string _text_member(const char* key, const char* fallback) const;
  void _catch_up() const;

  // What identifies one version of the file on disk: a save replaces it by a new file.
  struct Stamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp _stamp_of(const std::string& path);

  mutable Json _data;
  // The document as this store last read or wrote it: what differs in _data is what this
  // store changed, and only that is laid over the file at the next save.
  mutable Json _base;
  mutable Stamp _seen;  // the file that _base came from
  std::string _path;
};

}  // namespace korvex
