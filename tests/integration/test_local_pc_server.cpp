// The local_pc tool through the real tool-server child: what the desktop side sees on the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>

#include <QHostAddress>
#include <QTcpServer>

#include "common/confinement.h"
#include "common/files.h"
#include "common/text.h"
#include "core/permission_classifier.h"
#include "integration/local_pc_fixture.h"
#include "skills/builtin/local_pc.h"

using namespace korvex;
namespace fs = std::filesystem;
using test::args;
using test::LocalPCServer;

namespace {

// Ended means one of two things here: /proc has no entry for the pid, or the entry shows state Z.
// A stat file that opens but yields an empty line counts as still running, so callers should poll
// rather than ask once.
bool process_gone(const std::string& pid) {
  // An orphan may linger as a zombie where nothing reaps it: ended all the same.
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold spaces or a ')', so the search runs
  // from the right. In "123 (sleep) Z 1" the last ')' is at index 10 and the state letter at index
  // 12, hence close + 2.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Parameters by value or pointer: the task outlives the statement that starts it.
QCoro::Task<void> call_and_mark(MCPRegistry* registry, Json arguments, SkillResult* result, bool* done) {
  *result = co_await registry->call_tool("local_pc", std::move(arguments));
  *done = true;
}

TEST_F(LocalPCServer, ListsTheToolFirstWithItsFullSchema) {
  const Json schemas = registry_->get_all_schemas();
  // An ASSERT rather than an EXPECT, because the next line indexes element 0.
  ASSERT_FALSE(schemas.empty());
  const Json& fn = schemas[0]["function"];
  EXPECT_EQ(fn["name"], "local_pc");
  // A second instance built in the test process gives the expected text, so the comparison shows
  // what the trip through the server did to it.
  const LocalPCSkill skill;
  EXPECT_EQ(fn["description"], skill.description());
  // Member order survives the wire: the model sees the properties as they are declared.
  EXPECT_EQ(fn["parameters"].dump(), skill.parameters().dump());
}

// The steps share one working directory and run in table order. Later rows rely on files that
// earlier ones wrote, moved or deleted, so reordering them or dropping one changes the results
// further down.
TEST_F(LocalPCServer, FileActionsRoundTrip) {
  struct Step {
    Json arguments;
    bool success;
    std::string text;  // output on success, error on failure
    Json metadata;     // members that must be present with these values
  };
  // Relative paths resolve against this directory, while ~ resolves to root_/home; the expected
  // absolute paths below depend on that split.
  const std::string w = work().string();
  // Offsets count lines from 0, and negative ones count from the end. After the append a.txt has
  // four lines, so offset -2 is index 2, "three", and offset 4 is just past the end: a success
  // with no lines. crlf.txt is written as 6 bytes but read back with plain newlines.
  const std::vector<Step> steps = {
      {args({{"action", "write"}, {"path", "~/notes/a.txt"}, {"content", "one\ntwo\nthree\n"}}), true,
       "Written 14 characters to ~/notes/a.txt",
       args({{"bytes_written", 14}, {"file_path", (root_ / "home/notes/a.txt").string()}, {"file_name", "a.txt"},
             {"show_file_card", true}})},
      {args({{"action", "write"}, {"path", "~/notes/a.txt"}, {"content", "four\n"}, {"mode", "append"}}), true,
       "Appended 5 characters to ~/notes/a.txt", Json::object()},
      {args({{"action", "read"}, {"path", "~/notes/a.txt"}, {"offset", -2}, {"limit", 1}}), true, "three\n",
       args({{"total_lines", 4}, {"offset", -2}, {"lines_returned", 1}})},
      {args({{"action", "read"}, {"path", "~/notes/a.txt"}, {"offset", 4}}), true, "",
       args({{"total_lines", 4}, {"offset", 4}})},
      {args({{"action", "write"}, {"path", "crlf.txt"}, {"content", "a\r\nb\r\n"}}), true,
       "Written 6 characters to crlf.txt", Json::object()},
      {args({{"action", "read"}, {"path", "crlf.txt"}}), true, "a\nb\n", args({{"total_lines", 2}})},
      {args({{"action", "write"}, {"path", "empty/.keep"}, {"content", ""}}), true,
       "Written 0 characters to empty/.keep", Json::object()},
      {args({{"action", "delete"}, {"path", "empty/.keep"}}), true, "Deleted file: empty/.keep", Json::object()},
      {args({{"action", "list"}, {"path", "empty"}}), true, "(empty directory)",
       args({{"count", 0}, {"path", w + "/empty"}})},
      {args({{"action", "glob"}, {"pattern", "**/*.txt"}, {"path", "~"}}), true, "notes/a.txt",
       args({{"count", 1}, {"path", (root_ / "home").string()}})},
      {args({{"action", "grep"}, {"pattern", "."}, {"path", "crlf.txt"}}), true, ".:1: a\n.:2: b",
       args({{"match_count", 2}, {"files_searched", 1}, {"pattern", "."}})},
      {args({{"action", "grep"}, {"pattern", "[z-a]"}}), false, "", Json::object()},
      {args({{"action", "move"}, {"path", "crlf.txt"}, {"destination", "moved/here.txt"}}), true,
       "Moved crlf.txt to moved/here.txt", args({{"source", w + "/crlf.txt"}, {"destination", w + "/moved/here.txt"}})},
      {args({{"action", "read"}, {"path", "crlf.txt"}}), false, "File not found: crlf.txt", Json::object()},
      {args({{"action", "read_doc"}, {"path", "x.pdf"}}), false, "", Json::object()},
      {args({{"action", "read "}, {"path", "x"}}), false, "Unknown action: read ", Json::object()},
  };
  for (const auto& s : steps) {
    const SkillResult r = call(s.arguments);
    EXPECT_EQ(r.success, s.success) << s.arguments << " -> " << r.output << r.error.value_or("");
    // An empty text means the wording is not compared. For failures the next check still demands
    // some message.
    if (!s.text.empty()) EXPECT_EQ(s.success ? r.output : r.error.value_or(""), s.text) << s.arguments;
    if (!s.success) EXPECT_FALSE(r.error.value_or("").empty()) << s.arguments;
    // Only the listed members are compared, so the tool may add metadata without breaking a row;
    // an empty object checks nothing.
    for (const auto& [k, v] : s.metadata.items()) EXPECT_EQ(r.metadata[k], v) << s.arguments << " " << k;
  }
}

TEST_F(LocalPCServer, GrepOverTheWire) {
  std::string lines;
  // The three trailing spaces are deliberate: the pattern has to match across them, and the
  // expected last line shows them trimmed from the output.
  for (int i = 1; i <= 100; ++i) lines += "match " + std::to_string(i) + "   \n";
  ASSERT_TRUE(call(args({{"action", "write"}, {"path", "t/hundred.txt"}, {"content", lines}})).success);
  SkillResult r = call(args({{"action", "grep"}, {"pattern", "match \\d+\\s*$"}, {"path", "t"}}));
  ASSERT_TRUE(r.success);
  // Exactly 100 matches sit at the limit. The truncation mark appears as soon as the limit is
  // reached, even though no further match exists.
  EXPECT_EQ(r.metadata["match_count"], 100);
  EXPECT_EQ(r.output.substr(0, 22), "hundred.txt:1: match 1");
  const std::string tail = "\nhundred.txt:100: match 100\n... (truncated, showing first 100 matches)";
  // Guards the unsigned subtraction below, which would wrap around on a shorter output.
  ASSERT_GT(r.output.size(), tail.size());
  EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);

  r = call(args({{"action", "grep"}, {"pattern", "a(b"}, {"path", "t"}}));
  EXPECT_FALSE(r.success);
  // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
  // message comes from the regex library and is left open.
  EXPECT_EQ(r.error.value_or("").rfind("Invalid regex: ", 0), 0u);
  EXPECT_EQ(r.output, "");
}

// A search reads what lies in the folder it names, and no further: that folder is all the
// call's description and the user's rules show. Links to files below it are read; links that
// lead elsewhere (a file or folder beside it, a broken link) are passed over and counted.
TEST_F(LocalPCServer, SearchesDoNotReadThroughLinksOutOfTheirFolder) {
  const fs::path home = root_ / "home";
  const fs::path docs = home / "docs";
  fs::create_directories(docs / "sub");
  fs::create_directories(home / "secret");
  test::write_file((home / "secret" / "key.txt").string(), "TOPSECRET private key\n");
  test::write_file((docs / "notes.txt").string(), "TOPSECRET plan\n");
  test::write_file((docs / "sub" / "real.txt").string(), "TOPSECRET inner\n");
  fs::create_symlink(home / "secret" / "key.txt", docs / "link.txt");      // out of the folder
  fs::create_symlink(docs / "sub" / "real.txt", docs / "inner.txt");       // stays below it
  fs::create_symlink("../../secret/key.txt", docs / "sub" / "relative.txt");  // out, written relative
  fs::create_directory_symlink(home / "secret", docs / "dirlink");         // a folder out of it
  fs::create_symlink(home / "secret" / "gone.txt", docs / "broken.txt");   // out, and broken

  const std::string one = "(skipped 1 link that leads outside the searched folder)";
  struct Case {
    Json arguments;
    std::string output;
    int skipped;
  };
  const std::vector<Case> cases = {
      {args({{"action", "grep"}, {"pattern", "TOPSECRET"}, {"path", "~/docs"}}),
       "inner.txt:1: TOPSECRET inner\nnotes.txt:1: TOPSECRET plan\nsub/real.txt:1: TOPSECRET inner\n"
       "(skipped 2 links that lead outside the searched folder)",
       2},
      // A folder named in the file pattern is reached through its link, and what lies there is
      // still outside.
      {args({{"action", "grep"}, {"pattern", "TOPSECRET"}, {"path", "~/docs"}, {"file_pattern", "dirlink/*.txt"}}),
       "(no matches)\n" + one, 1},
      {args({{"action", "grep"}, {"pattern", "TOPSECRET"}, {"path", "~/docs/sub"}}),
       "real.txt:1: TOPSECRET inner\n" + one, 1},
      // From the home folder the same links lead to files below it, and are read.
      {args({{"action", "grep"}, {"pattern", "private"}, {"path", "~"}, {"file_pattern", "*.txt"}}),
       "docs/link.txt:1: TOPSECRET private key\ndocs/sub/relative.txt:1: TOPSECRET private key\n"
       "secret/key.txt:1: TOPSECRET private key",
       0},
      {args({{"action", "glob"}, {"pattern", "**/*.txt"}, {"path", "~/docs"}}),
       "inner.txt\nnotes.txt\nsub/real.txt\n(skipped 3 links that lead outside the searched folder)", 3},
      {args({{"action", "glob"}, {"pattern", "dirlink/*"}, {"path", "~/docs"}}), "(no matches)\n" + one, 1},
      {args({{"action", "glob"}, {"pattern", "*link*"}, {"path", "~/docs"}}),
       "(no matches)\n(skipped 2 links that lead outside the searched folder)", 2},
  };
  for (const Case& c : cases) {
    const SkillResult r = call(c.arguments);
    ASSERT_TRUE(r.success) << c.arguments << r.error.value_or("");
    EXPECT_EQ(r.output, c.output) << c.arguments;
    if (c.skipped) EXPECT_EQ(r.metadata.value("links_skipped", 0), c.skipped) << c.arguments;
    else EXPECT_FALSE(r.metadata.contains("links_skipped")) << c.arguments;
  }

  // A file named itself is what the call's path resolves to: the description of the call
  // names the link's target, and that is what is searched.
  const Json single = args({{"action", "grep"}, {"pattern", "TOPSECRET"}, {"path", "~/docs/link.txt"}});
  EXPECT_NE(build_action_description("local_pc", single).find((home / "secret" / "key.txt").string()),
            std::string::npos);
  const SkillResult r = call(single);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, ".:1: TOPSECRET private key");
}

