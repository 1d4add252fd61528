// The per-user settings file: format, defaults, no-op setters, rule lists, failed saves, and
// a saving process killed at random moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "common/json_text.h"
#include "config/local_settings.h"
#include "support/kill_loop.h"
#include "support/test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using korvex::Json;
using korvex::LocalSettings;
using korvex::test::read_file;
using korvex::test::write_file;

namespace {

// Reads the counter out of a theme name: "theme-17" gives 17. Any other name, such as the default
// "light", gives 0, so counting can start from a store without a numbered theme.
int theme_number(const std::string& theme) {
  return theme.rfind("theme-", 0) == 0 ? std::atoi(theme.c_str() + 6) : 0;
}

// The body of the child process in the kill test. It continues from the number found in the file,
// so numbers keep growing from one child to the next, and each save uses a new number because
// setting an equal theme would not write anything. It never returns and ends only when the process
// is killed.
[[noreturn]] void save_loop(const std::string& path, int reply_fd) {
  LocalSettings store{path};
  int n = theme_number(store.theme());
  store.set_theme("theme-" + std::to_string(++n));
  // Announced only after the first save has returned. The parent relies on this order when it
  // demands a higher number after every kill.
  korvex::test::announce_writer(reply_fd);
  for (;;) store.set_theme("theme-" + std::to_string(++n));
}

// The variable exists for the call in its initialiser, which runs while this file's globals are
// set up. The name must be the same as the one given to KillLoop in the kill test.
[[maybe_unused]] const bool save_loop_server = korvex::test::serve_kill_loop("settings-save", save_loop);

// One of two writers on one file, as two running copies of the program are: every round
// records a deny rule of its own and changes the theme, forever (until it is killed).
[[noreturn]] void rule_loop(const std::string& path, int reply_fd) {
  LocalSettings store{path};
  const std::string me = "local_pc shell writer-" + std::to_string(::getpid()) + " ";
  int n = 0;
  store.add_deny_rule(me + std::to_string(++n));
  korvex::test::announce_writer(reply_fd);
  for (;;) {
    store.set_theme("theme-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    store.add_deny_rule(me + std::to_string(++n));
  }
}

[[maybe_unused]] const bool rule_loop_server = korvex::test::serve_kill_loop("settings-rules", rule_loop);

// Each test gets a fresh fixture and so its own temporary folder, with no settings file in it
// until the test or a save creates one. The folder is removed with the fixture.
class SettingsStore : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  std::string file() const { return tmp.filePath("settings.json").toStdString(); }
  bool exists() const { return fs::exists(file()); }
  // Parses the file itself instead of asking a store, so a check sees what was saved and not what
  // is held in memory.
  Json on_disk() const { return Json::parse(read_file(file())); }
  static Json on_disk_at(const std::string& path) { return Json::parse(read_file(path)); }
  // Lists files with the prefix of the temporary files used for saving; an empty result means that
  // a save, successful or not, cleaned up after itself. The folder must exist, or the iterator
  // throws.
  std::vector<std::string> temp_leftovers(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".settings_", 0) == 0) out.push_back(e.path().string());
    return out;
  }
};

// Returns the member names in the object's own order, so comparing the result with a list checks
// the order of the members as well as their names.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(SettingsStore, NewStoreHasDefaultsAndWritesNothing) {
  LocalSettings s(file());
  EXPECT_EQ(s.theme(), "light");
  EXPECT_EQ(s.language(), "en");
  EXPECT_EQ(s.gui_scale(), 1.0);
  EXPECT_TRUE(s.permissions_enabled());
  EXPECT_TRUE(s.allow_rules().empty());
  EXPECT_TRUE(s.deny_rules().empty());
  // A new store has a time stamp even though nothing has been saved. A loaded file without one
  // gives an empty string instead, as a later test shows.
  EXPECT_FALSE(s.last_modified().empty());
  EXPECT_FALSE(exists());
  const Json d = s.to_dict();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"version", "last_modified", "theme", "language", "gui_scale", "permissions"}));
  EXPECT_EQ(keys(d["permissions"]), (std::vector<std::string>{"enabled", "allow_rules", "deny_rules"}));
}

