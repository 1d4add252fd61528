// The python tool through the real tool-server child, with a fake home folder. Creating a venv
// takes seconds, so one server and one sandbox serve the whole first suite; the second suite
// puts stand-ins for the system's Python on the search path to drive the set-up's failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "common/confinement.h"
#include "config/settings.h"
#include "mcp/registry.h"
#include "skills/builtin/python_sandbox.h"
#include "support/test_util.h"

using namespace korvex;
namespace fs = std::filesystem;

namespace {

// Starting from an empty object means that an empty list still gives {} rather than null. A key
// listed twice keeps its last value.
Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  Json a = Json::object();
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}

// Tells whether a process has ended by reading its state from /proc. A line that can't be parsed
// counts as still running, so a caller that polls simply asks again.
bool process_gone(const std::string& pid) {
  // An orphan may linger as a zombie where nothing reaps it: ended all the same.
  std::ifstream stat("/proc/" + pid + "/stat");
  // The entry vanishes once the process has been reaped, so failing to open it already answers the
  // question.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name sits in parentheses and may itself hold spaces or a ')', so only the last ')'
  // is a sure landmark. In "123 (sleep) Z 1" it is at index 10 and the state letter two further
  // on, at 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Parameters by value or pointer: the task outlives the statement that starts it.
QCoro::Task<void> call_into(MCPRegistry* registry, Json arguments, SkillResult* result,
                            CancelTokenPtr cancel = nullptr) {
  *result = co_await registry->call_tool("python", std::move(arguments), cancel);
}

// With the error code passed in, a folder that can't be opened gives an empty list instead of an
// exception. Tests comparing with an empty list therefore accept both an empty and an absent
// scripts folder.
std::vector<std::string> script_files(const fs::path& scripts) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scripts, ec)) found.push_back(e.path().filename().string());
  return found;
}

// Process-wide environment changes for the server child, undone afterwards.
class EnvOverride {
 public:
  // The old value is saved before it is overwritten, and nullopt marks a variable that was not set
  // at all, which restore() must tell apart from one set to an empty value.
  void set(const char* name, const QByteArray& value) {
    saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    qputenv(name, value);
  }
  void restore() {
    // Going backwards matters when one name was set twice: with A=1 changed to 2 and then 3, the
    // saved values are 1 and 2, and undoing 2 first leaves A at 1 as it began.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) qputenv(it->first.c_str(), *it->second);
      else qunsetenv(it->first.c_str());
    }
    // With the list emptied, a second restore() does nothing and the object can be used again.
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<QByteArray>>> saved_;
};

// A wheel is a ZIP with the package and its dist-info; the system's Python writes it.
std::string build_wheel(const fs::path& folder, const std::string& module, const std::string& source,
                        const std::string& requires_dist) {
  // The module's source and names reach this script as arguments, so they need no quoting. RECORD
  // lists a SHA-256 digest and a size for each other file, while its own entry leaves both blank
  // because it can't contain its own hash.
  static const char* const writer = R"(
import base64, hashlib, sys, zipfile
folder, module, source, requires = sys.argv[1:5]
info = module + "-1.0.dist-info"
files = {
    module + "/__init__.py": source,
    info + "/METADATA": "Metadata-Version: 2.1\nName: " + module.replace("_", "-") + "\nVersion: 1.0\n"
        + ("Requires-Dist: " + requires + "\n" if requires else ""),
    info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: korvex-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
for name, text in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
    record.append("%s,sha256=%s,%d" % (name, digest, len(text.encode())))
record.append(info + "/RECORD,,")
path = "%s/%s-1.0-py3-none-any.whl" % (folder, module)
with zipfile.ZipFile(path, "w") as z:
    for name, text in files.items():
        z.writestr(name, text)
    z.writestr(info + "/RECORD", "\n".join(record) + "\n")
print(path, end="")
)";
  QProcess p;
  p.start("/usr/bin/python3", {"-c", writer, QString::fromStdString(folder.string()), QString::fromStdString(module),
                               QString::fromStdString(source), QString::fromStdString(requires_dist)});
  // The output is read only after the process has ended. The script prints the wheel's path
  // without a newline, so the returned string can go straight into a package list.
  p.waitForFinished(30000);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput().toStdString();
}

