// The local_pc tool called directly: every file action and the shell, in a temporary folder
// that is also the current folder, with a fake home folder for "~".
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/paths.h"
#include "skills/builtin/local_pc.h"
#include "support/test_util.h"

using namespace korvex;
namespace fs = std::filesystem;

namespace {

// HOME and the current folder belong to the whole process, not to one test, so SetUp saves both
// and TearDown puts them back. Tests built on this fixture therefore cannot run side by side in
// threads of one process.
class LocalPC : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The temporary folder may itself be reached through a link, while the tool reports resolved
    // paths. Expected paths are built from root_, so it has to be resolved first or the
    // comparisons would differ in their prefix.
    root_ = fs::canonical(fs::path(dir_.path().toStdString()));
    fs::create_directories(root_ / "home");
    // Read before the next line overwrites it, since TearDown has no other source for the old
    // value.
    old_home_ = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString((root_ / "home").string()));
    old_cwd_ = QDir::currentPath();
    fs::create_directories(root_ / "work");
    // Relative paths in the tests start from "work". The fake home is its sibling, not its child,
    // so listings and searches of the current folder do not pick it up.
    QDir::setCurrent(QString::fromStdString((root_ / "work").string()));
  }
  void TearDown() override {
    // Leaves the temporary folder before dir_ is destroyed and removes it; members are destroyed
    // only after TearDown has returned.
    QDir::setCurrent(old_cwd_);
    qputenv("HOME", old_home_);
  }

  // Runs one request to its end and hands back the result, so most tests read as plain sequential
  // code. The cancellation test starts execute() itself because it has to act while the command is
  // still running.
  SkillResult call(Json args, SkillContext ctx = {}) { return test::run(skill_.execute(std::move(ctx), std::move(args))); }
  fs::path work() const { return root_ / "work"; }
  // Creates the parent folders first, so a test can lay out a nested tree by naming only its
  // files. Calling it again for the same path replaces the content, which the line-end test relies
  // on.
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    test::write_file(p.string(), bytes);
  }

  LocalPCSkill skill_;
  QTemporaryDir dir_;
  fs::path root_;
  QByteArray old_home_;
  QString old_cwd_;
};

// Joins the metadata keys in the order they are iterated, for example "total_lines,offset", so one
// string comparison checks that no key is missing, extra or out of order.
std::string r_keys(const SkillResult& r) {
  std::string out;
  for (const auto& [k, v] : r.metadata.items()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Builds an object member by member, in the order given; a repeated name keeps the last value.
// Starting from Json::object() means an empty list gives {} and not null.
Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  Json a = Json::object();
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}

// ---- the tool as the model sees it ----

TEST_F(LocalPC, SchemaListsEveryArgumentInOrderWithTheShellTimeoutDefault) {
  const Json schema = skill_.parameters();
  std::vector<std::string> names;
  for (const auto& [k, v] : schema["properties"].items()) names.push_back(k);
  // Comparing vectors makes the order part of the check, so a new argument has to be added here at
  // the same position as in the schema.
  EXPECT_EQ(names, (std::vector<std::string>{"action", "path", "content", "mode", "pattern", "file_pattern", "offset",
                                             "limit", "recursive", "destination", "command", "cwd", "timeout",
                                             "target_path", "pages", "sheet"}));
  EXPECT_EQ(schema["required"], Json::array({"action"}));
  const Json& action = schema["properties"]["action"];
  std::vector<std::string> members;
  for (const auto& [k, v] : action.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"type", "enum", "description"}));
  // A new action changes this count, and the loop below also demands a "- name: " entry for it in
  // the tool's description, so that the enum and the text the model reads stay in step.
  EXPECT_EQ(action["enum"].size(), 12u);
  EXPECT_EQ(schema["properties"]["timeout"]["description"], "Timeout in seconds for shell (default: 30)");
  for (const auto& a : action["enum"])
    EXPECT_NE(skill_.description().find("- " + a.get<std::string>() + ": "), std::string::npos) << a;
}

TEST_F(LocalPC, DispatchNamesUnknownActionsAsWritten) {
  put(work() / "f.txt", "hello\n");
  struct Case {
    Json arguments;
    bool success;
    std::string text;  // output on success, error on failure
  };
  // A missing action is handled as empty text and so ends as an unknown action, while an action of
  // the wrong type is refused earlier with an argument error. The number 7 is not turned into the
  // name "7".
  const std::vector<Case> cases = {
      {args({{"action", "frobnicate"}}), false, "Unknown action: frobnicate"},
      {Json::object(), false, "Unknown action: "},
      // The tag form carries the path in the action text.
      {args({{"action", "read<arg_key>path<arg_value>f.txt</arg_value>"}}), true, "hello\n"},
      // A blank before the marker stays part of the action name.
      {args({{"action", "read <arg_key>path<arg_value>f.txt"}}), false, "Unknown action: read "},
      {args({{"action", 7}}), false, "Invalid argument: action must be text, got the number 7"},
      {args({{"action", "read_doc"}, {"path", "f.pdf"}}), false, ""},
  };
  for (const auto& c : cases) {
    const SkillResult r = call(c.arguments);
    EXPECT_EQ(r.success, c.success) << c.arguments;
    // An empty text means that only the success flag is checked for that row. The read_doc row
    // uses this: it must fail, but its wording is left open here.
    if (c.text.empty()) continue;
    EXPECT_EQ(c.success ? r.output : r.error.value_or(""), c.text) << c.arguments;
  }
}

// ---- path rules ----

