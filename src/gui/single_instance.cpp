#include "gui/single_instance.h"

#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace korvex {
namespace {

// The one request there is, and its answer. Anything longer is not ours.
constexpr char RAISE[] = "raise\n";
constexpr char DONE[] = "ok\n";
constexpr qsizetype MAX_REQUEST = 16;
// How long a connection may take to say what it wants, and how many may wait at once.
constexpr int REQUEST_TIME_MS = 2000;
constexpr int MAX_OPEN_CONNECTIONS = 4;
// How long a later start waits for the holder of the lock to answer. A holder that has only
// just taken the lock is listening a moment later; one that has not answered by then is
// hanging or is not ours, and this start runs instead.
constexpr int ASK_TIME_MS = 4000;

// The display this process's windows would go to: sessions on different displays (two seats,
// a nested or virtual X server) each run their own desktop.
[[maybe_unused]] QString display_key() {
  const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (!wayland.isEmpty()) return QStringLiteral("wayland-") + wayland;
  const QString x11 = qEnvironmentVariable("DISPLAY");
  if (!x11.isEmpty()) return QStringLiteral("x11-") + x11;
  return QStringLiteral("console");
}

// A readable stem plus a digest of the whole key: two displays whose names differ only in
// characters left out of the stem still get names of their own, and the socket path stays
// short (a Unix socket path has about a hundred bytes).
QString name_for(const QString& user, const QString& display) {
  QString stem;
  for (const QChar c : display) {
    if (stem.size() >= 24) break;
    stem += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'.' ? c : QChar(u'_');
  }
  const QByteArray digest =
      QCryptographicHash::hash((user + u'\n' + display).toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
  return QStringLiteral("korvex-agent-") + stem + u'-' + QString::fromLatin1(digest);
}

#if defined(Q_OS_UNIX)
// A folder only this user can enter: a real folder (not a link), owned by the user, with no
// access for anyone else. `create` makes it (0700) when missing and tightens its mode when it is
// ours but too open; a folder someone else planted there is refused.
bool private_folder(const QString& path, bool create, std::string* why) {
  const QByteArray native = QFile::encodeName(path);
  if (create && ::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    *why = path.toStdString() + " cannot be created";
    return false;
  }
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = path.toStdString() + " is not a folder";
    return false;
  }
  if (st.st_uid != ::getuid()) {
    *why = path.toStdString() + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    if (!create || ::chmod(native.constData(), 0700) != 0) {
      *why = path.toStdString() + " is open to other users";
      return false;
    }
  }
  return true;
}

// Only this user may ask: the folder already keeps others out, and the peer's credentials are
// checked as well in case the socket is reached some other way.
bool peer_is_this_user(QLocalSocket* socket) {
  const qintptr fd = socket->socketDescriptor();
  if (fd < 0) return false;
#if defined(Q_OS_LINUX)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(static_cast<int>(fd), &uid, &gid) != 0) return false;
  return uid == ::getuid();
#endif
}
#else
bool peer_is_this_user(QLocalSocket*) { return true; }  // the pipe's access list admits only the user
#endif

}  // namespace

std::optional<InstanceNames> instance_names(std::string* problem) {
  std::string why;
  InstanceNames names;
#if defined(Q_OS_UNIX)
  const QString user = QString::number(::getuid());
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  std::string runtime_why;
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && private_folder(runtime, false, &runtime_why)) {
    names.folder = runtime;
  } else {
    // No runtime folder of the session (macOS has none; a bare login may lack it): a private
    // folder of the user's under the temporary folder, which is per user on macOS anyway.
    const QString fallback = QDir::tempPath() + QStringLiteral("/korvex-agent-") + user;
    if (!private_folder(fallback, true, &why)) {
      if (problem) *problem = why;
      return std::nullopt;
    }
    names.folder = fallback;
  }
  const QString base = names.folder + u'/' + name_for(user, display_key());
  names.lock_path = base + QStringLiteral(".lock");
  names.server_name = base + QStringLiteral(".socket");
  if (static_cast<std::size_t>(QFile::encodeName(names.server_name).size()) >= sizeof(sockaddr_un::sun_path)) {
    if (problem) *problem = names.server_name.toStdString() + " is too long for a local socket";
    return std::nullopt;
  }
#else
  // Windows: the temporary folder is in the user's profile, and a local server is a named pipe
  // whose name is not a path; the session's windows share one desktop.
  const QString user = qEnvironmentVariable("USERNAME");
  names.folder = QDir::tempPath();
  const QString base = name_for(user, QStringLiteral("session-") + qEnvironmentVariable("SESSIONNAME"));
  names.lock_path = names.folder + u'/' + base + QStringLiteral(".lock");
  names.server_name = base;