// One tool server and one sandbox for the suite, in a fresh folder with a fake home folder.
// No package index is reachable: pip is told so, and installs take wheels built here.
class PythonServer : public ::testing::Test {
 protected:
  // Order matters here: the folders, the environment and the current folder must be in place
  // before the registry is created, because the server child inherits them when it starts.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    ASSERT_TRUE(dir_->isValid());
    // Tests compare whole paths with what scripts print, and os.getcwd() reports a path with links
    // resolved. Without this, a temporary folder reached through a symbolic link would fail those
    // comparisons.
    root_ = fs::canonical(fs::path(dir_->path().toStdString()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "wheels");
    old_cwd_ = QDir::currentPath();
    env_.set("HOME", QByteArray::fromStdString((root_ / "home").string()));
    env_.set("PIP_NO_INDEX", "1");
    env_.set("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    QDir::setCurrent(QString::fromStdString(work().string()));
    settings::set_api_key("sandbox-test-key");
    // The static raw pointer takes ownership, so TearDownTestSuite() has to close and delete the
    // registry.
    registry_ = test::run(create_local_registry(std::string(KORVEX_AGENT_BIN), std::vector<MCPServerConfig>{}))
                    .release();
  }
  // Undoes the set-up in reverse: the server is closed while its folders still exist, and this
  // process leaves the temporary folder before that is deleted. The null check covers a set-up
  // that stopped at its first assertion.
  static void TearDownTestSuite() {
    if (registry_) test::run(registry_->close_all());
    delete registry_;
    registry_ = nullptr;
    QDir::setCurrent(old_cwd_);
    env_.restore();
    delete dir_;
  }

  // Blocks until the tool answers. Tests that need two calls in flight at once use call_into()
  // instead.
  static SkillResult call(Json a) { return test::run(registry_->call_tool("python", std::move(a))); }
  static SkillResult run_code(const std::string& code) { return call(args({{"action", "execute"}, {"code", code}})); }
  static fs::path home() { return root_ / "home"; }
  static fs::path work() { return root_ / "work"; }
  static fs::path venv() { return home() / "korvex" / "python-env"; }
  static fs::path scripts() { return home() / "korvex" / "scripts"; }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline fs::path root_;
  static inline QString old_cwd_;
  static inline EnvOverride env_;
  static inline MCPRegistry* registry_ = nullptr;
};

TEST_F(PythonServer, ListedBetweenTheFileToolAndMessage) {
  const Json schemas = registry_->get_all_schemas();
  std::vector<std::string> names;
  for (const auto& s : schemas) names.push_back(s["function"]["name"].get<std::string>());
  // A name that isn't listed gives names.size(), so the assertion on "python" must come before its
  // index is used to look into schemas.
  const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  ASSERT_LT(at("python"), static_cast<long>(names.size()));
  EXPECT_LT(at("local_pc"), at("python"));
  EXPECT_LT(at("python"), at("message"));
  const Json& fn = schemas[at("python")]["function"];
  const PythonSandboxSkill skill;
  EXPECT_EQ(fn["description"], skill.description());
  // Comparing the dumped text makes the order of the keys count as well as their values.
  EXPECT_EQ(fn["parameters"].dump(), skill.parameters().dump());
  std::vector<std::string> properties;
  for (const auto& [k, v] : fn["parameters"]["properties"].items()) properties.push_back(k);
  EXPECT_EQ(properties, (std::vector<std::string>{"action", "code", "packages", "cwd", "timeout"}));
}

TEST_F(PythonServer, FirstExecuteBuildsTheSandboxAndRunsInIt) {
  // sys.prefix shows which environment the interpreter belongs to, so the first printed line
  // proves that the venv's Python ran. The second shows the folder used when no cwd is given.
  const SkillResult r = run_code("import os, sys\nprint(sys.prefix)\nprint(os.getcwd())");
  ASSERT_TRUE(r.success) << r.output << r.error.value_or("");
  EXPECT_EQ(r.output, venv().string() + "\n" + (home() / "korvex").string() + "\n");
  EXPECT_EQ(r.metadata["exit_code"], 0);
  EXPECT_TRUE(fs::is_regular_file(venv() / "bin" / "python3"));
}

TEST_F(PythonServer, ExecuteOutcomes) {
  // An empty tail means the output must match exactly; otherwise only its start and end are
  // compared, which leaves the middle of a traceback free to vary between Python versions. An
  // error of nullopt means that its text isn't compared.
  struct Case {
    Json arguments;
    bool success;
    std::string output;  // exact, or the start when `tail` is set
    std::optional<std::string> error;
    std::string tail = {};
  };
  // The script writes 6000 x's, of which 5000 are kept before the marker. Standard error is cut
  // separately and gets 3,000,000 characters, far more than a pipe holds by default, so the script
  // can finish only if that stream is drained while it runs.
  const std::string x_cut = std::string(5000, 'x') + "\n... (truncated)";
  const std::string y_cut = std::string(5000, 'y') + "\n... (truncated)";
  const std::vector<Case> cases = {
      {args({{"code", "print(42)"}}), true, "42\n", std::nullopt},
      {args({{"code", "x = 1"}}), true, "(no output)", std::nullopt},
      {args({{"code", "import sys\nsys.exit(3)"}}), false, "Exit code: 3", "Code execution failed"},
      {args({{"code", "print('partial')\nraise ValueError('boom')"}}), false,
       "partial\n\nstderr:\nTraceback (most recent call last):\n", "Code execution failed", "ValueError: boom\n"},
      // Standard input is at its end at once: never the protocol, never a hang.
      {args({{"code", "import sys\nprint(repr(sys.stdin.read()))"}}), true, "''\n", std::nullopt},
      {args({{"code", "import os\nprint(os.environ.get('API_KEY'), os.environ.get('PYTHONUTF8'))"}}), true,
       "None 1\n", std::nullopt},
      {args({{"code", "import os\nprint(os.getcwd())"}, {"cwd", "~"}}), true, home().string() + "\n", std::nullopt},
      {args({{"code", "print('привет ✓')"}}), true, "привет ✓\n", std::nullopt},
      {args({{"code", "import sys\nsys.stdout.write('x' * 6000)\nsys.stderr.write('y' * 3000000)"}}), true,
       x_cut + "\nstderr:\n" + y_cut, std::nullopt},
      {args({{"code", ""}}), false, "", "code is required for execute action"},
      {args({{"code", "print(1)"}, {"timeout", 0}}), false, "", std::nullopt, ""},
  };
  // Each case is copied because the action is added to its arguments.
  for (auto c : cases) {
    c.arguments["action"] = "execute";
    const SkillResult r = call(c.arguments);
    EXPECT_EQ(r.success, c.success) << c.arguments << " -> " << r.output << r.error.value_or("");
    if (c.tail.empty()) {
      EXPECT_EQ(r.output, c.output) << c.arguments;
    } else {
      EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << c.arguments;
      // This has to stop the test when the output is shorter than the tail: the unsigned
      // subtraction below would wrap round and substr() would throw.
      ASSERT_GE(r.output.size(), c.tail.size());
      EXPECT_EQ(r.output.substr(r.output.size() - c.tail.size()), c.tail) << c.arguments;
    }
    if (c.error) EXPECT_EQ(r.error, c.error) << c.arguments;
    // Each failure must carry some error text, including the zero timeout, whose wording is left
    // open.
    if (!c.success) EXPECT_FALSE(r.error.value_or("").empty()) << c.arguments;
  }
  const SkillResult exit3 = run_code("raise SystemExit(3)");
  EXPECT_EQ(exit3.metadata["exit_code"], 3);

  const SkillResult missing_folder = call(args({{"action", "execute"}, {"code", "print(1)"}, {"cwd", "~/no-such-folder"}}));
  EXPECT_FALSE(missing_folder.success);
  EXPECT_NE(missing_folder.error.value_or("").find("no-such-folder"), std::string::npos) << missing_folder.error.value_or("");

  const SkillResult unknown = call(args({{"action", "run"}}));
  EXPECT_EQ(unknown.error, "Unknown action: run. Use: execute, install, reset");
  EXPECT_EQ(unknown.output, "");
  // After all these runs, failed ones included, no script file may be left behind.
  EXPECT_EQ(script_files(scripts()), std::vector<std::string>{});
}

TEST_F(PythonServer, ConfinedRunsChangeOnlyTheirFolders) {
  ASSERT_TRUE(run_code("print(1)").success);  // the sandbox exists before the files below
  fs::create_directories(home() / ".ssh");
  std::ofstream(home() / ".ssh" / "id_ed25519") << "secret key\n";
  fs::create_directories(root_ / "beside");
  const std::string beside = (root_ / "beside" / "made").string();
  // The flag says whether the confined run succeeds. Reading the key, for example, is false: it
  // must fail when confined and succeed when not.
  struct Case {
    std::string code;
    bool confined_outcome;  // what a confined run prints; the unconfined one prints the opposite
  };
  const std::vector<Case> cases = {
      {"import os\nopen(os.path.expanduser('~/.ssh/id_ed25519')).read()", false},
      {"import os\nopen(os.path.expanduser('~/stray'), 'w').write('x')", false},
      {"import os\nopen(os.path.expanduser('~/korvex/made'), 'w').write('x')", true},
      {"open('" + beside + "', 'w').write('x')", true},
      {"import os\nprint(sorted(os.listdir(os.path.expanduser('~')))[0])", true},
  };
  // Runs the same cases in either mode. Unconfined, each one must succeed; confined, a refused one
  // must show both Python's PermissionError and the note naming the folders that may be changed.
  auto run_all = [&](bool confined) {
    for (const Case& c : cases) {
      const SkillResult r = run_code(c.code);
      const bool expect_success = confined ? c.confined_outcome : true;
      EXPECT_EQ(r.success, expect_success) << c.code << "\n" << r.output;
      if (!expect_success) {
        EXPECT_NE(r.output.find("PermissionError"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("(ran confined) Can change files in: ~/korvex"), std::string::npos) << r.output;
      }
    }
  };
  // Where landlock_abi() gives 0 the confined half is skipped, and only the unconfined runs below
  // are checked.
  if (landlock_abi() != 0) {
    run_all(true);
    // This must be checked before run_all(false), which creates the very same file.
    EXPECT_FALSE(fs::exists(home() / "stray"));
    EXPECT_TRUE(fs::exists(home() / "korvex" / "made"));
    EXPECT_TRUE(fs::exists(beside));
  }
  // The settings file is written while the server is running, so the runs that follow also show
  // that the change takes effect without a restart.
  fs::create_directories(home() / ".korvex");
  std::ofstream(home() / ".korvex" / "settings.json") << R"({"version": 2, "confine_commands": false})";
  run_all(false);
  EXPECT_TRUE(fs::exists(home() / "stray"));
  const SkillResult off = run_code("print(1)");
  EXPECT_EQ(off.metadata.value("confinement", std::string()), "Not confined: the setting \"Confine commands\" is off");
  // The server and the home folder are shared, so leaving this file would switch confinement off
  // for the tests that come after.
  fs::remove(home() / ".korvex" / "settings.json");
  fs::remove(home() / "stray");
}

TEST_F(PythonServer, TimeOutEndsEverythingTheScriptStarted) {
  // The script starts a process of its own and notes its id in a file, since its printed output
  // won't come back after a time-out.
  const std::string code =
      "import subprocess, time\n"
      "child = subprocess.Popen(['sleep', '100'])\n"
      "open('sleep.pid', 'w').write(str(child.pid))\n"
      "print('started', flush=True)\n"
      "time.sleep(100)\n";
  const SkillResult r = call(args({{"action", "execute"}, {"code", code}, {"cwd", work().string()}, {"timeout", 3}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Code execution timed out after 3s");
  // Even text the script had already flushed is left out of a timed-out result.
  EXPECT_EQ(r.output, "");
  const std::string pid = test::read_file((work() / "sleep.pid").string());
  ASSERT_FALSE(pid.empty());
  // The grandchild may take a moment to disappear, so its end is polled for up to five seconds
  // instead of being checked once.
  EXPECT_TRUE(test::wait_until([&] { return process_gone(pid); }, std::chrono::seconds(5)));
  EXPECT_EQ(script_files(scripts()), std::vector<std::string>{});
}

TEST_F(PythonServer, ExecutesRunSideBySide) {
  // Each run waits for a file only the other one writes: run one after the other, both would
  // give up.
  auto meeting = [&](const std::string& mine, const std::string& theirs) {
    // The script writes its own flag before it looks for the other, so two overlapping runs can't
    // block each other. If they ran in turn, the first would find no partner within 30 seconds and
    // print "alone".
    return "import os, time\n"
           "open('" + mine + "', 'w').close()\n"
           "deadline = time.time() + 30\n"
           "while not os.path.exists('" + theirs + "') and time.time() < deadline:\n"
           "    time.sleep(0.02)\n"
           "print('met' if os.path.exists('" + theirs + "') else 'alone')\n";
  };
  SkillResult a;
  SkillResult b;
  // A QCoro task starts running when it is created, so both calls are under way before either is
  // waited for. Awaiting the first call directly here would put them in sequence. The results are
  // declared earlier because the tasks write through pointers to them.
  auto first = call_into(registry_, args({{"action", "execute"}, {"code", meeting("a.flag", "b.flag")}, {"cwd", work().string()}}), &a);
  auto second = call_into(registry_, args({{"action", "execute"}, {"code", meeting("b.flag", "a.flag")}, {"cwd", work().string()}}), &b);
  test::run(std::move(first));
  test::run(std::move(second));
  EXPECT_EQ(a.output, "met\n");
  EXPECT_EQ(b.output, "met\n");
}

TEST_F(PythonServer, InstallsLocallyBuiltWheelsInOnePipRun) {
  // a needs b and no index can supply it: only a single pip run given both files succeeds.
  const fs::path wheels = root_ / "wheels";
  const std::string b = build_wheel(wheels, "korvex_demo_b", "VALUE = 'b'\n", "");
  const std::string a = build_wheel(wheels, "korvex_demo_a", "from korvex_demo_b import VALUE as B\nVALUE = 'a+' + B\n",
                                    "korvex-demo-b");
  // The mixed spaces, tab and newlines check that the list is split on any run of whitespace, with
  // nothing made of the blanks at either end: exactly two items remain.
  const SkillResult r = call(args({{"action", "install"}, {"packages", " " + a + "  \n\t" + b + "\n"}}));
  ASSERT_TRUE(r.success) << r.output << r.error.value_or("");
  // The names are searched for from this position on, so a mention earlier in the output can't
  // pass for an entry in the listing.
  const auto listed = r.output.find("Installed packages:\n");
  ASSERT_NE(listed, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("korvex-demo-a", listed), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("korvex-demo-b", listed), std::string::npos) << r.output;
  EXPECT_TRUE(r.metadata.empty());

  // The value joins "a+" from one package with "b" from the other, so it shows that both landed in
  // the environment that execute uses.
  const SkillResult imported = run_code("import korvex_demo_a\nprint(korvex_demo_a.VALUE)");
  EXPECT_EQ(imported.output, "a+b\n") << imported.error.value_or("");
}

TEST_F(PythonServer, FailedInstallsSayWhy) {
  // PIP_NO_INDEX, set for the whole suite, makes this fail without touching the network.
  const SkillResult loud = call(args({{"action", "install"}, {"packages", "korvex-missing-package"}}));
  EXPECT_FALSE(loud.success);
  EXPECT_EQ(loud.error, "pip install failed");
  // Searching backwards from position 0 can match only at the very start, so this checks how the
  // output begins.
  EXPECT_EQ(loud.output.rfind("stderr:\n", 0), 0u) << loud.output;
  EXPECT_NE(loud.output.find("korvex-missing-package"), std::string::npos) << loud.output;
  EXPECT_EQ(loud.output.find("Installed packages:"), std::string::npos) << loud.output;

  // Whitespace alone and an explicit null must both be treated as no packages given.
  for (const Json& packages : {Json(" \n "), Json(nullptr)}) {
    const SkillResult r = call(args({{"action", "install"}, {"packages", packages}}));
    EXPECT_EQ(r.error, "packages is required for install action") << packages;
  }
}

// Last in the suite: it wipes the sandbox the others share.
TEST_F(PythonServer, ResetWaitsForARunningInstallThenWipes) {
  // Makes sure the venv exists, so the install below has only pip to run.
  ASSERT_TRUE(run_code("pass").success);
  const std::string b = build_wheel(root_ / "wheels", "korvex_demo_b", "VALUE = 'b'\n", "");
  SkillResult installed;
  SkillResult reset;
  // The install must be started first to be ahead of the reset; both are under way before either
  // is awaited.
  auto install_task = call_into(registry_, args({{"action", "install"}, {"packages", b}}), &installed);
  auto reset_task = call_into(registry_, args({{"action", "reset"}}), &reset);
  test::run(std::move(install_task));
  test::run(std::move(reset_task));
  // Had the reset pulled the venv from under pip, the install would have failed.
  EXPECT_TRUE(installed.success) << installed.output << installed.error.value_or("");
  EXPECT_TRUE(reset.success);
  EXPECT_EQ(reset.output, "Sandbox reset. Removed: " + venv().string() + ", " + scripts().string());
  EXPECT_FALSE(fs::exists(venv()));
  EXPECT_FALSE(fs::exists(scripts()));

  // A second reset finds nothing to remove, and that counts as success.
  const SkillResult again = call(args({{"action", "reset"}}));
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.output, "Sandbox was already clean (nothing to remove).");
}

// A server whose search path holds only a folder of stand-ins for the system's Python, which
// each case writes as it needs.
class PythonSetUpServer : public ::testing::Test {
 protected:
  // Each test gets its own folder and server. The bin folder starts out empty, so the server finds
  // no Python until a test calls fake_python().
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = fs::canonical(fs::path(dir_.path().toStdString()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    env_.set("HOME", QByteArray::fromStdString((root_ / "home").string()));
    env_.set("PATH", QByteArray::fromStdString((root_ / "bin").string()));
    registry_ = test::run(create_local_registry(std::string(KORVEX_AGENT_BIN), std::vector<MCPServerConfig>{}));
    // The running child keeps the environment it was started with, so this process can have its
    // own HOME and PATH back at once.
    env_.restore();
  }
  void TearDown() override {
    if (registry_) test::run(registry_->close_all());
  }
  void fake_python(const std::string& body) {
    const fs::path p = root_ / "bin" / "python3";
    test::write_file(p.string(), "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  SkillResult call(Json a) { return test::run(registry_->call_tool("python", std::move(a))); }
  fs::path venv() const { return root_ / "home" / "korvex" / "python-env"; }

  QTemporaryDir dir_;
  fs::path root_;
  EnvOverride env_;
  // Declared last so that it is destroyed first, before dir_ removes the folder the server works
  // in.
  std::unique_ptr<MCPRegistry> registry_;
};

TEST_F(PythonSetUpServer, SetUpFailuresAreReported) {
  const Json execute = args({{"action", "execute"}, {"code", "print(1)"}});
  const std::string not_found = "Python not found. Install Python from https://www.python.org/downloads/";
  EXPECT_EQ(call(execute).error, not_found);
  EXPECT_EQ(call(args({{"action", "install"}, {"packages", "x"}})).error, not_found);
  EXPECT_EQ(call(args({{"action", "reset"}})).output, "Sandbox was already clean (nothing to remove).");

  // A venv that fails half-way leaves its interpreter behind: it must not pass for ready.
  fake_python("mkdir -p \"$3/bin\" && ln -s /usr/bin/python3 \"$3/bin/python3\"\necho ' no venv here ' >&2\nexit 1\n");
  EXPECT_EQ(call(execute).error, "Failed to create sandbox: no venv here");
  // symlink_status() doesn't follow links, so even a dangling link left at this path would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(venv())));

  fake_python("exit 4\n");
  // With nothing on standard error, the message falls back to the exit code.
  EXPECT_EQ(call(execute).error, "Failed to create sandbox: venv creation failed (exit code 4)");

  // A broken earlier attempt is cleared before the next one.
  fs::create_directories(venv() / "leftover");
  // The two exit codes tell the outcomes apart: 5 if the leftover folder is still there when
  // creation starts, 6 if it was cleared. The message must report 6.
  fake_python("[ -e \"$3\" ] && exit 5\nexit 6\n");
  EXPECT_EQ(call(execute).error, "Failed to create sandbox: venv creation failed (exit code 6)");
}

TEST_F(PythonSetUpServer, InstallHandsEveryItemToOnePipRun) {
  // The stand-in venv's interpreter records its arguments and fails without a word.
  const fs::path log = root_ / "pip.log";
  // The quoted 'END' keeps the shell from expanding $@ while it writes the inner script, so the
  // arguments are filled in only when that script runs. Appending to the log means a second pip
  // run would show up as extra lines.
  fake_python("mkdir -p \"$3/bin\"\ncat > \"$3/bin/python3\" <<'END'\n#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
              log.string() + "'\nexit 1\nEND\nchmod +x \"$3/bin/python3\"\n");
  // Three items split by different blanks, one of them an option, which must reach pip like the
  // others.
  const std::string packages = "pkg-one==1.0  \n\t./local/two.whl\n--pre ";
  const SkillResult r = call(args({{"action", "install"}, {"packages", packages}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "pip install failed");
  EXPECT_EQ(r.output, "Installed: " + packages);
  // One run, each item as written, and no listing after a failure.
  EXPECT_EQ(test::read_file(log.string()), "-m\npip\ninstall\n--quiet\npkg-one==1.0\n./local/two.whl\n--pre\n");
}

TEST_F(PythonSetUpServer, AbandonedCallGivesUpItsPlaceInTheQueue) {
  // The set-up holds the queue until the test lets it go; the venv's pip records what it installs.
  const fs::path release = root_ / "release";
  const fs::path log = root_ / "pip.log";
  // Set-up can't finish until the release file appears. The inner script gets "-m pip install
  // --quiet" and then the package, so $3 is the subcommand and $5 the package. Other pip commands
  // succeed without being logged.
  fake_python("while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\nmkdir -p \"$3/bin\"\n" +
              "cat > \"$3/bin/python3\" <<'END'\n#!/bin/sh\n[ \"$3\" = install ] && printf '%s\\n' \"$5\" >> '" +
              log.string() + "'\nexit 0\nEND\nchmod +x \"$3/bin/python3\"\n");
  auto token = make_cancel_token();
  SkillResult first;
  SkillResult abandoned;
  // Started first, this call is the one held in set-up, and the next one has to wait behind it.
  auto first_task = call_into(registry_.get(), args({{"action", "install"}, {"packages", "first"}}), &first);
  auto abandoned_task =
      call_into(registry_.get(), args({{"action", "install"}, {"packages", "abandoned"}}), &abandoned, token);
  token->cancel();
  // Awaited before the release file is written, so the test gets past this point only if a
  // cancelled call returns without waiting for its turn.
  test::run(std::move(abandoned_task));
  test::write_file(release.string(), "");
  test::run(std::move(first_task));
  EXPECT_TRUE(first.success) << first.output << first.error.value_or("");
  // A further install shows that the cancelled call didn't leave the queue blocked. The log then
  // holds "first" and "last" but not "abandoned".
  const SkillResult last = call(args({{"action", "install"}, {"packages", "last"}}));
  EXPECT_TRUE(last.success) << last.output << last.error.value_or("");
  EXPECT_EQ(test::read_file(log.string()), "first\nlast\n");
}

TEST_F(PythonSetUpServer, RunsArrivingTogetherShareOneSetUp) {
  const fs::path log = root_ / "created.log";
  // Each creation adds one line to the log, and the half-second pause gives the second call time
  // to arrive while the first is still setting up. Two separate set-ups would log "created" twice.
  // The link to the real interpreter lets both scripts run afterwards.
  fake_python("echo created >> '" + log.string() +
              "'\nsleep 0.5\nmkdir -p \"$3/bin\" && ln -s /usr/bin/python3 \"$3/bin/python3\"\n");
  SkillResult a;
  SkillResult b;
  auto first = call_into(registry_.get(), args({{"action", "execute"}, {"code", "print('a')"}}), &a);
  auto second = call_into(registry_.get(), args({{"action", "execute"}, {"code", "print('b')"}}), &b);
  test::run(std::move(first));
  test::run(std::move(second));
  EXPECT_EQ(a.output, "a\n") << a.error.value_or("");
  EXPECT_EQ(b.output, "b\n") << b.error.value_or("");
  EXPECT_EQ(test::read_file(log.string()), "created\n");
}

}  // namespace