TEST_F(LocalPC, PathsExpandHomeResolveRelativeLinksAndDotDot) {
  // "link" points two levels down, to deep/real, so that following it and then taking ".." lands
  // in "deep". Dropping "link/.." as text would give "work" instead, and the two readings can be
  // told apart.
  fs::create_directories(work() / "deep" / "real");
  fs::create_directory_symlink(work() / "deep" / "real", work() / "link");
  const fs::path home = root_ / "home";
  const fs::path w = work();
  struct Case {
    std::string given;
    // When false, a link in the last position is kept as the link itself instead of being replaced
    // by its target. Links earlier in the path are still followed, and a trailing separator makes
    // the last one count as earlier.
    bool follow_last;
    fs::path expected;
  };
  // Only "~" alone or followed by a separator means the home folder; "~other" is an ordinary name.
  // Parts that do not exist are no error, so a path can be resolved before the file is created.
  const std::vector<Case> cases = {
      {"~", true, home},
      {"~/notes/a.txt", true, home / "notes" / "a.txt"},
      {"~other", true, w / "~other"},
      {"a.txt", true, w / "a.txt"},
      {"", true, w},
      {"sub/../b.txt", true, w / "b.txt"},
      {"link/x.txt", true, w / "deep" / "real" / "x.txt"},
      {"link", true, w / "deep" / "real"},
      {"link", false, w / "link"},
      {"link/", false, w / "deep" / "real"},
      {"link/../c", true, w / "deep" / "c"},  // ".." after a link steps out of its target
      {(w / "missing" / ".." / "c").string(), true, w / "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.given, c.follow_last), c.expected) << c.given;
}

TEST_F(LocalPC, MessagesQuoteThePathAsWrittenAndMetadataTheAbsoluteForm) {
  // The message must show "~" and not the expanded folder, so the reader recognises the path that
  // was asked for.
  SkillResult r = call(args({{"action", "read"}, {"path", "~/nope.txt"}}));
  EXPECT_EQ(r.error, "File not found: ~/nope.txt");
  r = call(args({{"action", "write"}, {"path", "~/docs/out.txt"}, {"content", "x"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, "Written 1 characters to ~/docs/out.txt");
  // Metadata is for code that opens the file later, perhaps from another current folder, so here
  // the home folder is spelled out in full.
  EXPECT_EQ(r.metadata["file_path"], (root_ / "home" / "docs" / "out.txt").string());
  EXPECT_EQ(test::read_file((root_ / "home" / "docs" / "out.txt").string()), "x");
}

// ---- read ----

TEST_F(LocalPC, ReadTakesTheWindowOfLinesAskedFor) {
  put(work() / "five.txt", "1\n2\n3\n4\n5");  // the last line has no line end
  struct Case {
    // Null stands for an argument that is left out of the request; the loop below does not send it
    // as null.
    Json offset, limit;
    std::string output;
    int returned;  // -1: past the end, no "lines_returned"
  };
  // The rows fit a slice from offset to offset + limit, cut to the file. Offset 3 with limit 100
  // ends at 103, cut to 5, giving "4\n5". Offset -2 with limit 1 ends at -1, which is one line
  // before the end, giving "4\n". Offset -2 with limit 2 ends at 0, and that has to mean the end
  // of the file, not its start.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "1\n2\n3\n4\n5", 5},
      {2, nullptr, "3\n4\n5", 3},
      {0, 2, "1\n2\n", 2},
      {1, 2, "2\n3\n", 2},
      {1, 0, "2\n3\n4\n5", 4},  // limit 0 reads to the end
      {3, 100, "4\n5", 2},
      {5, nullptr, "", -1},
      {50, 3, "", -1},
      {-2, nullptr, "4\n5", 2},
      {-2, 1, "4\n", 1},
      {-2, 2, "4\n5", 2},  // a window counted from the end runs to the end
      {-3, 10, "3\n4\n5", 3},
      {-10, nullptr, "1\n2\n3\n4\n5", 5},
      {0, -1, "1\n2\n3\n4\n", 4},  // a negative end counts back from the end
      {2.0, 1, "3\n", 1},
  };
  for (const auto& c : cases) {
    Json a = args({{"action", "read"}, {"path", "five.txt"}});
    if (!c.offset.is_null()) a["offset"] = c.offset;
    if (!c.limit.is_null()) a["limit"] = c.limit;
    const SkillResult r = call(a);
    ASSERT_TRUE(r.success) << a << r.error.value_or("");
    EXPECT_EQ(r.output, c.output) << a;
    EXPECT_EQ(r.metadata["total_lines"], 5) << a;
    // The offset comes back as it was asked for: -2 stays -2 and is not turned into line index 3.
    // A missing one is reported as 0.
    EXPECT_EQ(r.metadata["offset"], c.offset.is_null() ? Json(0) : c.offset) << a;
    // Past the end is still a success with empty output. A caller tells it from a normal window by
    // the missing "lines_returned", not by an error.
    if (c.returned < 0) EXPECT_FALSE(r.metadata.contains("lines_returned")) << a;
    else EXPECT_EQ(r.metadata["lines_returned"], c.returned) << a;
  }
}

TEST_F(LocalPC, ReadDecodesLineEndsAndBadBytes) {
  struct Case {
    std::string bytes, output;
    int lines;
  };
  // Line ends are unified before lines are counted: "\r\n" is one end, not two, and a lone "\r" is
  // an end as well. "a\rb\rc" therefore has 3 lines, the last one without an end.
  const std::vector<Case> cases = {
      {"a\r\nb\r\n", "a\nb\n", 2},
      {"a\rb\rc", "a\nb\nc", 3},
      {"ok \xff\xfe end\n", "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n", 1},  // one mark per bad byte
      {"\xd0\xbf\xd1\x80\xd0\xb8\r\n", "при\n", 1},
      {"", "", 0},
  };
  // Each row overwrites the same t.txt. The empty row has to stay last, because the check after
  // the loop reads the file it leaves behind.
  for (const auto& c : cases) {
    put(work() / "t.txt", c.bytes);
    const SkillResult r = call(args({{"action", "read"}, {"path", "t.txt"}}));
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.metadata["total_lines"], c.lines);
  }
  // An empty file at offset 0 is "past the end": only the two counters.
  EXPECT_EQ(r_keys(call(args({{"action", "read"}, {"path", "t.txt"}}))), "total_lines,offset");
}

// Arguments are checked by type and not converted: text "5" is no integer, and true is not taken
// as 1. An empty path counts as a missing one, so read does not fall back to the current folder as
// list does.
TEST_F(LocalPC, ReadRefusesWhatItCannotRead) {
  fs::create_directories(work() / "folder");
  put(work() / "f.txt", "x\n");
  const std::vector<std::pair<Json, std::string>> cases = {
      {args({{"action", "read"}}), "path is required for read action"},
      {args({{"action", "read"}, {"path", ""}}), "path is required for read action"},
      {args({{"action", "read"}, {"path", "missing.txt"}}), "File not found: missing.txt"},
      {args({{"action", "read"}, {"path", "folder"}}), "Not a file: folder"},
      {args({{"action", "read"}, {"path", 42}}), "Invalid argument: path must be text, got the number 42"},
      {args({{"action", "read"}, {"path", Json::object()}}), "Invalid argument: path must be text, got an object"},
      {args({{"action", "read"}, {"path", "f.txt"}, {"limit", "5"}}),
       "Invalid argument: limit must be an integer, got text \"5\""},
      {args({{"action", "read"}, {"path", "f.txt"}, {"offset", true}}),
       "Invalid argument: offset must be an integer, got true"},
      // The tag form leaves the line count as text.
      {args({{"action", "read<arg_key>limit<arg_value>5"}, {"path", "f.txt"}}),
       "Invalid argument: limit must be an integer, got text \"5\""},
  };
  for (const auto& [a, error] : cases) {
    const SkillResult r = call(a);
    EXPECT_FALSE(r.success) << a;
    // A refusal carries its message only in error; output stays empty so that it cannot be
    // mistaken for file content.
    EXPECT_EQ(r.output, "") << a;
    EXPECT_EQ(r.error, error) << a;
  }
}

// ---- write ----

TEST_F(LocalPC, WriteCreatesParentsCountsCharactersAndAppends) {
  // Characters and bytes differ on purpose: six Cyrillic letters of two bytes each plus the line
  // end are 7 characters but 13 bytes. The message counts characters, "bytes_written" counts
  // bytes.
  SkillResult r = call(args({{"action", "write"}, {"path", "deep/er/note.txt"}, {"content", "привет\n"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, "Written 7 characters to deep/er/note.txt");
  EXPECT_EQ(r.metadata["bytes_written"], 13);
  EXPECT_EQ(r.metadata["file_path"], (work() / "deep" / "er" / "note.txt").string());
  EXPECT_EQ(r.metadata["file_name"], "note.txt");
  EXPECT_EQ(r.metadata["show_file_card"], true);

  // Anything but "write" appends.
  for (const char* mode : {"append", "add"}) {
    // Appending adds no separator. The two rounds of "ok" land directly after the existing line
    // end and next to each other, giving "okok".
    r = call(args({{"action", "write"}, {"path", "deep/er/note.txt"}, {"content", "ok"}, {"mode", mode}}));
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.output, "Appended 2 characters to deep/er/note.txt");
  }
  EXPECT_EQ(test::read_file((work() / "deep/er/note.txt").string()), "привет\nokok");

  // Empty content is a valid value and empties the file. Only a missing content argument is
  // refused, as the failure test below shows.
  r = call(args({{"action", "write"}, {"path", "deep/er/note.txt"}, {"content", ""}, {"mode", "write"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "Written 0 characters to deep/er/note.txt");
  EXPECT_EQ(test::read_file((work() / "deep/er/note.txt").string()), "");
}

TEST_F(LocalPC, WriteFailuresLeaveNothingBehind) {
  fs::create_directories(work() / "folder");
  put(work() / "plain", "x");
  // Two rows fail on their arguments alone, the others on what is on disk: a folder stands where
  // the file should go, or a plain file stands where a parent folder is needed.
  const std::vector<std::pair<Json, std::string>> cases = {
      {args({{"action", "write"}, {"content", "x"}}), "path is required for write action"},
      {args({{"action", "write"}, {"path", "a.txt"}}), "content is required for write action"},
      {args({{"action", "write"}, {"path", "a.txt"}, {"content", 5}}),
       "Invalid argument: content must be text, got the number 5"},
      {args({{"action", "write"}, {"path", "folder"}, {"content", "x"}}), "Is a directory: folder"},
      {args({{"action", "write"}, {"path", "plain/inner.txt"}, {"content", "x"}}), "Not a directory: plain/inner.txt"},
  };
  for (const auto& [a, error] : cases) {
    const SkillResult r = call(a);
    EXPECT_FALSE(r.success) << a;
    EXPECT_EQ(r.error, error) << a;
  }
  // The rows naming a.txt fail on the content argument. Had the tool opened the file before
  // checking it, an empty a.txt would be left here.
  EXPECT_FALSE(fs::exists(work() / "a.txt"));
}

// ---- list ----

TEST_F(LocalPC, ListMarksFoldersAndSortsByName) {
  // The names are chosen to show byte order: "." sorts before "Z", and capitals before small
  // letters, so "Z.txt" comes ahead of "a-b". Folders are mixed in with files by name and not
  // grouped.
  fs::create_directories(work() / "d" / "b");
  put(work() / "d" / "a-b", "");
  put(work() / "d" / "b" / "inner.txt", "");
  put(work() / "d" / ".hidden", "");
  put(work() / "d" / "Z.txt", "");
  fs::create_directories(work() / "elsewhere" / "deep");
  // The target has a subfolder, so a recursive listing that entered the link would show an extra
  // "ln/deep" entry.
  fs::create_directory_symlink(work() / "elsewhere", work() / "d" / "ln");

  SkillResult r = call(args({{"action", "list"}, {"path", "d"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "f .hidden\nf Z.txt\nf a-b\nd b\nd ln");
  EXPECT_EQ(r.metadata["count"], 5);
  EXPECT_EQ(r.metadata["path"], (work() / "d").string());

  // Sorted component by component ("b" and what is in it before "b-..."); the link to a
  // folder is listed, not entered.
  put(work() / "d" / "b-c", "");
  // Comparing whole strings would put "b-c" before "b/inner.txt", because "-" is a smaller byte
  // than "/". Comparing by component keeps a folder's content right behind it. The count is the
  // earlier 5 plus inner.txt and b-c.
  r = call(args({{"action", "list"}, {"path", "d"}, {"recursive", true}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "f .hidden\nf Z.txt\nf a-b\nd b\nf b/inner.txt\nf b-c\nd ln");
  EXPECT_EQ(r.metadata["count"], 7);
}

TEST_F(LocalPC, ListEdges) {
  // An empty folder gives a placeholder text, but count stays 0, so code should go by the count
  // and not by whether output is empty.
  fs::create_directories(work() / "empty");
  put(work() / "f.txt", "");
  SkillResult r = call(args({{"action", "list"}, {"path", "empty"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "(empty directory)");
  EXPECT_EQ(r.metadata["count"], 0);

  r = call(args({{"action", "list"}}));  // the current folder by default
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "d empty\nf f.txt");

  // A path that does not exist and a path that is no folder get different messages, so the caller
  // can tell a misspelling from the wrong action.
  EXPECT_EQ(call(args({{"action", "list"}, {"path", "nope"}})).error, "Directory not found: nope");
  EXPECT_EQ(call(args({{"action", "list"}, {"path", "f.txt"}})).error, "Not a directory: f.txt");
  EXPECT_EQ(call(args({{"action", "list"}, {"recursive", "yes"}})).error,
            "Invalid argument: recursive must be true or false, got text \"yes\"");
}

// ---- glob ----

TEST_F(LocalPC, GlobMatchesComponentsDotNamesAndAnyDepth) {
  // The tree has one .txt file at each depth and one more that can also be reached through the
  // link src/ln, which shows which patterns go through links.
  put(work() / "a.txt", "");
  put(work() / ".dot.txt", "");
  put(work() / "b.md", "");
  put(work() / "src" / "c.txt", "");
  put(work() / "src" / "deep" / "d.txt", "");
  put(work() / "outside" / "e.txt", "");
  fs::create_directory_symlink(work() / "outside", work() / "src" / "ln");
  struct Case {
    std::string pattern, output;
  };
  const std::vector<Case> cases = {
      {"*.txt", ".dot.txt\na.txt"},
      {"?.md", "b.md"},
      {"[ab].*", "a.txt\nb.md"},
      {"[!a]*.txt", ".dot.txt"},
      {"**/*.txt", ".dot.txt\na.txt\noutside/e.txt\nsrc/c.txt\nsrc/deep/d.txt"},
      {"src/**/*.txt", "src/c.txt\nsrc/deep/d.txt"},
      {"src/*/e.txt", "src/ln/e.txt"},  // a plain "*" step may pass through a link
      {"src/**", "src\nsrc/deep"},
      {"*/c.txt", "src/c.txt"},
      {"nothing*", "(no matches)"},
  };
  for (const auto& c : cases) {
    const SkillResult r = call(args({{"action", "glob"}, {"pattern", c.pattern}}));
    ASSERT_TRUE(r.success) << c.pattern << r.error.value_or("");
    EXPECT_EQ(r.output, c.output) << c.pattern;
  }
  // The pattern leaves the base folder and comes back into it. The result is still shown relative
  // to the base, as "c.txt", while the metadata keeps the pattern as written.
  SkillResult r = call(args({{"action", "glob"}, {"pattern", "../src/*.txt"}, {"path", "src"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "c.txt");
  EXPECT_EQ(r.metadata["count"], 1);
  EXPECT_EQ(r.metadata["pattern"], "../src/*.txt");
  EXPECT_EQ(r.metadata["path"], (work() / "src").string());
  r = call(args({{"action", "glob"}, {"pattern", "../*.md"}, {"path", "src"}}));
  EXPECT_EQ(r.output, (work() / "b.md").string());  // outside the base: in full
}

TEST_F(LocalPC, GlobEdges) {
  put(work() / "f.txt", "");
  EXPECT_EQ(call(args({{"action", "glob"}})).error, "pattern is required for glob action");
  EXPECT_EQ(call(args({{"action", "glob"}, {"pattern", "*"}, {"path", "nope"}})).error, "Directory not found: nope");
  // Only part of the message is compared, so the rest of its wording may change without breaking
  // this test.
  const SkillResult abs = call(args({{"action", "glob"}, {"pattern", "/etc/*"}}));
  EXPECT_FALSE(abs.success);
  EXPECT_NE(abs.error.value_or("").find("Absolute patterns are not supported"), std::string::npos);
  // A plain file as the base is no error for glob: it has nothing beneath it to match. The list
  // action refuses the same path with "Not a directory".
  const SkillResult file_base = call(args({{"action", "glob"}, {"pattern", "**"}, {"path", "f.txt"}}));
  ASSERT_TRUE(file_base.success);
  EXPECT_EQ(file_base.output, "(no matches)");
}

// ---- grep ----

TEST_F(LocalPC, GrepFindsLinesInSortedFilesUnderTheFilePattern) {
  put(work() / "b.py", "x = 1\n# TODO: later   \r\n");
  put(work() / "a.py", "TODO first\nnothing\n");
  put(work() / "sub" / "c.py", "  todo lower\nTODO deep\n");
  put(work() / "sub" / "d.txt", "TODO in text\n");
  put(work() / "a-b.py", "TODO dash\n");
  // Unlike a glob pattern, the file pattern "*.py" reaches files at any depth, so sub/c.py is
  // searched too. In the result a-b.py comes before a.py because "-" sorts before ".".
  SkillResult r = call(args({{"action", "grep"}, {"pattern", "TODO"}, {"file_pattern", "*.py"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, "a-b.py:1: TODO dash\na.py:1: TODO first\nb.py:2: # TODO: later\nsub/c.py:2: TODO deep");
  EXPECT_EQ(r.metadata["match_count"], 4);
  EXPECT_EQ(r.metadata["files_searched"], 4);
  EXPECT_EQ(r.metadata["pattern"], "TODO");

  struct Case {
    Json arguments;
    std::string output;
  };
  // Names are shown relative to the path searched. When that path is itself a file nothing is left
  // of the name, so it appears as "."; this is why the a.py rows start with ".:1:".
  const std::vector<Case> cases = {
      {args({{"pattern", "(?i)todo l"}}), "sub/c.py:1:   todo lower"},
      {args({{"pattern", "^TODO"}, {"path", "sub"}}), "c.py:2: TODO deep\nd.txt:1: TODO in text"},
      {args({{"pattern", "later\\s*$"}}), "b.py:2: # TODO: later"},
      {args({{"pattern", "TODO"}, {"path", "a.py"}}), ".:1: TODO first"},
      {args({{"pattern", "."}, {"path", "a.py"}}), ".:1: TODO first\n.:2: nothing"},
      {args({{"pattern", "TODO"}, {"file_pattern", "sub/**/*.txt"}}), "sub/d.txt:1: TODO in text"},
      // Lines holding the plain start of the pattern but not a match are passed over and counted.
      {args({{"pattern", "TODO d\\w+"}}), "a-b.py:1: TODO dash\nsub/c.py:2: TODO deep"},
      {args({{"pattern", "absent"}}), "(no matches)"},
  };
  // Rows are copied because the action is added to each one here, and the table is const.
  for (auto c : cases) {
    c.arguments["action"] = "grep";
    r = call(c.arguments);
    ASSERT_TRUE(r.success) << c.arguments << r.error.value_or("");
    EXPECT_EQ(r.output, c.output) << c.arguments;
  }
}

// If \w covered only ASCII letters, "^\w+" could not match the Cyrillic first word and nothing
// would be found.
TEST_F(LocalPC, GrepUnderstandsUnicodeClasses) {
  put(work() / "ru.txt", "Привет мир\n123\n");
  const SkillResult r = call(args({{"action", "grep"}, {"pattern", "^\\w+ мир$"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "ru.txt:1: Привет мир");
}

TEST_F(LocalPC, GrepStopsAtOneHundredMatches) {
  const std::string marker = "\n... (truncated, showing first 100 matches)";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "hit " + std::to_string(i) + "\n";
  put(work() / "exact" / "a.txt", hundred);
  SkillResult r = call(args({{"action", "grep"}, {"pattern", "hit"}, {"path", "exact"}}));
  ASSERT_TRUE(r.success);
  ASSERT_GE(r.output.size(), marker.size());
  // The search stops on reaching the limit without looking for one more match, so the marker means
  // that the limit was reached, not that something was left out.
  EXPECT_EQ(r.output.substr(r.output.size() - marker.size()), marker);  // exactly 100: still marked
  EXPECT_EQ(r.metadata["match_count"], 100);

  put(work() / "many" / "a.txt", "hit\nhit\n");
  put(work() / "many" / "b.txt", hundred);
  put(work() / "many" / "c.txt", "hit\n");
  r = call(args({{"action", "grep"}, {"pattern", "hit"}, {"path", "many"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.metadata["match_count"], 100);
  EXPECT_EQ(r.metadata["files_searched"], 2);  // c.txt is never opened
  EXPECT_NE(r.output.find("b.txt:98: hit 97" + marker), std::string::npos);

  put(work() / "few" / "a.txt", "hit\n");
  r = call(args({{"action", "grep"}, {"pattern", "hit"}, {"path", "few"}}));
  EXPECT_EQ(r.output, "a.txt:1: hit");
}

TEST_F(LocalPC, GrepShowsALongMatchedLineCut) {
  // The word stands after 5000 other characters, beyond the 2000 that are shown. The line must
  // still be reported, so matching has to work on the full line and cutting comes only at display.
  put(work() / "long.txt", "short needle\n" + std::string(5000, 'a') + " needle\n");
  const SkillResult r = call(args({{"action", "grep"}, {"pattern", "needle"}, {"path", "long.txt"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, ".:1: short needle\n.:2: " + std::string(2000, 'a') + "... (line truncated)");
}

TEST_F(LocalPC, GrepRejectsBadInputBeforeReading) {
  put(work() / "f.txt", "x\n");
  SkillResult r = call(args({{"action", "grep"}, {"pattern", "(unclosed"}}));
  EXPECT_FALSE(r.success);
  // rfind with position 0 tests for a prefix, so whatever follows the reason in the message is
  // left open.
  EXPECT_EQ(r.error.value_or("").rfind("Invalid regex: missing closing parenthesis", 0), 0u) << r.error.value_or("");
  EXPECT_TRUE(r.metadata.empty());
  EXPECT_EQ(call(args({{"action", "grep"}})).error, "pattern is required for grep action");
  EXPECT_EQ(call(args({{"action", "grep"}, {"pattern", "x"}, {"path", "nope"}})).error, "Directory not found: nope");
  EXPECT_EQ(call(args({{"action", "grep"}, {"pattern", 3}})).error,
            "Invalid argument: pattern must be text, got the number 3");
}

// ---- delete and move ----

TEST_F(LocalPC, DeleteRemovesFilesFoldersAndLinksNotTheirTargets) {
  put(work() / "f.txt", "x");
  put(work() / "tree" / "a" / "b.txt", "x");
  put(work() / "target.txt", "keep");
  fs::create_symlink(work() / "target.txt", work() / "file-link");
  fs::create_directory_symlink(work() / "tree", work() / "dir-link");

  // The order matters. Both links go while their targets still exist, so following a link would
  // destroy the target. "tree" comes after "dir-link", and its row succeeds only if deleting the
  // link left the folder in place. A link to a file is reported as a file, a link to a folder as a
  // link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"f.txt", "Deleted file: f.txt"},
      {"file-link", "Deleted file: file-link"},
      {"dir-link", "Deleted link: dir-link"},
      {"tree", "Deleted directory: tree"},
  };
  for (const auto& [path, output] : cases) {
    const SkillResult r = call(args({{"action", "delete"}, {"path", path}}));
    ASSERT_TRUE(r.success) << path << r.error.value_or("");
    EXPECT_EQ(r.output, output);
    EXPECT_TRUE(r.metadata.empty());
    // symlink_status looks at the entry itself. A plain exists() follows links and would report a
    // leftover link with a lost target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(work() / path))) << path;
  }
  EXPECT_EQ(test::read_file((work() / "target.txt").string()), "keep");
  EXPECT_EQ(call(args({{"action", "delete"}, {"path", "f.txt"}})).error, "Path not found: f.txt");
  EXPECT_EQ(call(args({{"action", "delete"}})).error, "path is required for delete action");
}

TEST_F(LocalPC, MoveRenamesReplacesAndMovesIntoFolders) {
  put(work() / "a.txt", "A");
  // Neither "new" nor "new/dir" exists yet, so the move has to create the parents of the
  // destination.
  SkillResult r = call(args({{"action", "move"}, {"path", "a.txt"}, {"destination", "new/dir/b.txt"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, "Moved a.txt to new/dir/b.txt");
  EXPECT_EQ(r.metadata["source"], (work() / "a.txt").string());
  EXPECT_EQ(r.metadata["destination"], (work() / "new" / "dir" / "b.txt").string());
  EXPECT_EQ(test::read_file((work() / "new/dir/b.txt").string()), "A");

  put(work() / "c.txt", "C");
  // Naming an existing file as the destination replaces it without a warning.
  r = call(args({{"action", "move"}, {"path", "c.txt"}, {"destination", "new/dir/b.txt"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(test::read_file((work() / "new/dir/b.txt").string()), "C");

  put(work() / "d.txt", "D");
  // Naming an existing folder moves the file into it under its own name.
  r = call(args({{"action", "move"}, {"path", "d.txt"}, {"destination", "new"}}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(test::read_file((work() / "new/d.txt").string()), "D");

  // The folder already holds a d.txt from the move above. Here the tool refuses instead of
  // replacing, unlike when the destination file is named directly, and the source must keep its
  // content.
  put(work() / "d.txt", "D2");
  r = call(args({{"action", "move"}, {"path", "d.txt"}, {"destination", "new"}}));
  EXPECT_EQ(r.error, "Destination path 'new/d.txt' already exists");
  EXPECT_EQ(test::read_file((work() / "d.txt").string()), "D2");  // nothing lost

  // A folder cannot be moved into its own subfolder. The wording is left open; what counts is that
  // the tree is still whole after the failure.
  r = call(args({{"action", "move"}, {"path", "new"}, {"destination", "new/dir"}}));
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(fs::exists(work() / "new" / "dir" / "b.txt"));

  // A link moves as a link; its target stays where it is.
  fs::create_symlink(work() / "d.txt", work() / "ln");
  r = call(args({{"action", "move"}, {"path", "ln"}, {"destination", "ln2"}}));
  ASSERT_TRUE(r.success);
  EXPECT_TRUE(fs::is_symlink(work() / "ln2"));
  EXPECT_EQ(test::read_file((work() / "d.txt").string()), "D2");

  const std::vector<std::pair<Json, std::string>> cases = {
      {args({{"action", "move"}, {"destination", "x"}}), "path is required for move action"},
      {args({{"action", "move"}, {"path", "d.txt"}}), "destination is required for move action"},
      {args({{"action", "move"}, {"path", "gone"}, {"destination", "x"}}), "Source not found: gone"},
  };
  for (const auto& [a, error] : cases) EXPECT_EQ(call(a).error, error) << a;
}

// ---- shell ----

TEST_F(LocalPC, ShellReportsOutputStreamsAndExitCodes) {
  // Set in this process so that a row below can show that the command does not inherit it. The
  // shell form ${NAME-unset} prints "unset" only when the variable is absent; an empty one would
  // print nothing.
  qputenv("API_KEY", "secret-key");
  fs::create_directories(work() / "sub");
  // A folder really named "~" tells the two readings apart: if cwd expanded it to the home folder,
  // "~/p" would not exist and the row would fail.
  fs::create_directories(work() / "~" / "p");
  fs::create_directory_symlink(work() / "sub", work() / "link");
  struct Case {
    Json arguments;
    bool success;
    std::string output;
    int exit_code;
  };
  // The output is stdout, then the stderr part if there is any. The exit code line is added only
  // when a command fails without writing to stderr: "echo out; exit 2" ends with it, the row with
  // "bad" does not. A command ended by a signal reports the negative signal number, so kill -9
  // gives -9.
  const std::vector<Case> cases = {
      {args({{"command", "echo hello"}}), true, "hello\n", 0},
      {args({{"command", "exit 2"}}), false, "Exit code: 2", 2},
      {args({{"command", "echo out; exit 2"}}), false, "out\n\nExit code: 2", 2},
      {args({{"command", "echo out; echo bad >&2; exit 3"}}), false, "out\n\nstderr:\nbad\n", 3},
      {args({{"command", "true"}}), true, "(no output)", 0},
      {args({{"command", "cat"}}), true, "(no output)", 0},  // input is the null device
      {args({{"command", "read line; echo \"got [$line] $?\""}}), true, "got [] 1\n", 0},
      {args({{"command", "printf 'a\\r\\nb\\377\\n'"}}), true, "a\nb\xEF\xBF\xBD\n", 0},
      {args({{"command", "echo ${API_KEY-unset}"}}), true, "unset\n", 0},
      {args({{"command", "pwd"}, {"cwd", "sub"}}), true, (work() / "sub").string() + "\n", 0},
      // The folder the permission dialog shows: "..", links and a trailing separator resolved,
      // and "~" a folder of that name.
      {args({{"command", "pwd"}, {"cwd", "link/../sub/"}}), true, (work() / "sub").string() + "\n", 0},
      {args({{"command", "pwd"}, {"cwd", "link"}}), true, (work() / "sub").string() + "\n", 0},
      {args({{"command", "pwd"}, {"cwd", "~/p"}}), true, (work() / "~" / "p").string() + "\n", 0},
      {args({{"command", "pwd"}, {"cwd", ""}}), true, work().string() + "\n", 0},
      {args({{"command", "kill -9 $$"}}), false, "Exit code: -9", -9},
  };
  for (auto c : cases) {
    c.arguments["action"] = "shell";
    const SkillResult r = call(c.arguments);
    EXPECT_EQ(r.success, c.success) << c.arguments;
    EXPECT_EQ(r.output, c.output) << c.arguments;
    // The error text is the same for each failing command; the details are in the output and in
    // "exit_code".
    EXPECT_EQ(r.error, c.success ? std::nullopt : std::optional<std::string>("Command failed")) << c.arguments;
    EXPECT_EQ(r.metadata["exit_code"], c.exit_code) << c.arguments;
    EXPECT_EQ(r.metadata["command"], c.arguments["command"]) << c.arguments;
  }
  // Removes the variable for later tests in the process. The checks in the loop are EXPECT, which
  // does not leave the test, so a failing row does not skip this line.
  qunsetenv("API_KEY");
}

TEST_F(LocalPC, ShellCutsEachStreamAtFiveThousandCharacters) {
  // 6000 two-byte characters on stdout, 7000 on stderr.
  const SkillResult r = call(args({{"action", "shell"},
                                   {"command", "yes я | tr -d '\\n' | head -c 12000; yes ж | tr -d '\\n' | head -c 14000 >&2"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // The limit counts characters, not bytes: 5000 of these letters are 10000 bytes. Cutting at 5000
  // bytes would leave only 2500 letters, and an odd byte limit would split one. Each stream has
  // its own limit, so long stdout does not push stderr out.
  std::string expected_out;
  for (int i = 0; i < 5000; ++i) expected_out += "я";
  std::string expected_err;
  for (int i = 0; i < 5000; ++i) expected_err += "ж";
  EXPECT_EQ(r.output, expected_out + "\n... (truncated)\nstderr:\n" + expected_err + "\n... (truncated)");
}

TEST_F(LocalPC, ShellRejectsBadArguments) {
  // A command of blanks only counts as missing. The timeout has to be a JSON number within the
  // bounds; both -1 and 1e12 are refused instead of being moved to the nearest limit, and text
  // "30" is not converted.
  const std::vector<std::pair<Json, std::string>> cases = {
      {args({{"action", "shell"}}), "command is required for shell action"},
      {args({{"action", "shell"}, {"command", "  \n "}}), "command is required for shell action"},
      {args({{"action", "shell"}, {"command", Json::object()}}), "Invalid argument: command must be text, got an object"},
      {args({{"action", "shell"}, {"command", "true"}, {"timeout", -1}}),
       "Invalid argument: timeout must be more than 0 and at most 86400 seconds, got -1"},
      {args({{"action", "shell"}, {"command", "true"}, {"timeout", 1e12}}),
       "Invalid argument: timeout must be more than 0 and at most 86400 seconds, got 1000000000000"},
      {args({{"action", "shell"}, {"command", "true"}, {"timeout", "30"}}),
       "Invalid argument: timeout must be a number, got text \"30\""},
      {args({{"action", "shell"}, {"command", "true"}, {"cwd", 1}}), "Invalid argument: cwd must be text, got the number 1"},
  };
  for (const auto& [a, error] : cases) {
    const SkillResult r = call(a);
    EXPECT_FALSE(r.success) << a;
    EXPECT_EQ(r.error, error) << a;
  }
  // The arguments are well formed here and the failure comes from the missing folder. The message
  // quotes it as given, not in its absolute form.
  const SkillResult missing_cwd = call(args({{"action", "shell"}, {"command", "true"}, {"cwd", "no/such/dir"}}));
  EXPECT_FALSE(missing_cwd.success);
  EXPECT_NE(missing_cwd.error.value_or("").find("No such file or directory: no/such/dir"), std::string::npos)
      << missing_cwd.error.value_or("");
}

// Reads the state letter from the Linux process table. In "4242 (sleep) Z 1" the last ")" is at
// index 11 and the state at 13, hence close + 2. The last bracket is used because a program name
// may itself hold blanks or brackets. A line that cannot be parsed counts as still running, so a
// polling caller simply tries again.
bool process_gone(pid_t pid) {
  // An orphan may linger as a zombie where nothing reaps it: ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(LocalPC, ShellTimeOutKeepsPartialOutputAndEndsEveryChild) {
  // The background sleep is a second process that also holds the output streams open. Ending only
  // the shell would leave it running, and waiting for the streams to close would then take up to
  // 100 seconds.
  const SkillResult r = call(args({{"action", "shell"},
                                   {"command", "sleep 100 & echo $! > bg.pid; echo started; echo warn >&2; sleep 100"},
                                   {"timeout", 2}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command timed out after 2s");
  // Laid out as for a finished command, but without an exit code line, since the command did not
  // end by itself; the metadata is empty for the same reason.
  EXPECT_EQ(r.output, "started\n\nstderr:\nwarn\n");
  EXPECT_TRUE(r.metadata.empty());
  const pid_t background = std::stoi(test::read_file((work() / "bg.pid").string()));
  // A killed process does not vanish at once, so its end is polled for up to five seconds instead
  // of being checked a single time.
  EXPECT_TRUE(test::wait_until([&] { return process_gone(background); }, std::chrono::seconds(5)));
}

TEST_F(LocalPC, ShellTimeOutKeepsTheStartAndEndOfLongOutput) {
  // 12000 characters: 'a' x 6000 then 'b' x 6000, then the command hangs.
  const SkillResult r = call(args({{"action", "shell"},
                                   {"command", "head -c 6000 /dev/zero | tr '\\0' a; head -c 6000 /dev/zero | tr '\\0' b; "
                                               "printf short >&2; sleep 100"},
                                   {"timeout", 2.5}}));
  EXPECT_EQ(r.error, "Command timed out after 2.5s");
  // After a time-out both ends of the output are kept, because the last lines often show where the
  // command hung. The first 5000 characters are all "a" and the last 5000 all "b"; the 2000
  // between them, half of each letter, are dropped. A command that finishes keeps only the start.
  EXPECT_EQ(r.output, std::string(5000, 'a') + "\n... (truncated) ...\n" + std::string(5000, 'b') + "\nstderr:\nshort");
}

TEST_F(LocalPC, ShellNothingCapturedBeforeTheLimitGivesEmptyOutput) {
  const SkillResult r = call(args({{"action", "shell"}, {"command", "sleep 100"}, {"timeout", 0.2}}));
  EXPECT_EQ(r.error, "Command timed out after 0.2s");
  // The "(no output)" placeholder belongs to commands that finished; after a time-out the output
  // is really empty.
  EXPECT_EQ(r.output, "");
}

TEST_F(LocalPC, CancellingTheCallEndsTheCommandGroup) {
  SkillContext ctx;
  // The test keeps ctx so that it can still reach the token once the call is running.
  ctx.cancel = make_cancel_token();
  // The task is not waited for yet, but the command has to be running already: the next step waits
  // for a file that only the command writes.
  auto task = skill_.execute(ctx, args({{"action", "shell"}, {"command", "sleep 100 & echo $! > c.pid; sleep 100"}}));
  // The shell creates the file for the redirection before echo writes to it. Waiting for existence
  // alone could read an empty file, and std::stoi would throw on it.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(work() / "c.pid") && fs::file_size(work() / "c.pid") > 0; }));
  ctx.cancel->cancel();
  const SkillResult r = test::run(std::move(task));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command cancelled");
  const pid_t background = std::stoi(test::read_file((work() / "c.pid").string()));
  // The background sleep is not the process the tool started directly, so its end shows that
  // cancelling reaches the whole group and not just the shell.
  EXPECT_TRUE(test::wait_until([&] { return process_gone(background); }, std::chrono::seconds(5)));
}

}  // namespace