TEST_F(SettingsStore, FirstSaveWritesTheDocumentIndentedWithRawTextPrivately) {
  // A missing folder is created, readable by the user only; so is the file.
  const std::string dir = tmp.filePath("home/.korvex").toStdString();
  const std::string path = dir + "/settings.json";
  LocalSettings s(path);
  s.add_allow_rule("local_pc read ~/Документы *");

  const std::string text = read_file(path);
  const Json doc = Json::parse(text);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"version", "last_modified", "theme", "language", "gui_scale", "permissions"}));
  // Formatting the parsed document again must give the same bytes, so the file has a two-space
  // indent and nothing before or after the document.
  EXPECT_EQ(text, korvex::to_json_indented(doc, 2));
  EXPECT_NE(text.find("\n  \"version\": 2,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"gui_scale\": 1.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n      \"local_pc read ~/Документы *\"\n"), std::string::npos) << text;
  EXPECT_EQ(doc["permissions"]["allow_rules"], Json::array({"local_pc read ~/Документы *"}));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permission bits: 0700 for the folder and 0600
  // for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temp_leftovers(dir).empty());
}

TEST(SettingsTime, LastModifiedIsUtcIsoWithMicroseconds) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00)");
  for (int i = 0; i < 50; ++i) {
    const std::string t = LocalSettings::now_iso();
    ASSERT_TRUE(std::regex_match(t, form)) << t;
    // Without a fraction the text has 25 characters, 19 for date and time and 6 for "+00:00".
    // Anything longer has its fraction at position 19, a dot and six digits.
    if (t.size() > 25) EXPECT_NE(t.substr(19, 7), ".000000") << "a zero fraction is left out";
  }
  // Close to now: same date and hour as the C library's UTC clock (allowing an hour boundary).
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H", &tm);
  const std::string t = LocalSettings::now_iso();
  // The C clock is read before the store's, so the hour can differ only if it turned in between,
  // which is why minute 59 is let through.
  EXPECT_TRUE(t.rfind(buf, 0) == 0 || tm.tm_min == 59) << t << " vs " << buf;
}

// A file is refused as a whole: even where "theme": "dark" could be read, as in the version 3
// case, the store starts from defaults and takes no single member.
TEST_F(SettingsStore, FilesThatArePassedOverGiveDefaultsAndStayUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"version 3", R"({"version": 3, "theme": "dark", "language": "ru"})"},
      {"version as text", R"({"version": "2", "theme": "dark"})"},
      {"no version", R"({"theme": "dark"})"},
      {"not JSON", "{\"version\": 2, \"theme\": \"dark\""},
      {"not an object", R"([{"version": 2, "theme": "dark"}])"},
      {"invalid UTF-8", "{\"version\": 2, \"theme\": \"d\xff\xfe\"}"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.bytes);
    LocalSettings s(file());
    EXPECT_EQ(s.theme(), "light");
    EXPECT_EQ(s.language(), "en");
    EXPECT_EQ(read_file(file()), c.bytes);
  }
}

TEST_F(SettingsStore, FifoOrFolderInPlaceOfTheFileGivesDefaultsAtOnce) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // no writer: opening it for reading would block
  EXPECT_EQ(LocalSettings(file()).theme(), "light");
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(LocalSettings(file()).language(), "en");
}

// The files kept beside the settings file, by name.
std::vector<std::string> kept_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The dot at the end of the prefix leaves out settings.json itself, so only the copies are
    // listed.
    if (name.rfind("settings.json.", 0) == 0) out.push_back(name);
  }
  // Directory order is unspecified, so the names are sorted to give a stable result.
  std::sort(out.begin(), out.end());
  return out;
}

