/*
 * Gives tests a D-Bus session bus and a GNOME keyring of their own, apart from the user's.
 * keyring_bus() starts both on first use and keeps the result; the oracle functions reach that
 * keyring through a Python script in a separate process, so stored secrets can be checked without
 * the code under test. SessionBusScope redirects this process's own D-Bus environment for as long
 * as it lives. The folders all lie under one temporary directory.
 */
#include "support/secret_service.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "support/test_util.h"

namespace korvex::test {
namespace {

constexpr const char* KEYRING_PASSWORD = "korvex-test-password";

QTemporaryDir& scratch() {
  static QTemporaryDir dir;
  return dir;
}

// A session bus that starts nothing on demand: only what a test puts there is on it.
std::string bus_config(const std::string& socket_dir) {
  // With unix:dir the daemon picks the socket's name itself, so the address is known only once it
  // prints it. No service folders are listed, which leaves the bus nothing to start on demand.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" + socket_dir + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
}

// Reads one line from `fd` within `ms` milliseconds.
std::string read_line(int fd, int ms) {
  // The deadline covers the whole line: each poll gets only the time left, so input that trickles
  // in cannot extend it. Timeout, error and end of file before a newline all give an empty string,
  // even if part of a line had arrived.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Asks the bus daemon itself over a connection made for this one call, under a name not used
// before, since Qt shares connections by name. If connecting fails, the default-constructed
// message comes back, whose type is not ReplyMessage; callers have to check the type.
QDBusMessage bus_call(const std::string& address, const QString& method, const QVariantList& args) {
  static int serial = 0;
  const QString name = QStringLiteral("korvex-test-bus-%1").arg(++serial);
  QDBusMessage reply;
  {
    // This handle must be gone before disconnectFromBus(), because Qt keeps the connection open
    // while a QDBusConnection still refers to it; hence the inner block.
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
    if (bus.isConnected()) {
      QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                         QStringLiteral("org.freedesktop.DBus"), method);
      call.setArguments(args);
      reply = bus.call(call, QDBus::Block, 5000);
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return reply;
}

std::string oracle_script() { return std::string(KORVEX_SOURCE_DIR) + "/tests/support/secret_oracle.py"; }

QProcessEnvironment oracle_env() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Starts the keyring if it is not up yet, and overrides whatever address a SessionBusScope has
  // set, so the oracle reaches the test keyring inside any scope.
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(keyring_bus().bus.address));
  // The sanitizer runtime of the test binary has no business in the Python process.
  env.remove(QStringLiteral("LD_PRELOAD"));
  return env;
}

}  // namespace

// An empty address in the result means failure, even where pid is set. The daemon's death signal
// is tied to the thread that forks it, so call this from a thread that lasts as long as the bus is
// needed.
PrivateBus start_private_bus() {
  static int serial = 0;
  PrivateBus out;
  if (!scratch().isValid()) return out;
  const std::string dir = scratch().filePath(QStringLiteral("bus-%1").arg(++serial)).toStdString();
  QDir().mkpath(QString::fromStdString(dir));
  const std::string config = dir + "/bus.conf";
  std::ofstream(config) << bus_config(dir);

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs this process starts; the daemon's child
  // clears the flag on the write end for itself alone.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  const std::string print_arg = "--print-address=" + std::to_string(pipe_fds[1]);
  const std::string config_arg = "--config-file=" + config;
  // Built before the fork because the child must not allocate memory. The pointers refer to
  // config_arg and print_arg, which have to stay alive until then.
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                          const_cast<char*>(config_arg.c_str()), const_cast<char*>(print_arg.c_str()), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The bus dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, no signal will come; the changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::fcntl(pipe_fds[1], F_SETFD, 0);  // the daemon writes its address here
    // Its complaints about resource limits it may not raise are noise in the test log.
    if (const int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) ::dup2(null_fd, 2);
    ::execvp("dbus-daemon", argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return out;
  }
  // This process has closed its write end, so a daemon that fails to start gives end of file at
  // once instead of using up the ten seconds.
  out.address = read_line(pipe_fds[0], 10000);
  ::close(pipe_fds[0]);
  out.pid = pid;
  return out;
}

TestKeyring& keyring_bus() {
  // The outcome is kept either way: a failed start is not tried again. daemon_pid is set only in
  // the last step, so every early return leaves it at its initial value.
  static TestKeyring* keyring = [] {
    auto* k = new TestKeyring;
    k->bus = start_private_bus();
    if (k->bus.address.empty()) return k;
    const QString home = scratch().filePath(QStringLiteral("keyring-home"));
    const QString runtime = scratch().filePath(QStringLiteral("keyring-runtime"));
    QDir().mkpath(home + QStringLiteral("/data"));
    QDir().mkpath(runtime);
    ::chmod(runtime.toLocal8Bit().constData(), 0700);
    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(k->bus.address));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.remove(QStringLiteral("DISPLAY"));
    daemon.setProcessEnvironment(env);
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --unlock reads the login keyring's password from standard input (and creates the keyring
    // with it); --daemonize returns once the daemon runs on its own.
    daemon.start(QStringLiteral("gnome-keyring-daemon"),
                 {QStringLiteral("--unlock"), QStringLiteral("--components=secrets"), QStringLiteral("--daemonize")});
    if (!daemon.waitForStarted(10000)) return k;
    daemon.write(KEYRING_PASSWORD);
    // Closing the channel gives the daemon the end of file that marks the end of the password; no
    // newline is sent.
    daemon.closeWriteChannel();
    if (!daemon.waitForFinished(20000)) {
      daemon.kill();
      daemon.waitForFinished(5000);
      return k;
    }
    const QVariantList name{QStringLiteral("org.freedesktop.secrets")};
    // The launcher's exit does not prove that the secrets service is on the bus yet, so its name
    // is polled for; a failed call counts as not yet.
    const bool owned = wait_until(
        [&] {
          const QDBusMessage reply = bus_call(k->bus.address, QStringLiteral("NameHasOwner"), name);
          return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
        },
        std::chrono::seconds(20));
    if (!owned) return k;
    // The process started above has ended by now, so its pid is of no use; the bus knows which
    // process owns the name.
    const QDBusMessage pid = bus_call(k->bus.address, QStringLiteral("GetConnectionUnixProcessID"), name);
    if (pid.type() == QDBusMessage::ReplyMessage) k->daemon_pid = static_cast<pid_t>(pid.arguments().value(0).toUInt());
    return k;
  }();
  return *keyring;
}

