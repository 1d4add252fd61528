// The real executable: which side the command line starts, and a bad build configuration
// stopping start-up.
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/test_util.h"

using korvex::Json;

namespace {

// Launches the built agent as a child process and judges it from outside: by exit code, by the two
// output streams and by what it leaves in its home directory. Some tests go through this helper,
// which selects Qt's offscreen platform and sets or clears BUILD_CONFIG; the later ones use a
// fixture that strips the display variables and gives the child a temporary home. Where the
// protocol is served, a test writes one JSON-RPC line, polls until a whole line returns, then
// closes the write channel so that the child sees the end of its input.
void start(QProcess& p, const QStringList& args, const QString& build_config = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // A BUILD_CONFIG set in the shell that runs the tests would otherwise reach the child and decide
  // the outcome of tests that pass no path.
  env.remove("BUILD_CONFIG");
  if (!build_config.isEmpty()) env.insert("BUILD_CONFIG", build_config);
  p.setProcessEnvironment(env);
  p.start(KORVEX_AGENT_BIN, args);
  // A fatal assertion returns from the function it stands in, so a failure here ends this helper
  // and not the test that called it.
  ASSERT_TRUE(p.waitForStarted(10000));
}

}  // namespace

TEST(EntryPoint, ToolServerWithClosedInputEndsCleanly) {
  QProcess p;
  // The null device reports end of file on the first read, so the server has nothing to wait for
  // and must exit by itself within the 20 seconds.
  p.setStandardInputFile(QProcess::nullDevice());
  start(p, {"--mcp-server"});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.readAllStandardOutput(), QByteArray());  // nothing but protocol goes there
}

TEST(EntryPoint, OptionAnywhereInTheArgumentsServesTheProtocol) {
  QProcess p;
  start(p, {"--lang", "ru", "--mcp-server", "extra"});
  p.write("{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\": \"ping\"}\n");
  ASSERT_TRUE(korvex::test::wait_until([&] {
    // No event loop runs in the test, so this wait is what moves bytes from the pipe into the
    // buffer of p. A reply may come in pieces; the loop goes on until a newline has arrived.
    p.waitForReadyRead(50);
    return p.canReadLine();
  }, std::chrono::seconds(20)));
  const Json reply = Json::parse(p.readLine().toStdString(), nullptr, false);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitCode(), 0);
}

TEST(EntryPoint, UnreadableBuildConfigurationStopsStartUp) {
  QTemporaryDir dir;
  const QString path = dir.filePath("broken.yaml");
  // The bracket opens a YAML flow list that never closes: the file can be opened but not parsed,
  // and the error has a line to point at.
  korvex::test::write_file(path.toStdString(), "name: Acme\nmode: [b2c\n");
  // Both sides: the tool server, and the desktop, which without a visible display must not
  // block on a message box nobody can see.
  for (const QStringList& args : {QStringList{"--mcp-server"}, QStringList{}}) {
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    start(p, args, path);
    ASSERT_TRUE(p.waitForFinished(20000)) << args.join(' ').toStdString();
    // Start-up failures give 1, kept apart from the 2 that the usage-error test expects for bad
    // arguments.
    EXPECT_EQ(p.exitCode(), 1);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find(path.toStdString()), std::string::npos) << err;
    EXPECT_NE(err.find("line "), std::string::npos) << err;
    EXPECT_EQ(p.readAllStandardOutput(), QByteArray());
  }
}