// A file the store does not take as it stands is never lost: the first save keeps it beside
// the new one, byte for byte, under a name that says why, and says so on standard error.
TEST_F(SettingsStore, FileNotTakenAsItStandsIsKeptBeforeTheFirstSave) {
  // A fragment without outer braces, so that each case can close the document properly or leave it
  // broken. The values differ from the defaults, which shows whether the store took them.
  const std::string rules = R"("permissions": {"enabled": false, "allow_rules": ["local_pc read /x/notes.txt"], "deny_rules": ["local_pc shell rm *"]})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string why;  // the kept name's reason
    bool read;        // whether the store takes its settings (upgraded) or starts from defaults
  };
  // Only version 1 is read and upgraded, also when it is written as 1.0; other version numbers
  // give defaults but appear in the kept name. The far too large case is valid JSON of version 2
  // with 5 MiB of padding, so its size alone makes it unreadable to the store.
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\": 2, \"theme\": \"dark\", " + rules, "unreadable", false},
      {"invalid UTF-8", "{\"version\": 2, \"theme\": \"d\xff\", " + rules + "}", "unreadable", false},
      {"not an object", "[{\"version\": 2, " + rules + "}]", "unreadable", false},
      {"version as text", "{\"version\": \"2\", " + rules + "}", "unreadable", false},
      {"no version", "{" + rules + "}", "unreadable", false},
      {"empty file", "", "unreadable", false},
      {"far too large", "{\"version\": 2, \"pad\": \"" + std::string(5 << 20, 'p') + "\"}", "unreadable", false},
      {"newer version", "{\"version\": 3, \"theme\": \"dark\", " + rules + "}", "version-3", false},
      {"version 0", "{\"version\": 0, \"theme\": \"dark\", " + rules + "}", "version-0", false},
      {"older version", "{\"version\": 1, \"theme\": \"dark\", \"extra\": 5, " + rules + "}", "version-1", true},
      {"older version written as 1.0", "{\"version\": 1.0, \"theme\": \"dark\", " + rules + "}", "version-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::string path = dir.filePath("settings.json").toStdString();
    write_file(path, c.bytes);
    LocalSettings s(path);
    EXPECT_EQ(read_file(path), c.bytes) << "loading writes nothing";
    EXPECT_EQ(s.theme(), c.read ? "dark" : "light");
    EXPECT_EQ(s.deny_rules(), c.read ? std::vector<std::string>{"local_pc shell rm *"} : std::vector<std::string>{});

    ::testing::internal::CaptureStderr();
    // The first save after loading: it has to put the original aside before the new file takes its
    // place. Standard error is captured around this call alone.
    s.add_allow_rule("web_search search *");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto kept = kept_files(dir.path().toStdString());
    // Must stop the case on failure, since kept[0] is used below.
    ASSERT_EQ(kept.size(), 1u);
    const std::regex name_shape("settings\\.json\\." + c.why + "-\\d{8}T\\d{6}(\\.\\d{6})?Z");
    EXPECT_TRUE(std::regex_match(kept[0], name_shape)) << kept[0];
    EXPECT_TRUE(read_file(dir.filePath(QString::fromStdString(kept[0])).toStdString()) == c.bytes)
        << "the kept copy is the original, byte for byte";
    // One newline means exactly one warning line, and it must name the kept file so that the user
    // can find it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("[SETTINGS WARNING] ", 0), 0u) << err;
    EXPECT_NE(err.find(kept[0]), std::string::npos) << err;

    const Json doc = on_disk_at(path);
    EXPECT_EQ(doc["version"], 2);
    if (c.read) {
      EXPECT_EQ(doc["theme"], "dark");
      EXPECT_EQ(doc["permissions"]["enabled"], false);
      // After an upgrade the new rule follows the old ones. A refused file contributes nothing, so
      // in the other branch its rules live on only in the kept copy.
      EXPECT_EQ(doc["permissions"]["allow_rules"], Json::array({"local_pc read /x/notes.txt", "web_search search *"}));
      EXPECT_EQ(doc["permissions"]["deny_rules"], Json::array({"local_pc shell rm *"}));
    } else {
      EXPECT_EQ(doc["permissions"]["allow_rules"], Json::array({"web_search search *"}));
    }

    // Kept once: later saves replace only the store's own file.
    ::testing::internal::CaptureStderr();
    s.set_language("ru");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(kept_files(dir.path().toStdString()).size(), 1u);
  }
}