namespace {
// True only for exit code 0 within 30 seconds. A script that cannot start makes waitForFinished()
// return false, and one still running is killed when p is destroyed.
bool run_oracle(const QStringList& args) {
  QProcess p;
  p.setProcessEnvironment(oracle_env());
  p.start(QStringLiteral("/usr/bin/python3"), QStringList{QString::fromStdString(oracle_script())} + args);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
}  // namespace

bool lock_keyring() { return run_oracle({QStringLiteral("lock")}); }
// Has to be the password the keyring was created with in keyring_bus().
bool unlock_keyring() { return run_oracle({QStringLiteral("unlock"), QString::fromLatin1(KEYRING_PASSWORD)}); }

void freeze_keyring() {
  // A stopped daemon still owns its bus name but answers nothing, so its clients run into their
  // timeouts until thaw_keyring(). The check matters: kill() with pid 0 would stop the test's own
  // process group.
  if (keyring_bus().daemon_pid > 0) ::kill(keyring_bus().daemon_pid, SIGSTOP);
}

void thaw_keyring() {
  if (keyring_bus().daemon_pid > 0) ::kill(keyring_bus().daemon_pid, SIGCONT);
}

// The old values are saved as optionals so that an unset variable is later removed again, not set
// to empty. Nested scopes must end in reverse order, or an outer value is lost.
SessionBusScope::SessionBusScope(std::optional<std::string> address) {
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) old_address_ = qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString();
  if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) old_runtime_ = qgetenv("XDG_RUNTIME_DIR").toStdString();
  // Without an address, D-Bus clients may fall back to the socket in XDG_RUNTIME_DIR, so the two
  // variables are changed together.
  if (address) qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(*address));
  else qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A runtime folder of our own: never the user's, whose "bus" socket is their real session.
  const QString runtime = scratch().filePath(QStringLiteral("runtime"));
  QDir().mkpath(runtime);
  ::chmod(runtime.toLocal8Bit().constData(), 0700);
  qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
}

SessionBusScope::~SessionBusScope() {
  if (old_address_) qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(*old_address_));
  else qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (old_runtime_) qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(*old_runtime_));
  else qunsetenv("XDG_RUNTIME_DIR");
}

OracleRead oracle_read_secret(const std::string& service, const std::string& account) {
  OracleRead out;
  QProcess p;
  p.setProcessEnvironment(oracle_env());
  p.start(QStringLiteral("/usr/bin/python3"),
          {QString::fromStdString(oracle_script()), QStringLiteral("read"), QString::fromStdString(service), QString::fromStdString(account)});
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit) return out;
  // Exit code 3 is a read that worked but brought no secret; callers can tell it from a failure,
  // where ok is not set.
  if (p.exitCode() == 3) {
    out.ok = true;
    return out;
  }
  if (p.exitCode() != 0) return out;
  out.ok = true;
  // Hex lets any bytes, zeros and newlines included, pass through the text output: "6100ff" and a
  // newline become the three bytes 61 00 ff.
  out.secret = QByteArray::fromHex(p.readAllStandardOutput().trimmed()).toStdString();
  return out;
}

bool oracle_write_secret(const std::string& service, const std::string& account, const std::string& bytes) {
  QProcess p;
  p.setProcessEnvironment(oracle_env());
  p.start(QStringLiteral("/usr/bin/python3"),
          {QString::fromStdString(oracle_script()), QStringLiteral("write"), QString::fromStdString(service),
           QString::fromStdString(account)});
  // On standard input: a secret of any size, where an argument is limited to 128 KB.
  if (!p.waitForStarted(10000)) return false;
  // Sent as hex, like the output of a read; closing the channel then tells the script that the
  // secret is complete.
  p.write(QByteArray::fromStdString(bytes).toHex());
  p.closeWriteChannel();
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace korvex::test
