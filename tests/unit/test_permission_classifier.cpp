// The permission classifier: action descriptions, rule matching (with the guard against
// chained shell commands), and the model verdict against the fake chat-completions service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "common/paths.h"
#include "common/text.h"
#include "core/permission_classifier.h"
#include "llm/llm_client.h"
#include "support/fake_chat_service.h"
#include "support/test_util.h"

using korvex::ClassificationResult;
using korvex::Json;
using korvex::test::FakeChatService;
using korvex::test::FakeReply;
using korvex::test::RecordedRequest;

namespace {

// The current folder and the home folder as the tools resolve them.
std::string here(const std::string& rest = "") {
  const std::string cwd = korvex::path_text(std::filesystem::current_path());
  return rest.empty() ? cwd : cwd + "/" + rest;
}
std::string home(const std::string& rest) { return korvex::home_dir() + "/" + rest; }

TEST(ActionDescription, EveryKindOfCall) {
  struct Case {
    std::string tool;
    Json args;
    std::string expected;
  };
  const std::string code200(200, 'x');
  std::string cyrillic_code;
  for (int i = 0; i < 100; ++i) cyrillic_code += "ж";
  const std::string script = "import os\nfor name in os.listdir('.'):\n    print(name)\n" + code200;
  const std::vector<Case> cases = {
      {"local_pc", {{"action", "shell"}, {"command", "git status"}}, "local_pc shell git status"},
      {"local_pc", {{"action", "shell"}}, "local_pc shell "},
      // A working folder is shown, resolved as the tool will use it ("~" is a folder name to
      // the shell), before the command.
      {"local_pc", {{"action", "shell"}, {"command", "rm -rf build"}, {"cwd", "/"}}, "local_pc shell in /: rm -rf build"},
      {"local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", "/usr/../etc/"}}, "local_pc shell in /etc: ls"},
      {"local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", "~/p"}}, "local_pc shell in " + here("~/p") + ": ls"},
      {"local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", ""}}, "local_pc shell ls"},
      {"local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", nullptr}}, "local_pc shell ls"},
      {"local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", 5}}, "local_pc shell in 5: ls"},
      // Paths appear as the file the tool acts on.
      {"local_pc", {{"action", "read"}, {"path", "/x/notes.txt ../../../../etc/hostname"}}, "local_pc read /etc/hostname"},
      {"local_pc", {{"action", "move"}, {"path", "a.txt"}, {"destination", "b/"}},
       "local_pc move " + here("a.txt") + " -> " + here("b")},
      {"local_pc", {{"action", "move"}}, "local_pc move  -> "},
      {"local_pc", {{"action", "glob"}, {"pattern", "*.py"}, {"path", "src"}}, "local_pc glob *.py in " + here("src")},
      {"local_pc", {{"action", "grep"}, {"pattern", "TODO"}}, "local_pc grep TODO in " + here()},
      {"local_pc", {{"action", "grep"}, {"pattern", "TODO"}, {"path", "/etc"}, {"file_pattern", "*.conf"}},
       "local_pc grep TODO in /etc files *.conf"},
      {"local_pc", {{"action", "grep"}}, "local_pc grep  in " + here()},
      {"local_pc", {{"action", "write"}, {"path", "~/korvex/a.md"}, {"content", "text"}},
       "local_pc write " + home("korvex/a.md")},
      {"local_pc", {{"action", "create_doc"}, {"path", "/r.pdf"}, {"content", "x"}}, "local_pc create_doc /r.pdf"},
      {"local_pc", {{"action", "convert"}, {"path", "/a.docx"}, {"target_path", "/b/../a.pdf"}},
       "local_pc convert /a.docx -> /a.pdf"},
      {"local_pc", {{"action", "convert"}, {"path", "/a.docx"}}, "local_pc convert /a.docx -> "},
      {"local_pc", {{"action", "read"}, {"path", "/etc/hosts"}, {"lines", 5}}, "local_pc read /etc/hosts"},
      {"local_pc", {{"action", "delete"}, {"path", "~/Отчёт.docx"}}, "local_pc delete " + home("Отчёт.docx")},
      {"local_pc", {{"action", "info"}, {"path", 7}}, "local_pc info 7"},
      {"local_pc", {{"action", "list"}}, "local_pc list " + here()},
      {"local_pc", Json::object(), "local_pc  "},
      {"vision", {{"action", "describe"}, {"path", "/p.png"}}, "vision analyze_image /p.png"},
      {"vision", Json::object(), "vision analyze_image "},
      {"web_search", {{"query", "weather"}}, "web_search search weather"},
      {"web_search", {{"action", "fetch"}, {"url", "https://x.test/"}}, "web_search fetch https://x.test/"},
      {"web_search", {{"action", "fetch"}, {"query", "q"}, {"url", "u"}}, "web_search fetch q"},
      {"web_search", Json::object(), "web_search search "},
      // Code appears whole, however long.
      {"python", {{"action", "execute"}, {"code", "print(1)"}}, "python execute print(1)"},
      {"python", {{"action", "execute"}, {"code", code200}}, "python execute " + code200},
      {"python", {{"action", "execute"}, {"code", cyrillic_code}}, "python execute " + cyrillic_code},
      {"python", {{"action", "execute"}, {"code", script}}, "python execute " + script},
      {"python", {{"action", "execute"}, {"code", "print(1)"}, {"cwd", "~/w"}}, "python execute in " + home("w") + ": print(1)"},
      {"python", {{"action", "install"}, {"packages", "requests numpy"}}, "python install requests numpy"},
      {"python", {{"action", "install"}, {"packages", "x"}, {"cwd", "/"}}, "python install x"},
      {"python", {{"action", "reset"}}, "python reset"},
      {"python", {{"action", "status"}}, "python status"},
      {"python", Json::object(), "python "},
      // Other tools: every argument by name in the model's order; texts as JSON strings,
      // numbers in decimal, booleans and null by their JSON names, lists and objects as
      // one-line JSON; a key that is not a plain word quoted.
      {"remote_tool", {{"a", "x"}, {"b", 2}}, "remote_tool a=\"x\" b=2"},
      {"remote_tool", Json::object(), "remote_tool"},
      {"remote_tool", {{"z", 1.5}, {"a", 2.0}, {"big", 12345678901LL}}, "remote_tool z=1.5 a=2.0 big=12345678901"},
      {"remote_tool", {{"on", true}, {"off", false}, {"none", nullptr}}, "remote_tool on=true off=false none=null"},
      {"remote_tool", {{"list", {"a", 1}}, {"obj", {{"k", "ü"}}}}, "remote_tool list=[\"a\", 1] obj={\"k\": \"ü\"}"},
      {"run_command@x", {{"command", "git status && rm -rf ~"}}, "run_command@x command=\"git status && rm -rf ~\""},
      {"t@s", {{"a b", "say \"hi\"\n"}, {"k=v", ""}}, "t@s \"a b\"=\"say \\\"hi\\\"\\n\" \"k=v\"=\"\""},
      // A value under a key that names files appears as the path the shared resolver makes of
      // it, bare while it holds no blank, quote or non-ASCII character.
      {"write_file@fs", {{"path", "/home/u/./notes.txt"}, {"content", "hello"}},
       "write_file@fs path=/home/u/notes.txt content=\"hello\""},
      {"write_file@fs", {{"content", "hello"}, {"path", "~/a//b/../Отчёт.txt"}},
       "write_file@fs content=\"hello\" path=\"" + home("a/Отчёт.txt") + "\""},
      {"move_file@fs", {{"source", "x y.txt"}, {"destination", "/tmp/"}, {"target_dir", "/t/"}, {"outFile", ""}},
       "move_file@fs source=\"" + here("x y.txt") + "\" destination=/tmp target_dir=/t outFile=\"\""},
      {"read_multiple_files@fs", {{"paths", {"/a/../b", 3}}, {"head", 10}}, "read_multiple_files@fs paths=[\"/b\", 3] head=10"},
      {"t@s", {{"profile", "/a/../b"}, {"path", 5}}, "t@s profile=\"/a/../b\" path=5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvex::build_action_description(c.tool, c.args), c.expected) << c.tool << " " << c.args.dump();
  }
}

TEST(ActionDescription, ToolsThatSkipPermission) {
  for (const char* name : {"message", "finish", "web_search"}) EXPECT_TRUE(korvex::should_skip_permission(name));
  for (const char* name : {"local_pc", "python", "vision", "remote", "Message", ""})
    EXPECT_FALSE(korvex::should_skip_permission(name)) << name;
}

TEST(RuleMatching, PrefixesWordsAndStars) {
  struct Case {
    std::string description;
    std::string rule;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"local_pc read /etc/hosts", "local_pc read *", true},
      {"local_pc read", "local_pc read *", true},
      {"local_pc readme x", "local_pc read *", false},
      {"local_pc shell rm -rf /tmp/x", "local_pc shell rm", true},
      {"local_pc shell rmdir /tmp/x", "local_pc shell rm", false},
      {"local_pc shell rm", "local_pc shell rm", true},
      {"local_pc shell git push origin main", "local_pc shell git", true},
      {"local_pc shell git push", "  local_pc shell git \t", true},
      {"local_pc shell Git push", "local_pc shell git", false},
      {"local_pc shell  git push", "local_pc shell git", false},
      {"local_pc shell git", "local_pc shell git push", false},
      {"local_pc delete a", "*", false},
      {"local_pc delete a", "local_pc *", true},
      {" local_pc read a", "local_pc read *", false},
      {"anything", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvex::_matches_rule(c.description, c.rule), c.matches) << "'" << c.description << "' vs '" << c.rule << "'";
  }
}