TEST_F(SettingsStore, OlderVersionIsUpgradedKeepingItsMembers) {
  write_file(file(), R"({"version": 1, "theme": "dark", "language": "ru", "extra": 5, "gui_scale": 1.5})");
  LocalSettings s(file());
  EXPECT_EQ(s.theme(), "dark");
  EXPECT_EQ(s.gui_scale(), 1.5);
  ::testing::internal::CaptureStderr();
  s.set_language("en");
  ::testing::internal::GetCapturedStderr();
  const Json doc = on_disk();
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["language"], "en");
  EXPECT_EQ(doc["extra"], 5);
  // Members that were present keep their places, with the version changed where it stands.
  // last_modified was missing, so the save adds it at the end.
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"version", "theme", "language", "extra", "gui_scale", "last_modified"}));
}

TEST_F(SettingsStore, ExistingFileIsKeptAsItIsUnknownMembersIncluded) {
  write_file(file(), R"({"future": {"x": [1, 2]}, "version": 2, "permissions": {"deny_rules": ["a"], "note": "n"}, "gui_scale": 1.5})");
  LocalSettings s(file());
  EXPECT_EQ(s.theme(), "light");
  EXPECT_EQ(s.gui_scale(), 1.5);
  EXPECT_TRUE(s.permissions_enabled());
  EXPECT_EQ(s.deny_rules(), std::vector<std::string>{"a"});
  // The file has no stamp and loading does not make one up; it appears with the first save.
  EXPECT_EQ(s.last_modified(), "");

  s.set_gui_scale(2.0);
  Json doc = on_disk();
  EXPECT_FALSE(doc.contains("theme")) << "a missing member stays missing until it is set";
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"future", "version", "permissions", "gui_scale", "last_modified"}));
  EXPECT_EQ(doc["future"], Json::parse(R"({"x": [1, 2]})"));
  // Saving another setting does not fill in the missing "enabled" and "allow_rules", although the
  // getters answer with defaults for them.
  EXPECT_EQ(doc["permissions"], Json::parse(R"({"deny_rules": ["a"], "note": "n"})"));

  s.set_theme("light");  // equal to the default, but the member is missing: stored and saved
  EXPECT_EQ(on_disk()["theme"], "light");
}

// Each setter either saves (the file reappears after being removed) or leaves the disk alone.
TEST_F(SettingsStore, SettersSaveOnlyWhenTheyChangeSomething) {
  struct Step {
    const char* name;
    std::function<void(LocalSettings&)> act;
    bool saves;
  };
  // The steps run in order on one store, so each depends on those before it. Scales are rounded to
  // two decimals before they are compared: 1.234 becomes 1.23, and both 1.2349 and 1.225001 round
  // to 1.23 too, so they save nothing. Adding a rule again does save, while removing a rule from
  // the list that does not hold it changes nothing.
  const std::vector<Step> steps = {
      {"theme changes", [](LocalSettings& s) { s.set_theme("dark"); }, true},
      {"theme equal", [](LocalSettings& s) { s.set_theme("dark"); }, false},
      {"language changes", [](LocalSettings& s) { s.set_language("ru"); }, true},
      {"language equal", [](LocalSettings& s) { s.set_language("ru"); }, false},
      {"scale rounded", [](LocalSettings& s) { s.set_gui_scale(1.234); }, true},
      {"scale rounds to the same", [](LocalSettings& s) { s.set_gui_scale(1.2349); }, false},
      {"scale rounds to the same from below", [](LocalSettings& s) { s.set_gui_scale(1.225001); }, false},
      {"scale not a number", [](LocalSettings& s) { s.set_gui_scale(std::nan("")); }, false},
      {"permissions equal", [](LocalSettings& s) { s.set_permissions_enabled(true); }, false},
      {"permissions change", [](LocalSettings& s) { s.set_permissions_enabled(false); }, true},
      {"add allow", [](LocalSettings& s) { s.add_allow_rule("local_pc read *"); }, true},
      {"add the same allow again", [](LocalSettings& s) { s.add_allow_rule("local_pc read *"); }, true},
      {"remove a missing allow", [](LocalSettings& s) { s.remove_allow_rule("nothing"); }, false},
      {"remove a missing deny", [](LocalSettings& s) { s.remove_deny_rule("local_pc read *"); }, false},
      {"remove allow", [](LocalSettings& s) { s.remove_allow_rule("local_pc read *"); }, true},
  };
  LocalSettings s(file());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Removing a file that does not exist is not an error, so this also works before the first
    // step and after steps that saved nothing.
    fs::remove(file());
    step.act(s);
    EXPECT_EQ(exists(), step.saves);
  }
  // The last step has to be one that saves, or there would be no file to read here. Although the
  // file was deleted before every step, it holds all the changes, because a save writes the whole
  // document from memory.
  const Json doc = on_disk();
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["language"], "ru");
  EXPECT_EQ(doc["gui_scale"], 1.23);
  EXPECT_EQ(doc["permissions"]["enabled"], false);
  EXPECT_EQ(doc["permissions"]["allow_rules"], Json::array());
  EXPECT_EQ(s.gui_scale(), 1.23);
  EXPECT_FALSE(s.permissions_enabled());
}