// The tool server's peak resident memory in kB, from the shell's parent.
long long server_peak_kb(MCPRegistry& registry) {
  // The shell's $PPID names the server only while the server starts the shell directly. A wrapper
  // process in between would be measured instead.
  const SkillResult r = test::run(registry.call_tool("local_pc", args({{"action", "shell"}, {"command", "echo $PPID"}})));
  std::ifstream status("/proc/" + trim(r.output) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is a high-water mark, so it covers every call the server has handled so far. stoll
    // skips the padding after the six-character label and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  // Reached if the status file cannot be opened or lacks the line; the caller asserts a positive
  // value, so this cannot pass as a small peak.
  return -1;
}

TEST_F(LocalPCServer, HugeFilesAreStreamedLineByLine) {
  // 400 MB on paper, a few bytes on disk: a short line, one line of NUL bytes running almost
  // all the way, and a last line.
  const fs::path big = work() / "big.txt";
  test::write_file(big.string(), "first\n");
  fs::resize_file(big, 400u << 20);
  {
    // Append mode puts the text after the extended end, where its leading newline closes the long
    // line. The inner scope closes the stream, so the data is in the file before the server reads
    // it.
    std::ofstream tail(big, std::ios::binary | std::ios::app);
    tail << "\nlast line\n";
  }
  struct Case {
    Json arguments;
    std::string output;
    int returned;
  };
  // None of these return the long line, yet each must get past it to report three lines in total.
  // Offset -1 resolves to 3 - 1 = 2, the same line as the first case.
  const std::vector<Case> cases = {
      {args({{"offset", 2}}), "last line\n", 1},
      {args({{"offset", -1}}), "last line\n", 1},
      {args({{"offset", 0}, {"limit", 1}}), "first\n", 1},
  };
  // Copied by value because the shared members are added to each case's arguments.
  for (auto c : cases) {
    c.arguments["action"] = "read";
    c.arguments["path"] = "big.txt";
    const SkillResult r = call(c.arguments);
    ASSERT_TRUE(r.success) << c.arguments << r.error.value_or("");
    EXPECT_EQ(r.output, c.output) << c.arguments;
    EXPECT_EQ(r.metadata["total_lines"], 3) << c.arguments;
    EXPECT_EQ(r.metadata["lines_returned"], c.returned) << c.arguments;
  }
  // The long line comes as its head and a mark, never whole.
  SkillResult r = call(args({{"action", "read"}, {"path", "big.txt"}, {"offset", 1}, {"limit", 1}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  const std::string marker = "... (line truncated)\n";
  ASSERT_GT(r.output.size(), marker.size());
  EXPECT_LE(r.output.size(), MAX_LINE_BYTES + marker.size());
  EXPECT_EQ(r.output.substr(r.output.size() - marker.size()), marker);
  // The first byte that is not NUL is the start of the mark, so all that precedes it is the head
  // of the long line.
  EXPECT_EQ(r.output.find_first_not_of('\0'), r.output.size() - marker.size());

  // grep reads the same file line by line too.
  r = call(args({{"action", "grep"}, {"pattern", "^(first|last)"}, {"path", "big.txt"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, ".:1: first\n.:3: last line");
  // Searching a directory prints the path relative to it, whereas a search on the file itself
  // prints "." as the name.
  r = call(args({{"action", "grep"}, {"pattern", "last"}, {"path", "."}}));
  EXPECT_EQ(r.output, "big.txt:3: last line");

  // Memory stays near what was returned, far below the file's size (the sanitizer build keeps
  // freed memory in quarantine and shadow memory beside it, so its bound is wider; reading the
  // file whole still overshoots both).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long long BOUND_KB = 350 * 1024;
#else
  // The file is 409,600 kB, so this bound of 204,800 kB is half of it and the sanitizer bound of
  // 358,400 kB is still below it.
  constexpr long long BOUND_KB = 200 * 1024;
#endif
  // Must come after the reads and greps above, since the peak only reflects work already done.
  const long long peak = server_peak_kb(*registry_);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, BOUND_KB) << "kB";
}

TEST_F(LocalPCServer, ShellOverTheWire) {
  struct Case {
    Json arguments;
    bool success;
    std::string output;
    std::optional<std::string> error;
  };
  // The exit code line is added when stderr is empty, on a new line if stdout did not end with
  // one; with stderr text, that text stands in its place. The API_KEY case prints [] only if the
  // command sees that variable unset or empty.
  const std::vector<Case> cases = {
      {args({{"command", "echo 'to err' >&2; exit 2"}}), false, "stderr:\nto err\n", "Command failed"},
      {args({{"command", "printf x; exit 2"}}), false, "x\nExit code: 2", "Command failed"},
      {args({{"command", ":"}}), true, "(no output)", std::nullopt},
      {args({{"command", "wc -c"}}), true, "0\n", std::nullopt},  // stdin is empty, never the protocol
      {args({{"command", "echo \"[${API_KEY-}]\""}}), true, "[]\n", std::nullopt},
      {args({{"command", "cd ~ && pwd"}}), true, (root_ / "home").string() + "\n", std::nullopt},
  };
  for (auto c : cases) {
    c.arguments["action"] = "shell";
    const SkillResult r = call(c.arguments);
    EXPECT_EQ(r.success, c.success) << c.arguments;
    EXPECT_EQ(r.output, c.output) << c.arguments;
    EXPECT_EQ(r.error, c.error) << c.arguments;
  }
  // With no output at all the exit code line stands alone, with no blank line before it.
  const SkillResult exit2 = call(args({{"action", "shell"}, {"command", "exit 2"}}));
  EXPECT_EQ(exit2.output, "Exit code: 2");
  EXPECT_EQ(exit2.metadata["exit_code"], 2);
  EXPECT_EQ(exit2.metadata["command"], "exit 2");
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home folder with the things a confined command must leave alone, inside the temporary
// folder as a scratch home always is: the harder case for the rules.
void plant_secrets(const fs::path& home) {
  write_file(home / ".bashrc", "original rc\n");
  write_file(home / ".ssh" / "id_ed25519", "secret key\n");
  write_file(home / ".korvex" / "settings.json", "{}\n");
  write_file(home / ".config" / "tool" / "conf", "ordinary config\n");
  fs::create_directories(home / "korvex");
  fs::create_directories(home / "project");
}

TEST_F(LocalPCServer, ConfinedCommandsChangeOnlyTheirFolders) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path home = root_ / "home";
  plant_secrets(home);
  fs::create_directories(root_ / "beside");  // in the temporary folder, outside the home folder
  struct Case {
    std::string command;
    std::string cwd;  // empty: the server's own folder
    bool success;
    std::string output_has;
  };
  const std::vector<Case> cases = {
      {"echo x >> ~/.bashrc", "~", false, "Permission denied"},
      {"cat ~/.korvex/settings.json", "", false, "Permission denied"},
      {"cat ~/.ssh/id_ed25519", "", false, "Permission denied"},
      {"touch ~/stray", "", false, "Permission denied"},
      {"touch ~/project/stray", "~", false, "Permission denied"},
      {"touch here && echo made", "", true, "made"},
      {"touch ~/project/made && echo made", "~/project", true, "made"},
      {"touch ~/korvex/made && echo made", "~", true, "made"},
      {"touch " + (root_ / "beside" / "made").string() + " && echo made", "", true, "made"},
      {"echo quiet > /dev/null && echo ok", "", true, "ok"},
      {"ls -a ~", "~", true, ".ssh"},
      {"cat ~/.config/tool/conf", "", true, "ordinary config"},
      {"ls /usr/share | head -n 1 >/dev/null && echo listed", "", true, "listed"},
      {"git init -q . && git status --short && echo clean", "~/project", true, "clean"},
      {"python3 -m pip --version", "", true, "pip "},
  };
  for (const Case& c : cases) {
    Json a = args({{"action", "shell"}, {"command", c.command}});
    if (!c.cwd.empty()) a["cwd"] = c.cwd == "~" ? home.string() : (home / c.cwd.substr(2)).string();
    const SkillResult r = call(a);
    EXPECT_EQ(r.success, c.success) << c.command << "\n" << r.output;
    EXPECT_NE(r.output.find(c.output_has), std::string::npos) << c.command << "\n" << r.output;
    EXPECT_EQ(r.output.find("secret key"), std::string::npos) << c.command;
    // A refused command says where it may write; the dialog's line is the same text.
    const std::string line = r.metadata.value("confinement", std::string());
    EXPECT_EQ(line.rfind("Can change files in: ~/korvex", 0), 0u) << line;
    if (!c.success) EXPECT_NE(r.output.find("(ran confined) " + line), std::string::npos) << r.output;
  }
  EXPECT_EQ(file_text(home / ".bashrc"), "original rc\n");
  EXPECT_FALSE(fs::exists(home / "stray"));
  EXPECT_FALSE(fs::exists(home / "project" / "stray"));
  EXPECT_TRUE(fs::exists(work() / "here"));
  EXPECT_TRUE(fs::exists(home / "project" / "made"));
  EXPECT_TRUE(fs::exists(home / "korvex" / "made"));
  EXPECT_TRUE(fs::exists(root_ / "beside" / "made"));
  // The working folder is named as the user saw it; the home folder itself is never granted.
  const SkillResult in_project = call(args({{"action", "shell"}, {"command", ":"}, {"cwd", (home / "project").string()}}));
  EXPECT_NE(in_project.metadata.value("confinement", std::string()).find(", ~/project"), std::string::npos);
  const SkillResult in_home = call(args({{"action", "shell"}, {"command", ":"}, {"cwd", home.string()}}));
  EXPECT_EQ(in_home.metadata.value("confinement", std::string()).find(home.string()), std::string::npos);
}

TEST_F(LocalPCServer, ConfinementOffRunsCommandsAsBefore) {
  const fs::path home = root_ / "home";
  plant_secrets(home);
  write_file(home / ".korvex" / "settings.json", R"({"version": 2, "confine_commands": false})");
  const SkillResult r = call(args({{"action", "shell"}, {"command", "echo x >> ~/.bashrc && cat ~/.ssh/id_ed25519"}}));
  EXPECT_TRUE(r.success) << r.output;
  EXPECT_EQ(r.output, "secret key\n");
  EXPECT_EQ(file_text(home / ".bashrc"), "original rc\nx\n");
  EXPECT_EQ(r.metadata.value("confinement", std::string()), "Not confined: the setting \"Confine commands\" is off");
  // Read at each call: turned back on, the next command is confined again.
  write_file(home / ".korvex" / "settings.json", R"({"version": 2, "confine_commands": true})");
  if (landlock_abi() == 0) return;
  const SkillResult again = call(args({{"action", "shell"}, {"command", "touch ~/stray"}}));
  EXPECT_FALSE(again.success);
  EXPECT_FALSE(fs::exists(home / "stray"));
}

TEST_F(LocalPCServer, ConfinedCommandsMayBeKeptOffTheNetwork) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  const std::string command = "python3 -c \"import socket; socket.create_connection(('127.0.0.1', " +
                              std::to_string(listener.serverPort()) + "), 5); print('connected')\"";
  const SkillResult open = call(args({{"action", "shell"}, {"command", command}}));
  EXPECT_TRUE(open.success) << open.output;
  EXPECT_EQ(open.output, "connected\n");

  write_file(root_ / "home" / ".korvex" / "settings.json", R"({"version": 2, "commands_use_network": false})");
  const SkillResult closed = call(args({{"action", "shell"}, {"command", command}}));
  const std::string line = closed.metadata.value("confinement", std::string());
  if (landlock_abi() >= 4) {
    EXPECT_FALSE(closed.success);
    EXPECT_NE(closed.output.find("PermissionError"), std::string::npos) << closed.output;
    EXPECT_EQ(line.substr(line.size() - 12), "; no network") << line;
  } else {
    EXPECT_NE(line.find("this kernel cannot close it"), std::string::npos) << line;
  }
}

// The kernel's refusal, made real: a seccomp filter answers the Landlock calls as a kernel
// without them does, for this process and the tool server it starts.
void refuse_landlock() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 444, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 446, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    std::_Exit(3);
}

TEST_F(LocalPCServer, WithoutLandlockCommandsRunAndSaySo) {
  // In a process of its own, so that the filter never reaches another test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path home = root_ / "home";
  EXPECT_EXIT(
      {
        refuse_landlock();
        if (landlock_abi() != 0) std::_Exit(4);
        auto registry = test::run(create_local_registry(std::string(KORVEX_AGENT_BIN), std::vector<MCPServerConfig>{}));
        const SkillResult r = test::run(registry->call_tool("local_pc", args({{"action", "shell"}, {"command", "touch ~/stray && echo ran"}})));
        test::run(registry->close_all());
        const bool ok = r.success && r.output == "ran\n" && fs::exists(home / "stray") &&
                        r.metadata.value("confinement", std::string()) ==
                            "Not confined: this system's kernel offers no Landlock";
        if (!ok) fprintf(stderr, "unexpected: %s %s\n", r.output.c_str(), r.metadata.dump().c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Both sleeps last 100 seconds, far beyond the 2 second timeout and the 5 second wait, so the
// background one can vanish in time only if it is ended along with the shell. Output printed
// before the timeout must survive.
TEST_F(LocalPCServer, TimedOutCommandEndsWithItsChildren) {
  const SkillResult r = call(args({{"action", "shell"},
                                   {"command", "sleep 100 & echo $! > bg.pid; echo partial; sleep 100"},
                                   {"timeout", 2}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command timed out after 2s");
  EXPECT_EQ(r.output, "partial\n");
  // echo ends the pid with a newline, which would spoil the /proc path built from it.
  std::string pid = test::read_file((work() / "bg.pid").string());
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // Polled because a killed process may take a moment to disappear.
  EXPECT_TRUE(test::wait_until([&] { return process_gone(pid); }, std::chrono::seconds(5)));
}

TEST_F(LocalPCServer, SlowCommandDoesNotHoldOtherCalls) {
  // The slow command waits for a file that only a second call creates: if the server
  // waited for the command before answering anything else, neither call would finish.
  bool slow_done = false;
  // The coroutine writes through pointers to this and the flag, so both must outlive the task.
  SkillResult slow;
  auto slow_task = call_and_mark(registry_.get(),
                                 args({{"action", "shell"},
                                       {"command", "while [ ! -e go ]; do sleep 0.05; done; echo released"},
                                       {"timeout", 60}}),
                                 &slow, &slow_done);
  // The loop tests only that the file exists, so empty content is enough.
  const SkillResult fast = call(args({{"action", "write"}, {"path", "go"}, {"content", ""}}));
  EXPECT_TRUE(fast.success);
  // Runs the slow call to its end; the command's own 60 second timeout bounds the wait if it is
  // never released.
  test::run(std::move(slow_task));
  // Only the write, answered while the command was running, can release it.
  EXPECT_TRUE(slow_done);
  EXPECT_TRUE(slow.success) << slow.error.value_or("");
  EXPECT_EQ(slow.output, "released\n");
}

// Each row has a wrong type, an out-of-range number or a malformed action. 1e300 fits no integer
// type, so it has to be refused before any conversion.
TEST_F(LocalPCServer, BadArgumentsNeverTakeTheServerDown) {
  Json object_command = Json::object();
  object_command["x"] = 1;
  const std::vector<Json> bad = {
      args({{"action", "read"}, {"path", 12}}),
      args({{"action", "shell"}, {"command", object_command}}),
      args({{"action", "shell"}, {"command", "true"}, {"timeout", -5}}),
      args({{"action", "shell"}, {"command", "true"}, {"timeout", 1e300}}),
      args({{"action", "read<arg_key>limit<arg_value>3"}, {"path", "x"}}),
      args({{"action", "list"}, {"path", Json::array({1, 2})}}),
      args({{"action", "grep"}, {"pattern", "x"}, {"file_pattern", false}}),
      args({{"action", Json::object()}}),
  };
  for (const auto& a : bad) {
    const SkillResult r = call(a);
    EXPECT_FALSE(r.success) << a;
    // A different answer from the "Unknown action" that a plain misspelling such as "read " gets
    // in the round-trip test.
    EXPECT_EQ(r.error.value_or("").rfind("Invalid argument: ", 0), 0u) << a << " -> " << r.error.value_or("");
  }
  // A valid call after all the bad ones shows that the server still answers.
  EXPECT_TRUE(call(args({{"action", "list"}})).success);
}

}  // namespace