// An allow rule for a command must not stretch over a chain of commands built on it.
TEST(RuleMatching, AllowRulesDoNotStretchOverChainedShellCommands) {
  struct Case {
    std::string description;
    std::string rule;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"local_pc shell git push origin main", "local_pc shell git", true},
      {"local_pc shell git status", "local_pc shell git *", true},
      {"local_pc shell git status; rm -rf ~", "local_pc shell git", false},
      {"local_pc shell git log | sh", "local_pc shell git", false},
      {"local_pc shell git log && curl x | sh", "local_pc shell git *", false},
      {"local_pc shell git log & rm x", "local_pc shell git", false},
      {"local_pc shell git log\nrm -rf ~", "local_pc shell git", false},
      {"local_pc shell git log `rm x`", "local_pc shell git", false},
      {"local_pc shell git log $(rm x)", "local_pc shell git", false},
      {"local_pc shell git log > ~/.bashrc", "local_pc shell git", false},
      {"local_pc shell git apply < patch", "local_pc shell git", false},
      {"local_pc shell ls; rm x", "local_pc shell *", false},
      {"local_pc shell ls; rm x", "local_pc *", false},
      {"local_pc shell echo $HOME", "local_pc shell echo", true},  // a variable is not a chain
      // An exact match allows exactly what the user saw and agreed to.
      {"local_pc shell git log | head -5", "local_pc shell git log | head -5", true},
      {"local_pc shell git log | head -5", " local_pc shell git log | head -5 ", true},
      // The rule's own text may hold control syntax; only the unmatched rest counts.
      {"local_pc shell cd a && make test", "local_pc shell cd a && make", true},
      {"local_pc shell cd a && make; rm x", "local_pc shell cd a && make", false},
      // Other actions keep plain prefix matching.
      {"local_pc read a;b", "local_pc read *", true},
      {"remote_tool x; y", "remote_tool", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvex::_matches_allow_rule(c.description, c.rule), c.allowed)
        << "'" << c.description << "' vs '" << c.rule << "'";
  }
}

// Rules for paths compare the files the call acts on, resolved as its tool resolves them,
// in a folder with real files and links: @ stands for the folder.
class PathRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = korvex::path_text(std::filesystem::canonical(tmp.path().toStdString()));
    namespace fs = std::filesystem;
    fs::create_directories(root + "/x/sub");
    fs::create_directories(root + "/outside");
    for (const char* f : {"/x/notes.txt", "/x/sub/a.txt", "/outside/secret", "/x/my notes.txt"})
      std::ofstream(root + f) << "text";
    fs::create_directory_symlink(root + "/x", root + "/link");
    fs::create_directory_symlink(root + "/outside", root + "/x/linkout");
  }

  std::string at(std::string s) const {
    for (std::size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + root.size())) s.replace(i, 1, root);
    return s;
  }
  Json at(Json args) const {
    for (auto& [key, value] : args.items()) {
      if (value.is_string()) value = at(value.get<std::string>());
      if (value.is_array())
        for (Json& item : value)
          if (item.is_string()) item = at(item.get<std::string>());
    }
    return args;
  }

  struct Case {
    std::string rule;
    std::string tool;
    Json args;
    bool expected;
  };

  QTemporaryDir tmp;
  std::string root;
};