TEST_F(SettingsStore, RuleListsStayDisjointAndWithoutCopies) {
  LocalSettings s(file());
  s.add_deny_rule("local_pc shell rm *");
  s.add_deny_rule("local_pc delete *");
  // Allowing a denied rule moves it: it leaves the deny list in the same call, so a rule is never
  // in both.
  s.add_allow_rule("local_pc shell rm *");
  EXPECT_EQ(s.allow_rules(), std::vector<std::string>{"local_pc shell rm *"});
  EXPECT_EQ(s.deny_rules(), std::vector<std::string>{"local_pc delete *"});

  // Kept to show that adding the same rule again leaves the list alone but still saves with a new
  // stamp.
  const std::string first = s.last_modified();
  s.add_allow_rule("local_pc shell rm *");
  EXPECT_EQ(s.allow_rules(), std::vector<std::string>{"local_pc shell rm *"});
  // The stamp has microseconds; two saves in the same microsecond are not expected here.
  EXPECT_NE(on_disk()["last_modified"], first);

  s.add_deny_rule("local_pc shell rm *");
  const Json p = on_disk()["permissions"];
  EXPECT_EQ(p["allow_rules"], Json::array());
  // The rule moved back goes to the end of the list, after the one that stayed, and not to its
  // former place.
  EXPECT_EQ(p["deny_rules"], Json::array({"local_pc delete *", "local_pc shell rm *"}));
}

TEST_F(SettingsStore, RulesCreateAMissingPermissionsObject) {
  write_file(file(), R"({"version": 2, "theme": "dark"})");
  LocalSettings s(file());
  // One added rule creates the full permissions object, with "enabled" true and an empty allow
  // list, and leaves the other members as they were.
  s.add_deny_rule("x");
  const Json doc = on_disk();
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["permissions"]["deny_rules"], Json::array({"x"}));
  EXPECT_EQ(doc["permissions"]["allow_rules"], Json::array());
  EXPECT_EQ(doc["permissions"]["enabled"], true);
}

TEST_F(SettingsStore, FailedSaveKeepsTheChangeInMemoryAndWarns) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // gives the settings path
    bool needs_non_root;
  };
  // Three ways to make a save fail: the parent is a plain file, the target name is taken by a
  // folder, or the folder cannot be written to. Each is set up only when its turn comes, after the
  // check for root.
  const std::vector<Case> cases = {
      {"folder is a file",
       [&] {
         write_file(tmp.filePath("plain").toStdString(), "x");
         return tmp.filePath("plain/settings.json").toStdString();
       },
       false},
      {"settings path is a folder",
       [&] {
         fs::create_directories(tmp.filePath("taken/settings.json").toStdString());
         return tmp.filePath("taken/settings.json").toStdString();
       },
       false},
      {"read-only folder",
       [&] {
         const std::string dir = tmp.filePath("ro").toStdString();
         // The folder is created first and loses its write permission afterwards: 0500 lets the
         // owner list and enter it but create nothing inside.
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0500);
         return dir + "/settings.json";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes anywhere
    const std::string path = c.prepare();
    LocalSettings s(path);
    ::testing::internal::CaptureStdout();
    s.set_theme("dark");
    // A failed save is reported on standard output, unlike the notice about a kept file, which
    // goes to standard error.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[SETTINGS WARNING] Failed to save settings: ", 0), 0u) << out;
    EXPECT_EQ(s.theme(), "dark");
    const std::string dir = fs::path(path).parent_path().string();
    // In the first case the parent is a plain file, and listing it would throw.
    if (fs::is_directory(dir)) EXPECT_TRUE(temp_leftovers(dir).empty()) << "the temporary file is removed";
  }
}