namespace {

// The real executable where no display exists at all: nothing for Qt to connect to, and a
// home of its own so that anything written there would show.
struct Headless {
  // Declared before p and so destroyed after it: the QProcess destructor ends a child that is
  // still running before the directory is removed.
  QTemporaryDir home;
  QProcess p;
  void run(const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go as well, since an inherited "offscreen" would let Qt start without
    // a display and hide the case under test.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "BUILD_CONFIG"}) env.remove(name);
    env.insert("HOME", home.path());
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(KORVEX_AGENT_BIN, args);
    ASSERT_TRUE(p.waitForStarted(10000));
    ASSERT_TRUE(p.waitForFinished(20000)) << args.join(' ').toStdString();
    // The exit code means nothing after a crash, such as the abort of Qt when no platform plug-in
    // loads, so the way of ending is checked first.
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit) << args.join(' ').toStdString();
  }
  // Hidden entries count because programs tend to write dot-files into a home; without
  // NoDotAndDotDot no directory would ever look empty.
  bool home_untouched() const { return QDir(home.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
};

}  // namespace

TEST(EntryPoint, HelpAndVersionAnswerWithoutADisplay) {
  {
    Headless h;
    h.run({"--version"});
    EXPECT_EQ(h.p.exitCode(), 0);
    const QString out = QString::fromUtf8(h.p.readAllStandardOutput());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^korvex-agent \\d+\\.\\d+(\\.\\d+)?\\n$")).match(out).hasMatch())
        << out.toStdString();
    EXPECT_EQ(h.p.readAllStandardError(), QByteArray());
    EXPECT_TRUE(h.home_untouched());
  }
  // The third case names a platform that needs a display, so help has to be answered before Qt
  // tries to connect to one.
  for (const QStringList& args : {QStringList{"--help"}, QStringList{"-h"}, QStringList{"-platform", "xcb", "--help"}}) {
    Headless h;
    h.run(args);
    EXPECT_EQ(h.p.exitCode(), 0) << args.join(' ').toStdString();
    const QByteArray out = h.p.readAllStandardOutput();
    EXPECT_TRUE(out.startsWith("Usage: korvex-agent")) << out.toStdString();
    for (const char* word : {"--mcp-server", "--version", "BUILD_CONFIG", "KORVEX_DATA_DIR", "KORVEX_DEBUG_LLM"})
      EXPECT_TRUE(out.contains(word)) << word;
    EXPECT_EQ(h.p.readAllStandardError(), QByteArray()) << args.join(' ').toStdString();
    EXPECT_TRUE(h.home_untouched());
  }
}

TEST(EntryPoint, ArgumentNotUnderstoodIsAUsageError) {
  struct Case {
    QStringList args;
    QByteArray said;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"notes.txt"}, "unexpected argument 'notes.txt'"},
      {{"-style"}, "option '-style' needs a value"},
  };
  for (const Case& c : cases) {
    Headless h;
    h.run(c.args);
    EXPECT_EQ(h.p.exitCode(), 2) << c.args.join(' ').toStdString();
    const QByteArray err = h.p.readAllStandardError();
    EXPECT_TRUE(err.contains(c.said)) << err.toStdString();
    EXPECT_TRUE(err.contains("--help")) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();  // one line, not Qt's plug-in abort
    EXPECT_EQ(h.p.readAllStandardOutput(), QByteArray());
    EXPECT_TRUE(h.home_untouched());
  }
}

TEST(EntryPoint, ToolServerStillServesWithoutADisplayWhateverElseIsGiven) {
  Headless h;
  // The fixture's run() does not fit here: it attaches the null device and waits for the exit,
  // while this test must write to a living child. The environment is therefore built again.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  env.insert("HOME", h.home.path());
  h.p.setProcessEnvironment(env);
  // Alone, --help prints the usage text and --bogus ends with exit code 2; placed between them,
  // --mcp-server must win over both.
  h.p.start(KORVEX_AGENT_BIN, {"--help", "--mcp-server", "--bogus"});
  ASSERT_TRUE(h.p.waitForStarted(10000));
  h.p.write("{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"ping\"}\n");
  ASSERT_TRUE(korvex::test::wait_until([&] {
    h.p.waitForReadyRead(50);
    return h.p.canReadLine();
  }, std::chrono::seconds(20)));
  const Json reply = Json::parse(h.p.readLine().toStdString(), nullptr, false);
  EXPECT_EQ(reply["id"], 3);
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  h.p.closeWriteChannel();
  ASSERT_TRUE(h.p.waitForFinished(20000));
  EXPECT_EQ(h.p.exitCode(), 0);
  EXPECT_FALSE(h.p.readAllStandardError().contains("Usage"));
}