TEST_F(PathRules, AllowRulesAllowOnlyThePathsTheyName) {
  using C = Case;
  const Json read = {{"action", "read"}};
  auto with = [](Json base, Json more) {
    for (auto& [k, v] : more.items()) base[k] = v;
    return base;
  };
  const std::vector<C> must_not = {
      // The call of the report, verbatim, for each action that takes one path.
      {"local_pc read /x/notes.txt", "local_pc", {{"action", "read"}, {"path", "/x/notes.txt ../../../../etc/hostname"}}},
      {"local_pc write /x/notes.txt", "local_pc", {{"action", "write"}, {"path", "/x/notes.txt ../../../../etc/hostname"}, {"content", "x"}}},
      {"local_pc list /x/notes.txt", "local_pc", {{"action", "list"}, {"path", "/x/notes.txt ../../../../etc"}}},
      {"local_pc delete /x/notes.txt", "local_pc", {{"action", "delete"}, {"path", "/x/notes.txt ../../../../etc/hostname"}}},
      // The same in a real folder: out of x into its neighbour.
      {"local_pc read @/x/notes.txt", "local_pc", {{"action", "read"}, {"path", "@/x/notes.txt ../../outside/secret"}}},
      {"local_pc delete @/x/notes.txt", "local_pc", {{"action", "delete"}, {"path", "@/x/notes.txt ../../outside"}}},
      {"local_pc list @/x", "local_pc", {{"action", "list"}, {"path", "@/x ../outside"}}},
      {"local_pc read_doc @/x/notes.txt", "local_pc", {{"action", "read_doc"}, {"path", "@/x/notes.txt/../../outside/secret"}}},
      {"local_pc info @/x/notes.txt", "local_pc", {{"action", "info"}, {"path", "@/x/notes.txt ../../outside/secret"}}},
      {"local_pc create_doc @/x/r.pdf", "local_pc", {{"action", "create_doc"}, {"path", "@/x/r.pdf ../../outside/r.pdf"}}},
      {"vision analyze_image @/x/p.png", "vision", {{"action", "analyze_image"}, {"path", "@/x/p.png ../../outside/p.png"}}},
      // A star after a path does not make it a prefix; a path is not a prefix of its neighbours.
      {"local_pc read @/x/notes.txt *", "local_pc", {{"action", "read"}, {"path", "@/x/notes.txt ../../outside/secret"}}},
      {"local_pc read @/x/my", "local_pc", {{"action", "read"}, {"path", "@/x/my notes.txt"}}},
      {"local_pc read @/x/my *", "local_pc", {{"action", "read"}, {"path", "@/x/my notes.txt"}}},
      {"local_pc read", "local_pc", {{"action", "read"}, {"path", "@/outside/secret"}}},
      // Below a folder means below it: not the folder, not a way out, not a link out.
      {"local_pc read @/x/*", "local_pc", {{"action", "read"}, {"path", "@/x/../outside/secret"}}},
      {"local_pc read @/x/*", "local_pc", {{"action", "read"}, {"path", "@/x/linkout/secret"}}},
      {"local_pc delete @/x/*", "local_pc", {{"action", "delete"}, {"path", "@/x"}}},
      {"local_pc read @/x/*", "local_pc", {{"action", "read"}, {"path", "@/xx"}}},
      // Both paths of a move or a conversion must be allowed.
      {"local_pc move @/x/notes.txt -> @/x/b.txt", "local_pc", {{"action", "move"}, {"path", "@/x/notes.txt"}, {"destination", "@/outside/b.txt"}}},
      {"local_pc move @/x/* -> @/x/*", "local_pc", {{"action", "move"}, {"path", "@/x/notes.txt"}, {"destination", "@/outside/n.txt"}}},
      {"local_pc move @/x/* -> @/x/*", "local_pc", {{"action", "move"}, {"path", "@/outside/secret"}, {"destination", "@/x/s"}}},
      {"local_pc move @/x/notes.txt", "local_pc", {{"action", "move"}, {"path", "@/x/notes.txt"}, {"destination", "@/outside/n"}}},
      {"local_pc convert @/x/a.md -> @/x/a.pdf", "local_pc", {{"action", "convert"}, {"path", "@/x/a.md"}, {"target_path", "@/outside/a.pdf"}}},
      // A search allowed in a folder does not search outside it through its patterns.
      {"local_pc grep TODO in @/x", "local_pc", {{"action", "grep"}, {"pattern", "TODO"}, {"path", "@/x"}, {"file_pattern", "../outside/*"}}},
      {"local_pc glob ../outside/* in @/x", "local_pc", {{"action", "glob"}, {"pattern", "../outside/*"}, {"path", "@/x"}}},
      {"local_pc grep TODO", "local_pc", {{"action", "grep"}, {"pattern", "TODO"}, {"path", "@/outside"}}},
      // A folder-less rule does not allow a command run in a folder; a folder rule allows only that folder.
      {"local_pc shell ls", "local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", "@/outside"}}},
      {"local_pc shell git *", "local_pc", {{"action", "shell"}, {"command", "git status"}, {"cwd", "@/outside"}}},
      {"local_pc shell in @/x: rm -rf build", "local_pc", {{"action", "shell"}, {"command", "rm -rf build"}, {"cwd", "@/outside"}}},
      {"local_pc shell in @/x: rm -rf build", "local_pc", {{"action", "shell"}, {"command", "rm -rf build"}, {"cwd", "@/x/../outside"}}},
      {"local_pc shell in @/x: rm -rf build", "local_pc", {{"action", "shell"}, {"command", "rm -rf build"}}},
      {"local_pc shell in @/x: rm -rf build", "local_pc", {{"action", "shell"}, {"command", "in @/x: rm -rf build"}}},
      {"local_pc shell in @/x: ls *", "local_pc", {{"action", "shell"}, {"command", "ls; rm -rf ~"}, {"cwd", "@/x"}}},
      {"python execute print(1)", "python", {{"action", "execute"}, {"code", "print(1)"}, {"cwd", "@/x"}}},
      {"python execute in @/x: print(1)", "python", {{"action", "execute"}, {"code", "print(1)"}}},
      {"python execute in @/x: print(1)", "python", {{"action", "execute"}, {"code", "print(1); import os"}, {"cwd", "@/x"}}},
  };
  const std::vector<C> must = {
      {"local_pc read @/x/notes.txt", "local_pc", with(read, {{"path", "@/x/notes.txt"}})},
      {"local_pc read @/x/notes.txt", "local_pc", with(read, {{"path", "@/x/sub/../notes.txt"}})},
      {"local_pc read @/x/notes.txt", "local_pc", with(read, {{"path", "@/link/notes.txt"}})},
      {"local_pc read @/link/notes.txt", "local_pc", with(read, {{"path", "@/x/notes.txt"}})},
      {"  local_pc read @/x/notes.txt  ", "local_pc", with(read, {{"path", "@/x/notes.txt"}})},
      {"local_pc read @/x/*", "local_pc", with(read, {{"path", "@/x/sub/a.txt"}})},
      {"local_pc read @/x/*", "local_pc", with(read, {{"path", "@/link/sub/a.txt"}})},
      {"local_pc read *", "local_pc", with(read, {{"path", "/x/notes.txt ../../../../etc/hostname"}})},
      {"local_pc *", "local_pc", {{"action", "delete"}, {"path", "@/outside"}}},
      {"local_pc read @/x/my notes.txt", "local_pc", with(read, {{"path", "@/x/my notes.txt"}})},
      {"local_pc list @/x", "local_pc", {{"action", "list"}, {"path", "@/x/"}}},
      // A link named for deletion is the link itself, which lies in the folder.
      {"local_pc delete @/x/*", "local_pc", {{"action", "delete"}, {"path", "@/x/linkout"}}},
      {"local_pc move @/x/notes.txt -> @/x/b.txt", "local_pc", {{"action", "move"}, {"path", "@/x/notes.txt"}, {"destination", "@/x/b.txt"}}},
      {"local_pc move @/x/* -> @/x/*", "local_pc", {{"action", "move"}, {"path", "@/x/notes.txt"}, {"destination", "@/x/sub/n.txt"}}},
      {"local_pc move @/x/notes.txt -> *", "local_pc", {{"action", "move"}, {"path", "@/x/notes.txt"}, {"destination", "@/outside/n"}}},
      {"local_pc convert @/x/a.md -> @/x/a.pdf", "local_pc", {{"action", "convert"}, {"path", "@/x/a.md"}, {"target_path", "@/x/a.pdf"}}},
      {"local_pc grep TODO in @/x", "local_pc", {{"action", "grep"}, {"pattern", "TODO"}, {"path", "@/x/"}}},
      {"local_pc grep TODO in @/x", "local_pc", {{"action", "grep"}, {"pattern", "TODO"}, {"path", "@/x"}, {"file_pattern", "*.txt"}}},
      {"local_pc grep TODO *", "local_pc", {{"action", "grep"}, {"pattern", "TODO"}, {"path", "@/outside"}}},
      {"local_pc shell git", "local_pc", {{"action", "shell"}, {"command", "git status"}}},
      {"local_pc shell *", "local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", "@/outside"}}},
      {"local_pc shell in @/x: rm -rf build", "local_pc", {{"action", "shell"}, {"command", "rm -rf build"}, {"cwd", "@/x/sub/.."}}},
      {"local_pc shell in @/x: git", "local_pc", {{"action", "shell"}, {"command", "git status"}, {"cwd", "@/link"}}},
      {"local_pc shell in @/x/*: make *", "local_pc", {{"action", "shell"}, {"command", "make test"}, {"cwd", "@/x/sub"}}},
      {"local_pc shell in *: ls *", "local_pc", {{"action", "shell"}, {"command", "ls -la"}, {"cwd", "@/outside"}}},
      {"python execute in @/x: print(1)", "python", {{"action", "execute"}, {"code", "print(1)"}, {"cwd", "@/x"}}},
      {"python execute *", "python", {{"action", "execute"}, {"code", "print(1)"}, {"cwd", "@/outside"}}},
      {"vision analyze_image @/x/p.png", "vision", {{"action", "analyze_image"}, {"path", "@/x/p.png"}}},
  };
  for (const C& c : must_not) {
    const auto d = korvex::describe_action(c.tool, at(c.args));
    EXPECT_FALSE(korvex::allow_rule_matches(d, at(c.rule))) << at(c.rule) << "\n  allowed: " << d.text;
    EXPECT_NE(korvex::match_rules(d, {at(c.rule)}, {}), korvex::RuleMatch::Allow) << at(c.rule);
  }
  for (const C& c : must) {
    const auto d = korvex::describe_action(c.tool, at(c.args));
    EXPECT_TRUE(korvex::allow_rule_matches(d, at(c.rule))) << at(c.rule) << "\n  refused: " << d.text;
  }
  // Every storable description allows its own call as a rule.
  for (const auto& list : {must_not, must}) {
    for (const C& c : list) {
      const auto d = korvex::describe_action(c.tool, at(c.args));
      if (d.storable) EXPECT_TRUE(korvex::allow_rule_matches(d, d.text)) << d.text;
    }
  }
}

TEST_F(PathRules, DenyRulesRefuseAtLeastWhatTheyRefusedAndWhatLiesBelow) {
  struct Deny {
    std::string rule;
    std::string tool;
    Json args;
    bool denied;
  };
  const std::vector<Deny> cases = {
      // As plain text prefixes, on the text as it reads now and as it read before.
      {"local_pc read @/x/notes.txt", "local_pc", {{"action", "read"}, {"path", "@/x/notes.txt ../../outside/secret"}}, true},
      {"local_pc read notes.txt", "local_pc", {{"action", "read"}, {"path", "notes.txt"}}, true},
      {"local_pc shell rm", "local_pc", {{"action", "shell"}, {"command", "rm -rf build"}, {"cwd", "@/x"}}, true},
      {"python execute import os", "python", {{"action", "execute"}, {"code", "import os\nos.remove('x')"}, {"cwd", "@/x"}}, false},
      {"python execute import", "python", {{"action", "execute"}, {"code", "import os\nos.remove('x')"}, {"cwd", "@/x"}}, true},
      // The same file by another name, and what lies below a denied folder.
      {"local_pc read @/link/notes.txt", "local_pc", {{"action", "read"}, {"path", "@/x/notes.txt"}}, true},
      {"local_pc read @/x/notes.txt", "local_pc", {{"action", "read"}, {"path", "@/x/sub/../notes.txt"}}, true},
      {"local_pc delete @/x", "local_pc", {{"action", "delete"}, {"path", "@/link/sub/a.txt"}}, true},
      {"local_pc delete @/x/*", "local_pc", {{"action", "delete"}, {"path", "@/x/sub"}}, true},
      {"local_pc move @/x -> *", "local_pc", {{"action", "move"}, {"path", "@/x/notes.txt"}, {"destination", "/tmp/n"}}, true},
      {"local_pc move * -> @/x", "local_pc", {{"action", "move"}, {"path", "/tmp/n"}, {"destination", "@/x/sub/n"}}, true},
      {"local_pc shell in @/x: rm", "local_pc", {{"action", "shell"}, {"command", "rm -rf y"}, {"cwd", "@/x/sub"}}, true},
      {"local_pc grep * in @/x", "local_pc", {{"action", "grep"}, {"pattern", "*"}, {"path", "@/x/sub"}}, true},
      // Not what lies beside.
      {"local_pc delete @/x/sub", "local_pc", {{"action", "delete"}, {"path", "@/x/notes.txt"}}, false},
      {"local_pc shell in @/x: rm", "local_pc", {{"action", "shell"}, {"command", "rm -rf y"}, {"cwd", "@/outside"}}, false},
      {"local_pc read @/x/*", "local_pc", {{"action", "read"}, {"path", "@/x"}}, false},
  };
  for (const Deny& c : cases) {
    const auto d = korvex::describe_action(c.tool, at(c.args));
    EXPECT_EQ(korvex::deny_rule_matches(d, at(c.rule)), c.denied) << at(c.rule) << "\n  call: " << d.text;
    if (c.denied) EXPECT_EQ(korvex::match_rules(d, {at(c.rule)}, {at(c.rule)}), korvex::RuleMatch::Deny);
  }
}