TEST_F(SettingsStore, LaterSuccessfulSaveWritesEarlierChanges) {
  const std::string dir = tmp.filePath("later").toStdString();
  // A plain file takes the name of the settings folder, so the first save cannot succeed.
  write_file(dir, "in the way");
  LocalSettings s(dir + "/settings.json");
  ::testing::internal::CaptureStdout();
  s.set_theme("dark");
  ::testing::internal::GetCapturedStdout();
  // With the obstacle gone, the next save creates the folder and writes the whole document,
  // including the theme that could not be saved before.
  fs::remove(dir);
  s.set_language("ru");
  const Json doc = Json::parse(read_file(dir + "/settings.json"));
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["language"], "ru");
}

// A child saves in a loop and is killed with SIGKILL at random moments. After every kill the
// file must be one whole document: the one before the child started or one it wrote.
TEST_F(SettingsStore, KilledWhileSavingLeavesAWholeDocument) {
  // A kill tests the order of writing and renaming, not the flush to the disk: on a memory
  // file system, where flushing costs nothing, 200 kills take a few seconds instead of
  // waiting for the disk journal each time.
  QTemporaryDir shm(QString("/dev/shm/korvex-settings-XXXXXX"));
  // Falls back to the fixture's folder where /dev/shm cannot be used; the test is the same there,
  // only slower.
  const std::string path = shm.isValid() ? shm.filePath("settings.json").toStdString() : file();
  // A large unknown member makes each save long enough for kills to land inside writes.
  const std::string filler(64 * 1024, 'f');
  // The theme starts at number 0, so the first child writes "theme-1" and passes the check against
  // previous, which is also 0.
  Json start = LocalSettings::defaults();
  start["theme"] = "theme-0";
  start["filler"] = filler;
  write_file(path, korvex::to_json_indented(start, 2));

  // The seed is fixed so that the delays are drawn the same way in each run; where a kill lands
  // still depends on the machine.
  std::mt19937 rng(12345);
  // Up to several saves' time (a save takes a few milliseconds in the sanitizer build, more on
  // a busy machine), so that some kills come after the child's first save has been followed
  // by others.
  std::uniform_int_distribution<int> delay_us(0, 20000);
  korvex::test::KillLoop loop("settings-save", path);
  ASSERT_TRUE(loop.valid());

  int previous = 0;
  const int kills = 200;
  for (int round = 0; round < kills; ++round) {
    const pid_t child = loop.start_writer();
    ASSERT_GT(child, 0) << "the child did not complete its first save";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(loop.kill_writer(child));

    const std::string text = read_file(path);
    // Parsing with exceptions turned off marks a torn file as discarded, so the failure can report
    // the round and the size.
    const Json doc = Json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "round " << round << ": torn file of " << text.size() << " bytes";
    // Comparing the exact bytes also catches a file that parses but was not written in the store's
    // format.
    ASSERT_EQ(text, korvex::to_json_indented(doc, 2)) << "round " << round;
    ASSERT_EQ(doc.value("filler", std::string()), filler);
    const int n = theme_number(doc.value("theme", std::string()));
    // At least one save was complete before the kill, so the number must have grown. If the file
    // held theme-17, the child saved theme-18 before announcing itself, and finding 17 again would
    // mean that this save was lost.
    ASSERT_GT(n, previous) << "round " << round << ": the first save of the child was lost";
    previous = n;
    // A new store must also accept what the killed child left behind, not just the JSON parser.
    LocalSettings check(path);
    ASSERT_EQ(check.theme(), "theme-" + std::to_string(n));
  }
  // Each round adds at least 1, so 200 rounds give at least 200. A larger number shows that some
  // child got beyond its first save before it was killed.
  EXPECT_GT(previous, kills);
}

}  // namespace

