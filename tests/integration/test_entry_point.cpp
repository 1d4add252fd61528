// The real executable: which side the command line starts, and a bad build configuration
// stopping start-up.
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <signal.h>
#include <memory>
#include <set>
#include <vector>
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

namespace {

// Real desktops on one scratch home and one runtime folder, as one user's logins are: no stored
// key (so each opens its login window and asks no service), no session bus, offscreen.
struct Desktops {
  QTemporaryDir home;
  QTemporaryDir runtime;  // created 0700, as a session's runtime folder is
  std::vector<std::unique_ptr<QProcess>> started;

  ~Desktops() {
    for (auto& p : started) {
      if (p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(10000);
    }
  }

  QProcess& start(const QString& display, const QStringList& args = {}) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"WAYLAND_DISPLAY", "BUILD_CONFIG", "API_KEY", "DBUS_SESSION_BUS_ADDRESS"}) env.remove(name);
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DISPLAY", display);
    p->setProcessEnvironment(env);
    p->setStandardInputFile(QProcess::nullDevice());
    p->start(KORVEX_AGENT_BIN, args);
    EXPECT_TRUE(p->waitForStarted(10000));
    started.push_back(std::move(p));
    return *started.back();
  }

  // The process ids the lock files in the runtime folder name.
  std::set<qint64> lock_holders() const {
    std::set<qint64> out;
    for (const QString& name : QDir(runtime.path()).entryList({"*.lock"}, QDir::Files)) {
      QFile f(QDir(runtime.path()).filePath(name));
      if (f.open(QIODevice::ReadOnly)) out.insert(f.readLine().trimmed().toLongLong());
    }
    return out;
  }
  bool holds_lock(const QProcess& p) const { return lock_holders().count(p.processId()) > 0; }
};

// Everything the desktop wrote on standard error so far, kept across reads.
struct ErrorText {
  QProcess& p;
  QByteArray text;
  bool wait_for(const QByteArray& part) {
    return korvex::test::wait_until([&] {
      p.waitForReadyRead(50);
      text += p.readAllStandardError();
      return text.contains(part);
    }, std::chrono::seconds(20));
  }
};

const QByteArray RAISED = "[DESKTOP] Another start on this display asked for the window: the login window was brought forward";

}  // namespace

// One desktop per user and display: a second start asks the first, over its local socket, to
// bring its window forward and ends with status 0; another display runs a desktop of its own;
// the usage, the version and the tool server are never held back; what else reaches the socket
// is dropped.
TEST(EntryPoint, SecondStartOnTheSameDisplayBringsTheFirstForwardAndEnds) {
  Desktops d;
  QProcess& first = d.start(":71");
  ASSERT_TRUE(korvex::test::wait_until([&] { return d.holds_lock(first); }, std::chrono::seconds(20)));
  ErrorText first_err{first};

  // Not a desktop: these run beside it as always.
  QProcess& version = d.start(":71", {"--version"});
  ASSERT_TRUE(version.waitForFinished(20000));
  EXPECT_EQ(version.exitCode(), 0);
  EXPECT_TRUE(version.readAllStandardOutput().startsWith("korvex-agent "));
  QProcess& tools = d.start(":71", {"--mcp-server"});
  ASSERT_TRUE(tools.waitForFinished(20000));
  EXPECT_EQ(tools.exitCode(), 0);
  EXPECT_FALSE(tools.readAllStandardError().contains("[DESKTOP]"));

  // Something else on the socket, a line too long or not the request: dropped, nothing raised.
  const QString socket_path = [&] {
    const QStringList sockets = QDir(d.runtime.path()).entryList({"*.socket"}, QDir::System);
    return sockets.size() == 1 ? QDir(d.runtime.path()).filePath(sockets[0]) : QString();
  }();
  ASSERT_FALSE(socket_path.isEmpty());
  for (const QByteArray& junk : {QByteArray(4096, 'r'), QByteArray("quit\n"), QByteArray("raise\nraise\n")}) {
    QLocalSocket peer;
    peer.connectToServer(socket_path);
    ASSERT_TRUE(peer.waitForConnected(5000));
    peer.write(junk);
    ASSERT_TRUE(peer.waitForBytesWritten(5000));
    ASSERT_TRUE(korvex::test::wait_until([&] {
      peer.waitForReadyRead(20);
      return peer.state() == QLocalSocket::UnconnectedState;
    }, std::chrono::seconds(10))) << junk.left(20).toStdString();
    EXPECT_FALSE(peer.readAll().contains("ok"));
  }

  QProcess& second = d.start(":71");
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardError().contains("Already running on this display"));
  ASSERT_TRUE(first_err.wait_for(RAISED)) << first_err.text.toStdString();
  EXPECT_EQ(first_err.text.count(RAISED), 1) << "the junk above raised nothing";
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_TRUE(d.holds_lock(first));

  // Another display: a desktop of its own, beside the first.
  QProcess& other = d.start(":72");
  ASSERT_TRUE(korvex::test::wait_until([&] { return d.holds_lock(other); }, std::chrono::seconds(20)));
  EXPECT_EQ(other.state(), QProcess::Running);
  EXPECT_TRUE(d.holds_lock(first));
}

// A desktop that was killed leaves its lock file and socket behind, and one that hangs holds its
// lock and answers nothing: either way the next start takes over and answers later starts itself.
TEST(EntryPoint, LockOfADesktopThatDiedOrHangsDoesNotBlockTheNextStart) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "hangs" : "killed");
    Desktops d;
    QProcess& old = d.start(":73");
    ASSERT_TRUE(korvex::test::wait_until([&] {
      return d.holds_lock(old) && QDir(d.runtime.path()).entryList({"*.socket"}, QDir::System).size() == 1;
    }, std::chrono::seconds(20)));
    const qint64 old_pid = old.processId();
    if (hangs) {
      ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGSTOP), 0);
    } else {
      old.kill();
      ASSERT_TRUE(old.waitForFinished(10000));
    }
    ASSERT_EQ(d.lock_holders(), std::set<qint64>{old_pid}) << "the lock file is left behind";

    QProcess& next = d.start(":73");
    ASSERT_TRUE(korvex::test::wait_until([&] { return d.holds_lock(next); }, std::chrono::seconds(30)));
    EXPECT_EQ(next.state(), QProcess::Running);
    ErrorText next_err{next};
    QProcess& later = d.start(":73");
    ASSERT_TRUE(later.waitForFinished(20000));
    EXPECT_EQ(later.exitCode(), 0);
    ASSERT_TRUE(next_err.wait_for(RAISED)) << next_err.text.toStdString();
    EXPECT_EQ(next.state(), QProcess::Running);
    if (hangs) {
      EXPECT_TRUE(next_err.text.contains("did not answer")) << next_err.text.toStdString();
      ::kill(static_cast<pid_t>(old_pid), SIGCONT);
    }
  }
}