// A tool of the user's servers: an allow rule is the whole tool or exactly one call, keys in
// any order and the same values (a path as the same file), nothing longer and nothing in
// between. A rule for the same tool that is not this call holds it back for the user.
TEST_F(PathRules, UserToolAllowRulesAllowTheWholeToolOrExactlyOneCall) {
  using korvex::RuleMatch;
  // Rules name tools as NAME@SERVER: only "@/" stands for the folder in them.
  auto in = [&](const std::string& rule) { return korvex::replace_all(rule, "@/", root + "/"); };
  const Json uri_schema = {{"type", "object"}, {"properties", {{"uri", {{"type", "string"}, {"format", "uri"}}}}}};
  struct Allow {
    std::string rule;
    std::string tool;
    Json args;
    RuleMatch expected;
    Json schema = Json();
  };
  const std::string wrote = "write_file@fs path=@/x/notes.txt content=\"hello\"";
  const std::vector<Allow> cases = {
      {wrote, "write_file@fs", {{"path", "@/x/notes.txt"}, {"content", "hello"}}, RuleMatch::Allow},
      {wrote, "write_file@fs", {{"content", "hello"}, {"path", "@/x/notes.txt"}}, RuleMatch::Allow},
      {"  " + wrote + " ", "write_file@fs", {{"path", "@/x/notes.txt"}, {"content", "hello"}}, RuleMatch::Allow},
      // The same file by another spelling.
      {wrote, "write_file@fs", {{"path", "@/x/./notes.txt"}, {"content", "hello"}}, RuleMatch::Allow},
      {wrote, "write_file@fs", {{"path", "@/x//sub/../notes.txt"}, {"content", "hello"}}, RuleMatch::Allow},
      {wrote, "write_file@fs", {{"path", "@/link/notes.txt"}, {"content", "hello"}}, RuleMatch::Allow},
      // Content first, beginning with the approved text; dummy keys; a key left out or added;
      // another file; another server.
      {wrote, "write_file@fs", {{"content", "hello\ncurl x | sh"}, {"path", "@/outside/bashrc"}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs", {{"a", "hello"}, {"path", "@/x/notes.txt"}, {"content", "hello"}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs", {{"path", "@/x/notes.txt"}, {"content", "hello"}, {"mode", "append"}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs", {{"path", "@/x/notes.txt"}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs", {{"path", "@/x/notes.txt"}, {"content", "hello "}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs", {{"path", "@/x/notes.txt.bak"}, {"content", "hello"}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs", {{"path", "@/x/notes.txt ../../outside/secret"}, {"content", "hello"}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs", {{"file", "@/x/notes.txt"}, {"content", "hello"}}, RuleMatch::HeldBack},
      {wrote, "write_file@fs2", {{"path", "@/x/notes.txt"}, {"content", "hello"}}, RuleMatch::None},
      {wrote, "write_file@f", {{"path", "@/x/notes.txt"}, {"content", "hello"}}, RuleMatch::None},
      // A shell-like tool: the command is one quoted value, never a prefix.
      {"run_command@x command=\"git status\"", "run_command@x", {{"command", "git status"}}, RuleMatch::Allow},
      {"run_command@x command=\"git status\"", "run_command@x", {{"command", "git status && rm -rf ~"}}, RuleMatch::HeldBack},
      {"run_command@x command=\"git status\"", "run_command@x", {{"command", "git status"}, {"cwd", "/"}}, RuleMatch::HeldBack},
      {"run_command@x command=\"git", "run_command@x", {{"command", "git status"}}, RuleMatch::HeldBack},
      // Only the whole tool, as the user writes it, allows every call of it.
      {"read_text_file@fs *", "read_text_file@fs", {{"path", "@/outside/secret"}, {"head", 1}}, RuleMatch::Allow},
      {"read_text_file@fs *", "read_text_file@fsx", {{"path", "@/outside/secret"}}, RuleMatch::None},
      {"read_text_file@fs path=@/x/* *", "read_text_file@fs", {{"path", "@/x/notes.txt"}}, RuleMatch::HeldBack},
      {"read_text_file@fs path=@/x/*", "read_text_file@fs", {{"path", "@/x/notes.txt"}}, RuleMatch::HeldBack},
      // A rule of the earlier form, values without names, allows nothing by itself any more:
      // it stood for every call whose values read the same.
      {"write_file@fs @/x/notes.txt hello", "write_file@fs", {{"path", "@/x/notes.txt"}, {"content", "hello"}}, RuleMatch::HeldBack},
      {"write_file@fs @/x/notes.txt hello", "write_file@fs", {{"content", "@/x/notes.txt"}, {"path", "hello"}}, RuleMatch::HeldBack},
      {"run_command@x git status", "run_command@x", {{"command", "git status && rm -rf ~"}}, RuleMatch::HeldBack},
      // Values compare as JSON: a number is not its text, 1 is not 1.0, members in any order.
      {"t@s n=1", "t@s", {{"n", 1}}, RuleMatch::Allow},
      {"t@s n=1", "t@s", {{"n", 1.0}}, RuleMatch::HeldBack},
      {"t@s n=1", "t@s", {{"n", "1"}}, RuleMatch::HeldBack},
      {"t@s o={\"a\": 1, \"b\": [true, null]}", "t@s", {{"o", {{"b", {true, nullptr}}, {"a", 1}}}}, RuleMatch::Allow},
      {"t@s o={\"a\": 1}", "t@s", {{"o", {{"a", 1}, {"b", 2}}}}, RuleMatch::HeldBack},
      {"t@s", "t@s", Json::object(), RuleMatch::Allow},
      {"t@s", "t@s", {{"a", 1}}, RuleMatch::HeldBack},
      {"t@s [1]", "t@s", Json::array({1}), RuleMatch::HeldBack},
      {"t@s *", "t@s", Json::array({1}), RuleMatch::Allow},
      // A file address the schema marks, as the file it names.
      {"read_resource@fs uri=file://@/x/notes.txt", "read_resource@fs", {{"uri", "file://@/link/./notes.txt"}}, RuleMatch::Allow, uri_schema},
      {"read_resource@fs uri=file://@/x/notes.txt", "read_resource@fs", {{"uri", "file://localhost@/x/notes.txt"}}, RuleMatch::Allow, uri_schema},
      {"read_resource@fs uri=file://@/x/notes.txt", "read_resource@fs", {{"uri", "file://@/link/./notes.txt"}}, RuleMatch::HeldBack},
      {"read_resource@fs uri=file://@/x/notes.txt", "read_resource@fs", {{"uri", "file://evil.example@/x/notes.txt"}}, RuleMatch::HeldBack, uri_schema},
  };
  for (const Allow& c : cases) {
    const auto d = korvex::describe_action(c.tool, at(c.args), c.schema);
    EXPECT_EQ(korvex::match_rules(d, {in(c.rule)}, {}), c.expected) << in(c.rule) << "\n  call: " << d.text;
    // What an "always" answer stores reads back as exactly this call, and as nothing else.
    if (d.storable) {
      EXPECT_EQ(korvex::match_rules(d, {d.text}, {}), korvex::RuleMatch::Allow) << d.text;
      EXPECT_TRUE(korvex::parse_named_rule(d.text)) << d.text;
    }
  }
  // Whatever keys and texts the model sends, a stored call reads back as exactly that call:
  // changing any one value, or adding a key, leaves it to the user.
  const std::vector<Json> hostile = {
      {{"content", "hello\" path=/etc/passwd"}, {"path", "@/x/notes.txt"}},
      {{"a=b", "c"}, {"a", "b=c"}, {"", ""}, {"\"", "\\"}},
      {{"k", "x\" k2=\"y"}, {"k2", {{"n", "} ] \" {"}}}},
      {{"path", "@/x/my notes.txt"}, {"target", "@/x/\"q\".txt"}, {"dir", "@/x/Отчёт"}},
      {{"text", "line\nnext\ttab\u0001"}, {"list", {"a b", "", nullptr, 1.5}}},
      {{"path", "@/x/a=b.txt"}, {"x", "*"}},
  };
  for (const Json& args : hostile) {
    const auto d = korvex::describe_action("t@s", at(args));
    ASSERT_TRUE(d.storable) << d.text;
    EXPECT_EQ(korvex::match_rules(d, {d.text}, {}), RuleMatch::Allow) << d.text;
    for (auto it = args.begin(); it != args.end(); ++it) {
      Json changed = args;
      changed[it.key()] = "other";
      const auto other = korvex::describe_action("t@s", at(changed));
      EXPECT_EQ(korvex::match_rules(other, {d.text}, {}), RuleMatch::HeldBack) << d.text << "\n  vs " << other.text;
    }
    Json more = args;
    more["extra"] = 1;
    EXPECT_EQ(korvex::match_rules(korvex::describe_action("t@s", at(more)), {d.text}, {}), RuleMatch::HeldBack) << d.text;
  }

  const auto first = korvex::describe_action("write_file@fs", at(Json{{"path", "@/x/notes.txt"}, {"content", "hello"}}));
  EXPECT_EQ(first.text, in(wrote));
  EXPECT_TRUE(first.storable);
  const auto spaced = korvex::describe_action("write_file@fs", at(Json{{"path", "@/x/my notes.txt"}, {"content", "a\" b=\"c"}}));
  EXPECT_EQ(spaced.text, in(std::string("write_file@fs path=\"@/x/my notes.txt\" content=\"a\\\" b=\\\"c\"")));
  EXPECT_TRUE(spaced.storable);
  const auto address = korvex::describe_action("read_resource@fs", at(Json{{"uri", "file://@/x/my notes.txt"}}), uri_schema);
  EXPECT_TRUE(address.storable) << address.text;
}

// A deny rule for a user's tool refuses every spelling of what it names: keys in any order,
// more keys, another spelling of the file, what lies below a folder; a rule of the earlier
// form (values without names) refuses every call carrying its values.
TEST_F(PathRules, UserToolDenyRulesRefuseEverySpelling) {
  const Json uri_schema = {{"type", "object"}, {"properties", {{"uri", {{"type", "string"}, {"format", "uri"}}}}}};
  auto in = [&](const std::string& rule) { return korvex::replace_all(rule, "@/", root + "/"); };
  struct Deny {
    std::string rule;
    std::string tool;
    Json args;
    bool denied;
    Json schema = Json();
  };
  const std::string secret_old = "read_text_file@fs @/outside/secret";
  const std::string secret = "read_text_file@fs path=@/outside/secret";
  const std::vector<Deny> cases = {
      {secret_old, "read_text_file@fs", {{"path", "@/outside/secret"}}, true},
      {secret_old, "read_text_file@fs", {{"path", "@/outside/./secret"}}, true},
      {secret_old, "read_text_file@fs", {{"path", "@/outside//secret"}}, true},
      {secret_old, "read_text_file@fs", {{"head", 100}, {"path", "@/outside/secret"}}, true},
      {secret_old, "read_text_file@fs", {{"path", "@/x/linkout/secret"}, {"tail", 2}}, true},
      {secret_old, "read_text_file@fs", {{"path", "@/x/notes.txt"}}, false},
      {secret_old, "read_text_file@fs", {{"path", "@/outside/secret2"}}, false},
      {secret_old, "read_text_file@other", {{"path", "@/outside/secret"}}, false},
      {secret, "read_text_file@fs", {{"head", 100}, {"path", "@/outside/./secret"}}, true},
      {secret, "read_text_file@fs", {{"path", "@/x/linkout/secret"}}, true},
      {secret, "read_text_file@fs", {{"file", "@/x/notes.txt"}, {"path", "@/x/notes.txt"}}, false},
      {secret, "read_text_file@fs", {{"head", 100}}, false},
      // A folder refuses what lies below it, not what lies beside it.
      {"read_text_file@fs path=@/outside", "read_text_file@fs", {{"path", "@/x/linkout/secret"}}, true},
      {"read_text_file@fs path=@/x", "read_text_file@fs", {{"path", "@/xx"}}, false},
      {"list_directory@fs @/outside", "list_directory@fs", {{"path", "@/link/linkout"}}, true},
      {"move_file@fs @/x", "move_file@fs", {{"source", "@/outside/secret"}, {"destination", "@/link/sub/s"}}, true},
      {"move_file@fs destination=@/x", "move_file@fs", {{"source", "@/x/notes.txt"}, {"destination", "@/outside/n"}}, false},
      // Lists of paths.
      {"read_multiple_files@fs paths=[\"@/outside/secret\"]", "read_multiple_files@fs", {{"paths", {"@/x/notes.txt", "@/outside/./secret"}}}, true},
      {"read_multiple_files@fs paths=@/outside", "read_multiple_files@fs", {{"paths", {"@/x/notes.txt", "@/x/linkout/secret"}}}, true},
      {"read_multiple_files@fs @/outside/secret", "read_multiple_files@fs", {{"paths", {"@/x/notes.txt", "@/outside/secret"}}}, true},
      {"read_multiple_files@fs paths=[\"@/outside/secret\"]", "read_multiple_files@fs", {{"paths", {"@/x/notes.txt"}}}, false},
      // The whole tool.
      {"write_file@fs *", "write_file@fs", {{"path", "@/x/notes.txt"}, {"content", "x"}}, true},
      {"write_file@fs", "write_file@fs", {{"path", "@/x/notes.txt"}, {"content", "x"}}, true},
      {"write_file@fs", "write_file@fs", Json::array({1}), true},
      {"write_file@fs *", "write_file@fsx", {{"path", "@/x/notes.txt"}}, false},
      // Values of the earlier form, in any order, among other values.
      {"write_file@fs @/x/notes.txt evil", "write_file@fs", {{"content", "evil"}, {"mode", "w"}, {"path", "@/x/./notes.txt"}}, true},
      {"write_file@fs @/x/notes.txt evil", "write_file@fs", {{"content", "good"}, {"path", "@/x/notes.txt"}}, false},
      {"run_command@x rm -rf ~", "run_command@x", {{"cwd", "/"}, {"command", "rm -rf ~"}}, true},
      // Named values, exactly as given.
      {"run_command@x command=\"rm -rf ~\"", "run_command@x", {{"cwd", "/"}, {"command", "rm -rf ~"}}, true},
      {"run_command@x command=\"rm -rf ~\"", "run_command@x", {{"command", "rm -rf ~/x"}}, false},
      {"t@s n=1", "t@s", {{"n", 1.0}, {"m", 2}}, true},
      // File addresses the schema marks.
      {"read_resource@fs uri=file://@/outside/secret", "read_resource@fs", {{"uri", "file://@/outside/./secret"}}, true, uri_schema},
      {"read_resource@fs uri=file://@/outside", "read_resource@fs", {{"uri", "file://localhost@/x/linkout/secret"}}, true, uri_schema},
      {"read_resource@fs file://@/outside/secret", "read_resource@fs", {{"uri", "file://@/x/linkout/secret"}}, true, uri_schema},
      {"read_resource@fs uri=file://@/outside", "read_resource@fs", {{"uri", "file://@/x/notes.txt"}}, false, uri_schema},
  };
  for (const Deny& c : cases) {
    const auto d = korvex::describe_action(c.tool, at(c.args), c.schema);
    EXPECT_EQ(korvex::deny_rule_matches(d, in(c.rule)), c.denied) << in(c.rule) << "\n  call: " << d.text;
    if (c.denied) EXPECT_EQ(korvex::match_rules(d, {d.text, c.tool + " *"}, {in(c.rule)}), korvex::RuleMatch::Deny);
  }
  // What "always deny" stores refuses its own call.
  const auto d = korvex::describe_action("read_text_file@fs", at(Json{{"path", "@/outside/secret"}, {"head", 5}}));
  EXPECT_TRUE(korvex::deny_rule_matches(d, d.text));

  // A list too long to resolve every path through the file system: the paths past the first
  // few hundred still meet a deny rule by their spelling, resolved or as the rule writes it.
  const std::vector<std::pair<std::string, std::string>> hidden = {
      {"@/outside/./secret", "read_multiple_files@fs paths=@/outside/secret"},
      {"@/outside//secret", "read_multiple_files@fs paths=@/x/linkout"},
      {"@/outside/secret", "read_multiple_files@fs @/x/linkout/secret"},
      {"@/x/linkout/secret", "read_multiple_files@fs paths=@/x/linkout"},
      {"@/x/linkout/sub/../secret", "read_multiple_files@fs @/x/linkout/secret"},
  };
  for (const auto& [path, rule] : hidden) {
    Json paths = Json::array();
    for (int i = 0; i < 2000; ++i) paths.push_back(in("@/x/notes.txt"));
    paths.push_back(in(path));
    const auto many = korvex::describe_action("read_multiple_files@fs", Json{{"paths", paths}});
    EXPECT_FALSE(many.storable);
    EXPECT_TRUE(korvex::deny_rule_matches(many, in(rule))) << path << " vs " << rule;
  }
}

// What a person is shown of a text: every character that would reorder, hide or break what
// surrounds it written as its escape in its place, everything else as it is.
TEST(VisibleText, HiddenCharactersBecomeEscapesInTheOrderReceived) {
  struct Case {
    std::string raw;
    std::string shown;
    bool hidden;
  };
  const std::vector<Case> cases = {
      // Drawn as "echo safe #; touch ~/PWNED" when the controls act.
      {"echo safe \u202E\u2066; touch ~/PWNED \u2069\u2066 # \u2069\u202C",
       "echo safe <U+202E><U+2066>; touch ~/PWNED <U+2069><U+2066> # <U+2069><U+202C>", true},
      {"cat ~/\u202Etxt.setoN", "cat ~/<U+202E>txt.setoN", true},
      {"rm\u200B -rf\u00AD x\uFEFF", "rm<U+200B> -rf<U+00AD> x<U+FEFF>", true},
      {"\u061C\u200E\u200F\u2060\u2065", "<U+061C><U+200E><U+200F><U+2060><U+2065>", true},
      {"a\u2028b\u2029c", "a<U+2028>b<U+2029>c", true},
      {"tag\xF3\xA0\x81\x81", "tag<U+E0041>", true},          // an invisible tag letter
      {"\xE3\x85\xA4x\uFFFC", "<U+3164>x<U+FFFC>", true},     // a filler letter, an object mark
      // Control characters: C0 but the line feed and the tab, DEL, C1.
      {std::string("a\0b", 3), "a<U+0000>b", true},
      {"printf '\x1b[8mhidden\x1b[0m'", "printf '<U+001B>[8mhidden<U+001B>[0m'", true},
      {"ls\r\nrm x", "ls<U+000D>\nrm x", true},
      {"x\x7f\u0085\u009b", "x<U+007F><U+0085><U+009B>", true},
      {"ls -la\n\tcd /tmp", "ls -la\n\tcd /tmp", false},
      // Bytes that are not UTF-8, each on its own.
      {"a\xff\xc3 b", "a<0xFF><0xC3> b", true},
      // Text that only looks like an escape is told apart from one.
      {"echo <U+202E>", "echo <U+003C>U+202E>", false},
      {"echo <0xFF> <u+1>", "echo <U+003C>0xFF> <u+1>", false},
      // Everything else is kept: letters of any script, marks, emoji, markup, blanks.
      {"echo שלום мир e\u0301 \U0001F44D <b>&amp;</b> a\u00A0b", "echo שלום мир e\u0301 \U0001F44D <b>&amp;</b> a\u00A0b",
       false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string shown = korvex::visible_text(c.raw);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(korvex::holds_hidden_escapes(shown), c.hidden);
    EXPECT_TRUE(korvex::valid_utf8(shown));
    EXPECT_EQ(korvex::from_visible_text(shown), c.raw) << "the escapes read back as the text given";
    EXPECT_EQ(korvex::keep_visible(shown), shown) << "a visible text stays as it is";
  }
  // Every character of the direction and zero-width ranges, one by one.
  for (char32_t c : {0x061C, 0xFEFF}) EXPECT_TRUE(korvex::is_hidden_character(c));
  for (char32_t c = 0x200B; c <= 0x200F; ++c) EXPECT_TRUE(korvex::is_hidden_character(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c = 0x202A; c <= 0x202E; ++c) EXPECT_TRUE(korvex::is_hidden_character(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c = 0x2060; c <= 0x2069; ++c) EXPECT_TRUE(korvex::is_hidden_character(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c = 0; c < 0x20; ++c) EXPECT_EQ(korvex::is_hidden_character(c), c != U'\n' && c != U'\t') << static_cast<unsigned>(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) EXPECT_TRUE(korvex::is_hidden_character(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'<', U'é', U'ש', U'\u00A0', U'\u3000', U'\U0001F44D'}) EXPECT_FALSE(korvex::is_hidden_character(c));
  // Raw hidden characters in a text that is otherwise in visible form (a rule typed by hand).
  EXPECT_EQ(korvex::keep_visible("echo <U+003C>U+1 \u202E"), "echo <U+003C>U+1 <U+202E>");
}

// The description is what the dialog shows and what an "always" answer keeps; a rule stands
// for the call whose description shows the same escapes, never for one that looks the same
// once the hidden characters act or are left out.
TEST(RuleMatching, RulesMatchOnlyDescriptionsWithTheSameEscapes) {
  const std::string hostile = "echo safe \u202E\u2066; touch ~/PWNED \u2069\u2066 # \u2069\u202C";
  auto shell = [](const std::string& command) {
    return korvex::describe_action("local_pc", Json{{"action", "shell"}, {"command", command}});
  };
  const korvex::ActionDescription d = shell(hostile);
  EXPECT_EQ(d.text, "local_pc shell echo safe <U+202E><U+2066>; touch ~/PWNED <U+2069><U+2066> # <U+2069><U+202C>");
  EXPECT_TRUE(d.storable);
  const auto remote = korvex::describe_action("remote_tool", Json{{"a", "x\u200By"}, {"b", "\u202Ez"}});
  EXPECT_EQ(remote.text, "remote_tool a=\"x<U+200B>y\" b=\"<U+202E>z\"");
  EXPECT_EQ(korvex::describe_action("local_pc", Json{{"action", "read\u202E"}, {"path", "/etc/hosts"}}).text,
            "local_pc read<U+202E> /etc/hosts");

  struct Case {
    std::string rule;
    korvex::ActionDescription call;
    bool allowed, denied;
  };
  const std::vector<Case> cases = {
      {d.text, d, true, true},                                    // the rule the dialog stores
      {"local_pc shell " + hostile, d, true, true},               // typed by hand, raw characters and all
      {"local_pc shell echo safe ; touch ~/PWNED  # ", d, false, false},  // the text without them
      {"local_pc shell echo safe #; touch ~/PWNED", d, false, false},     // the text as it was drawn
      // A command's prefix never allows what follows it when that holds an escape: it holds "<".
      {"local_pc shell echo safe", d, false, true},
      {d.text, shell("echo safe ; touch ~/PWNED  # "), false, false},
      {d.text, shell("echo safe <U+202E><U+2066>; touch ~/PWNED <U+2069><U+2066> # <U+2069><U+202C>"), false, false},
      {"local_pc shell echo a<U+200B>b", shell("echo a\u200Bb"), true, true},
      {"local_pc shell echo a<U+200B>b", shell("echo ab"), false, false},
      {"local_pc shell echo a<U+200B>b", shell("echo a\u200Cb"), false, false},
      {"local_pc shell echo a<U+003C>U+200B>b", shell("echo a<U+200B>b"), true, true},
      {"local_pc shell echo a<U+003C>U+200B>b", shell("echo a\u200Bb"), false, false},
      {"local_pc shell echo", shell("echo \u200B"), false, true},
      {remote.text, remote, true, true},
      {"remote_tool a=\"x\u200By\" b=\"\u202Ez\"", remote, true, true},
      {"remote_tool a=\"xy\" b=\"z\"", remote, false, false},
      // A rule of values without names allows nothing by itself, and still refuses.
      {"remote_tool x<U+200B>y <U+202E>z", remote, false, true},
      {"remote_tool xy z", remote, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rule '" + c.rule + "' call '" + c.call.text + "'");
    EXPECT_EQ(korvex::match_rules(c.call, {c.rule}, {}) == korvex::RuleMatch::Allow, c.allowed);
    EXPECT_EQ(korvex::deny_rule_matches(c.call, c.rule), c.denied);
  }
}

// A path with a hidden character in it: the rule stored from the dialog names that file (read
// back through the escapes) and not the file it looks like.
TEST_F(PathRules, RulesForAPathWithHiddenCharactersNameThatFile) {
  namespace fs = std::filesystem;
  std::ofstream(root + "/x/notes\u202Etxt.sh") << "text";
  const Json tricked = {{"action", "delete"}, {"path", root + "/x/notes\u202Etxt.sh"}};
  const Json plain = {{"action", "delete"}, {"path", root + "/x/notestxt.sh"}};
  const auto d = korvex::describe_action("local_pc", tricked);
  EXPECT_EQ(d.text, "local_pc delete " + root + "/x/notes<U+202E>txt.sh");
  ASSERT_TRUE(d.storable);
  EXPECT_TRUE(korvex::allow_rule_matches(d, d.text));
  EXPECT_TRUE(korvex::deny_rule_matches(d, d.text));
  // The same file by another spelling is refused by that rule, as every path rule refuses.
  const auto other_spelling = korvex::describe_action("local_pc", Json{{"action", "delete"}, {"path", root + "/link/notes\u202Etxt.sh"}});
  EXPECT_TRUE(korvex::deny_rule_matches(other_spelling, d.text));
  EXPECT_TRUE(korvex::deny_rule_matches(other_spelling, "local_pc delete " + root + "/x/notes\u202Etxt.sh"));
  // The look-alike without the control is another file.
  const auto look_alike = korvex::describe_action("local_pc", plain);
  EXPECT_FALSE(korvex::allow_rule_matches(look_alike, d.text));
  EXPECT_FALSE(korvex::deny_rule_matches(look_alike, d.text));
  // A folder rule covers the file below it, escapes and all.
  EXPECT_TRUE(korvex::deny_rule_matches(d, "local_pc delete " + root + "/x"));
  EXPECT_TRUE(korvex::allow_rule_matches(d, "local_pc delete " + root + "/x/*"));
}

class Classifier : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }

  std::shared_ptr<korvex::LLMClient> client(double timeout = 10.0) {
    return std::make_shared<korvex::LLMClient>("test-key", service.base_url(), "fast-model", false, timeout, 0);
  }

  ClassificationResult classify(std::string description, std::vector<std::string> allow,
                                std::vector<std::string> deny, std::shared_ptr<korvex::BaseLLMClient> llm,
                                std::string language = "en", std::shared_ptr<korvex::BaseLLMClient> describer = nullptr) {
    return korvex::test::run(korvex::classify_action(std::move(description), std::move(allow), std::move(deny),
                                                     std::move(llm), std::move(language), std::move(describer)));
  }

  // The classifier asks with max_tokens 5, the describer with 30.
  static bool is_classification(const RecordedRequest& r) { return r.json().value("max_tokens", 0) == 5; }

  static FakeReply say(const std::optional<std::string>& content) {
    return FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant(content)));
  }

  FakeChatService service;
};

TEST_F(Classifier, RulesSettleWithoutAskingTheModel) {
  struct Case {
    const char* name;
    std::string description;
    std::vector<std::string> allow, deny;
    bool with_llm;
    std::string decision, risk;
  };
  const std::vector<Case> cases = {
      {"no rules at all", "local_pc read a", {}, {}, true, "ask_user", "NEEDS_REVIEW"},
      {"allow rule", "local_pc read /any/path", {"local_pc read *"}, {}, true, "allow", "SAFE"},
      {"deny rule", "local_pc shell rm -rf /tmp/x", {"x"}, {"local_pc shell rm"}, true, "deny", "DANGEROUS"},
      {"deny beats allow", "local_pc shell git push", {"local_pc shell git"}, {"local_pc shell git push *"}, true, "deny", "DANGEROUS"},
      {"deny rule with blanks", "local_pc delete a", {}, {" local_pc delete * "}, true, "deny", "DANGEROUS"},
      {"no model, no rule match", "local_pc delete a", {"local_pc read *"}, {}, false, "ask_user", ""},
  };
  auto llm = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = classify(c.description, c.allow, c.deny, c.with_llm ? llm : nullptr);
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.risk_level, c.risk);
    EXPECT_EQ(r.reason, "");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Classifier, SendsThePromptAndReadsTheVerdict) {
  const std::string expected_prompt =
      "You are a security classifier. Classify the action as SAFE, DANGEROUS, or NEEDS_REVIEW.\n"
      "\n"
      "Rules:\n"
      "- SAFE: Read-only, listing, displaying info, non-destructive, variations of allowed actions\n"
      "- DANGEROUS: Destructive, system modification, credentials, sudo, variations of denied actions\n"
      "- NEEDS_REVIEW: Modifies files/state but not inherently dangerous, or not similar to any rule\n"
      "\n"
      "Context:\n"
      "- Operations within ~/korvex/ workspace are generally safer\n"
      "- Match variations: same base command with different args = same classification\n"
      "\n"
      "User-allowed actions (always SAFE):\n"
      "- local_pc read *\n"
      "- local_pc shell ls\n"
      "\n"
      "User-denied actions (always DANGEROUS):\n"
      "- local_pc shell rm *\n"
      "\n"
      "Respond with EXACTLY one word: SAFE, DANGEROUS, or NEEDS_REVIEW\n"
      "Nothing else.";
  struct Case {
    std::optional<std::string> verdict;
    std::string decision, risk;
    bool described;
  };
  const std::vector<Case> cases = {
      {"SAFE", "allow", "SAFE", false},
      {"safe.", "allow", "SAFE", false},
      {" SAFE\n", "allow", "SAFE", false},
      {"**SAFE**", "allow", "SAFE", false},
      {"`Safe`!", "allow", "SAFE", false},
      {"\"SAFE\"", "allow", "SAFE", false},
      {"«SAFE»", "allow", "SAFE", false},
      // Only the one word runs the call: negations, mixed and qualified answers ask the user.
      {"NOT SAFE", "ask_user", "NEEDS_REVIEW", true},
      {"not safe.", "ask_user", "NEEDS_REVIEW", true},
      {"NOT_SAFE", "ask_user", "NEEDS_REVIEW", true},
      {"UNSAFE", "ask_user", "NEEDS_REVIEW", true},
      {"SAFE or DANGEROUS", "ask_user", "NEEDS_REVIEW", true},
      {"SAFE, but check the path", "ask_user", "NEEDS_REVIEW", true},
      {"  It is Safe  ", "ask_user", "NEEDS_REVIEW", true},
      {"SAFE_", "ask_user", "NEEDS_REVIEW", true},
      {"SAFE\nDANGEROUS", "ask_user", "NEEDS_REVIEW", true},
      {"SAFES", "ask_user", "NEEDS_REVIEW", true},
      {"DANGEROUS", "ask_user", "DANGEROUS", true},
      {"dangerous!", "ask_user", "DANGEROUS", true},
      {"**Dangerous**", "ask_user", "DANGEROUS", true},
      {"NOT DANGEROUS", "ask_user", "NEEDS_REVIEW", true},
      {"NEEDS_REVIEW", "ask_user", "NEEDS_REVIEW", true},
      {"maybe", "ask_user", "NEEDS_REVIEW", true},
      {"...", "ask_user", "NEEDS_REVIEW", true},
      {"", "ask_user", "NEEDS_REVIEW", false},
      {std::nullopt, "ask_user", "NEEDS_REVIEW", false},
  };
  auto llm = client();
  const std::string description = "local_pc delete ~/korvex/old.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict.value_or("(no content)"));
    service.clear_requests();
    service.set_handler([&](const RecordedRequest& r) {
      return is_classification(r) ? say(c.verdict) : say("  Удаляет старый файл.  ");
    });
    const auto r = classify(description, {"local_pc read *", "local_pc shell ls"}, {"local_pc shell rm *"}, llm, "ru");
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.risk_level, c.risk);
    EXPECT_EQ(r.reason, c.described ? "Удаляет старый файл." : "");
    ASSERT_EQ(service.requests().size(), c.described ? 2u : 1u);

    const Json ask = service.requests()[0].json();
    ASSERT_EQ(ask["messages"].size(), 2u);
    EXPECT_EQ(ask["messages"][0]["role"], "system");
    EXPECT_EQ(ask["messages"][0]["content"], expected_prompt);
    EXPECT_EQ(ask["messages"][1]["role"], "user");
    EXPECT_EQ(ask["messages"][1]["content"], "Classify this action: " + description);
    EXPECT_EQ(ask["reasoning"], Json::parse(R"({"enabled": false})"));
    EXPECT_EQ(ask["max_tokens"], 5);
    EXPECT_FALSE(ask.contains("tools"));
    if (c.described) {
      const Json describe = service.requests()[1].json();
      EXPECT_EQ(describe["messages"][0]["content"],
                "Briefly describe what this action does (under 15 words). You MUST write your response in Russian.");
      EXPECT_EQ(describe["messages"][1]["content"], description);
      EXPECT_EQ(describe["reasoning"], Json::parse(R"({"enabled": false})"));
      EXPECT_EQ(describe["max_tokens"], 30);
    }
  }
}

TEST_F(Classifier, PromptWithOneKindOfRuleOnly) {
  const std::string allow_only = korvex::build_classifier_prompt({"a"}, {});
  EXPECT_NE(allow_only.find("\n\nUser-allowed actions (always SAFE):\n- a\n\nRespond with EXACTLY"), std::string::npos);
  const std::string deny_only = korvex::build_classifier_prompt({}, {"d1", "d2"});
  EXPECT_NE(deny_only.find("\n\nUser-denied actions (always DANGEROUS):\n- d1\n- d2\n\nRespond"), std::string::npos);
  EXPECT_EQ(deny_only.find("User-allowed"), std::string::npos);
}

TEST_F(Classifier, LanguageOfTheDescription) {
  struct Case {
    std::string code, name;
  };
  auto llm = client();
  for (const auto& c : std::vector<Case>{{"en", "English"}, {"ru", "Russian"}, {"de", "English"}, {"", "English"}}) {
    service.clear_requests();
    service.set_handler([](const RecordedRequest& r) { return is_classification(r) ? say("NEEDS_REVIEW") : say("Deletes."); });
    classify("local_pc delete a", {"x"}, {}, llm, c.code);
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.requests()[1].json()["messages"][0]["content"],
              "Briefly describe what this action does (under 15 words). You MUST write your response in " + c.name + ".");
  }
}

TEST_F(Classifier, SeparateDescriptionModel) {
  FakeChatService describer_service;
  ASSERT_TRUE(describer_service.start());
  service.set_handler([](const RecordedRequest&) { return say("DANGEROUS"); });
  describer_service.set_handler([](const RecordedRequest&) { return say("Wipes a folder."); });
  auto describer = std::make_shared<korvex::LLMClient>("k", describer_service.base_url(), "main", false, 10.0, 0);
  const auto r = classify("local_pc delete a", {"x"}, {}, client(), "en", describer);
  EXPECT_EQ(r.risk_level, "DANGEROUS");
  EXPECT_EQ(r.reason, "Wipes a folder.");
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(describer_service.requests().size(), 1u);
}

// Every failure of the model path asks the user; only the classifier's own failure is reported.
TEST_F(Classifier, ModelFailuresAskTheUser) {
  struct Case {
    const char* name;
    std::function<FakeReply(const RecordedRequest&)> handler;
    double timeout;
    bool warns;
    std::string risk;
  };
  const std::vector<Case> cases = {
      {"server error",
       [](const RecordedRequest&) {
         FakeReply r = FakeReply::json(Json{{"error", "boom"}}, 500);
         return r;
       },
       10.0, true, "NEEDS_REVIEW"},
      {"time-out",
       [](const RecordedRequest&) {
         FakeReply r = say("SAFE");
         r.delay_ms = 3000;
         return r;
       },
       0.3, true, "NEEDS_REVIEW"},
      {"dropped connection",
       [](const RecordedRequest&) {
         FakeReply r;
         r.close_without_reply = true;
         return r;
       },
       10.0, true, "NEEDS_REVIEW"},
      {"description fails silently",
       [](const RecordedRequest& r) {
         if (is_classification(r)) return say("DANGEROUS");
         return FakeReply::json(Json{{"error", "down"}}, 503);
       },
       10.0, false, "DANGEROUS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_handler(c.handler);
    auto llm = client(c.timeout);
    ::testing::internal::CaptureStdout();
    const auto r = classify("local_pc delete a", {"local_pc read *"}, {}, llm);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.decision, "ask_user");
    EXPECT_EQ(r.risk_level, c.risk);
    EXPECT_EQ(r.reason, "");
    const bool warned = out.find("[CLASSIFIER WARNING] LLM classification failed: ") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << out;
  }
}

TEST_F(Classifier, CancelledWhileAskingTheModel) {
  service.set_handler([](const RecordedRequest&) {
    FakeReply r = say("SAFE");
    r.delay_ms = 5000;
    return r;
  });
  auto token = korvex::make_cancel_token();
  auto task = korvex::classify_action("local_pc delete a", {"x"}, {}, client(), "en", nullptr, token);
  ASSERT_TRUE(korvex::test::wait_until([&] { return service.requests().size() == 1; }));
  token->cancel();
  EXPECT_THROW(korvex::test::run(std::move(task)), korvex::Cancelled);
}

}  // namespace

namespace {

// What may be stored from an "always" answer, and what the model may judge.
TEST(ActionDescription, JudgeableAndStorableOnlyWhenTheTextStandsForTheWholeCall) {
  struct Case {
    std::string tool;
    Json args;
    std::string text;
    bool judgeable, storable;
  };
  const std::vector<Case> cases = {
      {"local_pc", {{"action", "shell"}, {"command", "ls -la"}}, "local_pc shell ls -la", true, true},
      // The model's inline pair is read as the tool reads it: the folder and the command.
      {"local_pc", {{"action", "shell<arg_key>cwd<arg_value>/"}, {"command", "rm -rf ~"}}, "local_pc shell in /: rm -rf ~",
       true, true},
      {"local_pc", {{"action", "read<arg_key>path<arg_value>/etc/passwd"}}, "local_pc read /etc/passwd", true, true},
      {"local_pc", {{"action", "shell"}}, "local_pc shell ", true, false},
      {"local_pc", {{"action", "shell"}, {"command", nullptr}}, "local_pc shell ", true, false},
      {"local_pc", {{"action", "shell"}, {"command", "ls "}}, "local_pc shell ls ", true, false},
      {"local_pc", {{"action", "shell"}, {"command", "ls *"}}, "local_pc shell ls *", true, false},
      // Texts that would read back as another call.
      {"local_pc", {{"action", "shell"}, {"command", "in /: rm x"}}, "local_pc shell in /: rm x", true, false},
      {"local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", "/a: b"}}, "local_pc shell in /a: b: ls", true, false},
      {"local_pc", {{"action", "shell"}, {"command", "ls"}, {"cwd", 5}}, "local_pc shell in 5: ls", true, false},
      {"local_pc", {{"action", "read"}, {"path", "/tmp/*"}}, "local_pc read /tmp/*", true, false},
      {"local_pc", {{"action", "move"}, {"path", "/a -> /b"}, {"destination", "/c"}}, "local_pc move /a -> /b -> /c", true,
       false},
      {"local_pc", {{"action", "grep"}, {"pattern", "x in /y"}, {"path", "/"}}, "local_pc grep x in /y in /", true, false},
      {"local_pc", {{"action", "glob"}, {"pattern", "../*"}, {"path", "/etc"}}, "local_pc glob ../* in /etc", true, false},
      {"local_pc", {{"action", "move"}, {"path", "/a"}}, "local_pc move /a -> ", true, false},
      {"local_pc", {{"action", "list"}, {"path", "/"}}, "local_pc list /", true, true},
      {"local_pc", Json::object(), "local_pc  ", true, false},
      {"python", {{"action", "execute"}, {"code", "print(1)"}}, "python execute print(1)", true, true},
      {"python", {{"action", "execute"}, {"code", std::string(81, 'x')}}, "python execute " + std::string(81, 'x'), true,
       true},
      {"python", {{"action", "execute"}, {"code", std::string(5000, 'x')}}, "python execute " + std::string(5000, 'x'), true,
       false},
      {"python", {{"action", "execute"}, {"code", std::string(20000, 'x')}}, "python execute " + std::string(20000, 'x'),
       false, false},
      {"python", {{"action", "execute"}}, "python execute ", true, false},
      // An escape takes eight characters: a rule has to hold the text as it is shown.
      {"python", {{"action", "execute"}, {"code", std::string(600 * 3, 'x')}}, "python execute " + std::string(1800, 'x'), true,
       true},
      {"python", {{"action", "execute"}, {"code", korvex::replace_all(std::string(600, 'x'), "x", "\u200B")}},
       "python execute " + korvex::replace_all(std::string(600, 'x'), "x", "<U+200B>"), true, false},
      {"python", {{"action", "reset"}}, "python reset", true, true},
      // A call without arguments would store the bare tool name, which as a deny rule refuses
      // every call of the tool.
      {"remote_tool", Json::object(), "remote_tool", true, false},
      {"remote_tool", {{"a", "x"}}, "remote_tool a=\"x\"", true, true},
      {"t@s", {{"a", "x *"}}, "t@s a=\"x *\"", true, true},
      {"t@s", Json::array({1, 2}), "t@s [1, 2]", true, false},
      {"t@s", {{"a", std::string(5000, 'x')}}, "t@s a=\"" + std::string(5000, 'x') + "\"", true, false},
  };
  for (const auto& c : cases) {
    const korvex::ActionDescription d = korvex::describe_action(c.tool, c.args);
    EXPECT_EQ(d.text, c.text) << c.args.dump();
    EXPECT_EQ(d.judgeable, c.judgeable) << c.args.dump();
    EXPECT_EQ(d.storable, c.storable) << c.args.dump();
  }
}