// The inner block ends the first store before the second one loads, so the later answers can come
// only from the file.
TEST_F(SettingsStore, ToolServerSwitchesAreKeptByNameAndSurviveAReload) {
  {
    LocalSettings s(file());
    // A server that was never set gives no value, which differs from false, so the caller can tell
    // "not decided" from "switched off".
    EXPECT_EQ(s.tool_server_enabled("github"), std::nullopt);
    s.set_tool_server_enabled("github", false);
    s.set_tool_server_enabled("files", true);
  }
  // The servers appear in the order in which they were set, each as an object with its own
  // "enabled" member.
  EXPECT_EQ(on_disk()["tool_servers"].dump(), R"({"github":{"enabled":false},"files":{"enabled":true}})");
  LocalSettings again(file());
  EXPECT_EQ(again.tool_server_enabled("github"), false);
  EXPECT_EQ(again.tool_server_enabled("files"), true);
  EXPECT_EQ(again.tool_server_enabled("other"), std::nullopt);
}

// Two stores on one file, as in two running copies of the program: each save applies only what
// its own store changed to the file as it stands, so neither wipes what the other recorded.
TEST_F(SettingsStore, TwoStoresOnOneFileKeepEachOthersChanges) {
  LocalSettings a(file());
  LocalSettings b(file());
  a.add_deny_rule("local_pc shell rm *");
  b.set_theme("dark");  // b never saw the rule: a plain rewrite from its memory would drop it
  EXPECT_EQ(on_disk()["theme"], "dark");
  EXPECT_EQ(on_disk()["permissions"]["deny_rules"], Json::array({"local_pc shell rm *"}));
  EXPECT_EQ(b.deny_rules(), std::vector<std::string>{"local_pc shell rm *"}) << "the save took in the other's rule";

  b.add_allow_rule("web_search search *");
  a.add_allow_rule("local_pc read /x/notes.txt");
  a.set_language("ru");
  EXPECT_EQ(on_disk()["permissions"]["allow_rules"], Json::array({"web_search search *", "local_pc read /x/notes.txt"}))
      << "both additions, in the order they were made";
  EXPECT_EQ(on_disk()["theme"], "dark") << "a's old theme is not written back";

  // A rule one store removes stays removed when the other, which still holds it, saves.
  a.remove_deny_rule("local_pc shell rm *");
  b.set_gui_scale(1.5);
  EXPECT_EQ(on_disk()["permissions"]["deny_rules"], Json::array());
  // A rule moved to the other list leaves the first in the file too, with the rest kept.
  b.add_deny_rule("web_search search *");
  a.set_permissions_enabled(false);
  a.set_tool_server_enabled("fs", false);
  b.set_tool_server_enabled("github", true);
  const Json doc = on_disk();
  EXPECT_EQ(doc["permissions"]["allow_rules"], Json::array({"local_pc read /x/notes.txt"}));
  EXPECT_EQ(doc["permissions"]["deny_rules"], Json::array({"web_search search *"}));
  EXPECT_EQ(doc["permissions"]["enabled"], false);
  EXPECT_EQ(doc["language"], "ru");
  EXPECT_EQ(doc["gui_scale"], 1.5);
  EXPECT_EQ(doc["tool_servers"].dump(), R"({"fs":{"enabled":false},"github":{"enabled":true}})");
  EXPECT_EQ(LocalSettings(file()).to_dict().dump(), b.to_dict().dump()) << "b holds what it wrote";

  // A member another build wrote since this store read the file survives its save too.
  Json outside = on_disk();
  outside["future"] = Json{{"x", 1}};
  outside["permissions"]["deny_rules"].push_back("local_pc shell curl *");
  write_file(file(), korvex::to_json_indented(outside, 2));
  a.add_allow_rule("local_pc shell ls *");
  EXPECT_EQ(on_disk()["future"], Json({{"x", 1}}));
  EXPECT_EQ(on_disk()["permissions"]["deny_rules"], Json::array({"web_search search *", "local_pc shell curl *"}));
  EXPECT_EQ(on_disk()["permissions"]["allow_rules"], Json::array({"local_pc read /x/notes.txt", "local_pc shell ls *"}));

  // A rule recorded in one applies in the other at once, before that one saves anything, and a
  // change of the other's that did not reach the disk is kept with it.
  ::testing::internal::CaptureStdout();
  const std::string dir = tmp.path().toStdString();
  ::chmod(dir.c_str(), 0500);
  b.add_allow_rule("local_pc shell pwd");  // fails for a non-root user: stays in memory
  ::chmod(dir.c_str(), 0700);
  ::testing::internal::GetCapturedStdout();
  a.add_deny_rule("local_pc shell dd *");
  const std::vector<std::string> denied = b.deny_rules();
  EXPECT_NE(std::find(denied.begin(), denied.end(), "local_pc shell dd *"), denied.end());
  EXPECT_FALSE(b.permissions_enabled());
  const std::vector<std::string> allowed = b.allow_rules();
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), "local_pc shell pwd"), allowed.end());
  b.set_theme("light");
  EXPECT_EQ(on_disk()["permissions"]["allow_rules"],
            Json::array({"local_pc read /x/notes.txt", "local_pc shell ls *", "local_pc shell pwd"}));
}