#endif
  return names;
}

InstanceGuard::InstanceGuard(InstanceNames names, QObject* parent) : QObject(parent), _names(std::move(names)) {}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
  // A copy that hung and was taken over must leave the files alone: by their names they are
  // now the lock and socket of the copy that took its place. (The server would remove the
  // socket file by name when closed, the lock file object the lock file: both are let go.)
  qint64 pid = 0;
  QString host, app;
  const bool ours = _lock && _lock->isLocked() && _lock->getLockInfo(&pid, &host, &app) &&
                    pid == QCoreApplication::applicationPid();
  if (_lock && _lock->isLocked() && !ours) {
    if (_server) {
      _server->disconnect();
      _server->setParent(nullptr);
      _server = nullptr;  // left to the end of the process
    }
    (void)_lock.release();
    return;
  }
  if (_server) {
    _server->close();  // removes the socket file
    delete _server;
    _server = nullptr;
  }
  if (_lock) _lock->unlock();
}

InstanceGuard::Outcome InstanceGuard::acquire() {
  _lock = std::make_unique<QLockFile>(_names.lock_path);
  // The lock is held for the life of the desktop: it is stale only when its holder is gone
  // (QLockFile sees that from the process id, name and boot), never by its age.
  _lock->setStaleLockTime(0);
  if (_lock->tryLock(0)) {
    _listen();
    return Outcome::first;
  }
  if (_lock->error() != QLockFile::LockFailedError) {
    _note = "the lock " + _names.lock_path.toStdString() + " cannot be created";
    return Outcome::unguarded;
  }
  if (_ask_holder_to_raise()) return Outcome::forwarded;
  // The holder is alive by its process id but does not answer: hanging, or another program
  // that was given the same id. It must not keep the user from working: its lock file goes
  // (a hanging holder still keeps its own lock on the file, so it is removed by name) and this
  // start takes a new one.
  if (!_lock->removeStaleLockFile()) QFile::remove(_names.lock_path);
  if (_lock->tryLock(0)) {
    _note = "the running copy did not answer; this one takes its place";
    _listen();
    return Outcome::first;
  }
  _note = "the lock " + _names.lock_path.toStdString() + " is held by a copy that does not answer";
  return Outcome::unguarded;
}

bool InstanceGuard::_ask_holder_to_raise() {
  const QDeadlineTimer deadline(ASK_TIME_MS);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(_names.server_name);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      // Not listening yet (it has only just taken the lock), or nobody there.
      QThread::msleep(50);
      continue;
    }
    socket.write(RAISE, sizeof RAISE - 1);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < MAX_REQUEST && !deadline.hasExpired()) {
      if (!socket.bytesAvailable() && !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
      answer += socket.read(MAX_REQUEST - answer.size());
    }
    return answer == DONE;
  }
  return false;
}

bool InstanceGuard::_listen() {
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by a holder that died is ours to replace: the lock says so.
  QLocalServer::removeServer(_names.server_name);
  if (!_server->listen(_names.server_name)) {
    _note = "later starts cannot reach this one: " + _server->errorString().toStdString();
    delete _server;
    _server = nullptr;
    return false;
  }
  connect(_server, &QLocalServer::newConnection, this, &InstanceGuard::_on_connection);
  return true;
}

void InstanceGuard::_on_connection() {
  while (_server && _server->hasPendingConnections()) {
    QLocalSocket* socket = _server->nextPendingConnection();
    if (!socket) break;
    if (_open_connections >= MAX_OPEN_CONNECTIONS || !peer_is_this_user(socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++_open_connections;
    connect(socket, &QObject::destroyed, this, [this] { --_open_connections; });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // One short line within a moment, or the connection is dropped.
    QTimer::singleShot(REQUEST_TIME_MS, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    auto request = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket, request] {
      *request += socket->read(MAX_REQUEST + 1 - request->size());
      const qsizetype end = request->indexOf('\n');
      if (end < 0 && request->size() <= MAX_REQUEST) return;
      const bool raise = request->left(end + 1) == RAISE && request->size() == end + 1;
      if (!raise) {
        socket->abort();
        socket->deleteLater();
        return;
      }
      socket->write(DONE, sizeof DONE - 1);
      socket->flush();
      socket->disconnectFromServer();
      socket->disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
      Q_EMIT raise_requested();
    });
  }
}

}  // namespace korvex