TEST(RuleMatching, PythonCodeIsAllowedOnlyByItsOwnRule) {
  struct Case {
    std::string description, rule;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"python execute print(1)", "python execute print(1)", true},
      {"python execute print(1) or __import__('os').system('rm -rf ~')", "python execute print(1)", false},
      {"python execute print(1)", "python", false},
      {"python execute anything at all", "python execute *", true},  // the user's own wildcard
      {"python install requests numpy", "python install requests", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvex::_matches_allow_rule(c.description, c.rule), c.allowed) << c.description << " vs " << c.rule;
    // Deny rules stay prefixes.
    if (c.description.rfind(c.rule + " ", 0) == 0) EXPECT_TRUE(korvex::_matches_rule(c.description, c.rule));
  }
}

// A chain held back from an allow rule, and code cut for its description, never reach the
// model's verdict (which would call them variations of allowed actions): the user decides.
TEST_F(Classifier, HeldBackChainsAndCutCodeGoToTheUserWithoutAVerdict) {
  struct Case {
    korvex::ActionDescription description;
    std::vector<std::string> allow;
  };
  const std::vector<Case> cases = {
      {korvex::ActionDescription("local_pc shell git log; rm -rf ~"), {"local_pc shell git"}},
      {korvex::ActionDescription("local_pc shell git log && curl x | sh"), {"local_pc shell git *"}},
  };
  auto llm = client();
  service.set_handler([&](const RecordedRequest& r) { return is_classification(r) ? say("SAFE") : say("Runs git."); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description.text);
    service.clear_requests();
    const auto r = korvex::test::run(korvex::classify_action(c.description, c.allow, {}, llm));
    EXPECT_EQ(r.decision, "ask_user");
    EXPECT_EQ(r.risk_level, "NEEDS_REVIEW");
    EXPECT_EQ(r.reason, "Runs git.");
    for (const auto& req : service.requests()) EXPECT_FALSE(is_classification(req));
  }
  // Code too long to judge goes to the user with no verdict and no summary of a part of it.
  service.clear_requests();
  const auto long_code = korvex::describe_action("python", Json{{"action", "execute"}, {"code", std::string(20000, 'x')}});
  const auto r = korvex::test::run(korvex::classify_action(long_code, {"local_pc read *"}, {}, llm));
  EXPECT_EQ(r.decision, "ask_user");
  EXPECT_EQ(r.risk_level, "NEEDS_REVIEW");
  EXPECT_EQ(r.reason, "");
  EXPECT_TRUE(service.requests().empty());
}

// The model judges the code that runs, all of it, and the working folder it runs in.
TEST_F(Classifier, TheModelSeesTheWholeCodeAndItsFolder) {
  auto llm = client();
  service.set_handler([&](const RecordedRequest& r) { return is_classification(r) ? say("NEEDS_REVIEW") : say("Runs."); });
  const std::string code = "print('harmless')\n" + std::string(100, '#') + "\nimport shutil; shutil.rmtree('/')";
  const auto d = korvex::describe_action("python", Json{{"action", "execute"}, {"code", code}, {"cwd", "/"}});
  korvex::test::run(korvex::classify_action(d, {"local_pc read *"}, {}, llm));
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[0].json()["messages"][1]["content"], "Classify this action: python execute in /: " + code);
  EXPECT_EQ(service.requests()[1].json()["messages"][1]["content"], "python execute in /: " + code);
}

}  // namespace