// Two processes record rules and change the theme as fast as they can, at the same time, and
// are then killed. Every rule either of them saved must be in the file: for each writer the
// rules 1..n with no gap (a save that read the file before the other's write and replaced it
// after would leave one).
TEST_F(SettingsStore, TwoProcessesWritingAtOnceLoseNoRule) {
  korvex::test::KillLoop first("settings-rules", file());
  korvex::test::KillLoop second("settings-rules", file());
  ASSERT_TRUE(first.valid() && second.valid());
  const pid_t a = first.start_writer();
  const pid_t b = second.start_writer();
  // Writers left running would keep their fork servers, and so this test, waiting forever.
  struct Stopper {
    std::vector<pid_t> writers;
    ~Stopper() {
      for (const pid_t w : writers)
        if (w > 0) ::kill(w, SIGKILL);
    }
  } stopper{{a, b}};
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  auto rules_of = [&](const Json& doc, pid_t writer) {
    std::vector<int> out;
    const std::string prefix = "local_pc shell writer-" + std::to_string(writer) + " ";
    const Json list = doc.is_object() && doc.contains("permissions") ? doc["permissions"].value("deny_rules", Json::array()) : Json::array();
    for (const auto& rule : list) {
      const std::string text = rule.get<std::string>();
      if (text.rfind(prefix, 0) == 0) out.push_back(std::atoi(text.c_str() + prefix.size()));
    }
    return out;
  };
  // Both have saved many times while the other was saving too.
  ASSERT_TRUE(korvex::test::wait_until([&] {
    const Json doc = Json::parse(read_file(file()), nullptr, false);
    return !doc.is_discarded() && rules_of(doc, a).size() >= 100 && rules_of(doc, b).size() >= 100;
  }, std::chrono::seconds(60)));
  stopper.writers.clear();
  ASSERT_TRUE(first.kill_writer(a));
  ASSERT_TRUE(second.kill_writer(b));
  const Json doc = on_disk();
  for (const pid_t writer : {a, b}) {
    SCOPED_TRACE(writer);
    const std::vector<int> got = rules_of(doc, writer);
    ASSERT_GE(got.size(), 100u);
    std::vector<int> expected(got.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
    EXPECT_EQ(got, expected) << "each writer's rules, all of them, in the order it added them";
  }
  EXPECT_EQ(doc["theme"].get<std::string>().rfind("theme-", 0), 0u);
}
