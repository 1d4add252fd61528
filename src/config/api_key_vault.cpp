#include "config/api_key_vault.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include <QByteArray>
#include <QFutureWatcher>
#include <QPromise>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
#define KORVEX_SECRET_STORE_ON_DBUS 1
#include <sys/stat.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#endif

#include "common/diagnostics.h"
#include "common/paths.h"
#include "common/text.h"

namespace korvex {
namespace {

// A key is a few hundred bytes at most; an entry far beyond that is not one of ours.
constexpr qsizetype MAX_ENTRY_BYTES = 64 * 1024;

std::atomic<KeyHolder> g_holder{KeyHolder::none};

void warn(const std::string& what, const QString& detail) {
  // The store's own error text names the operation and the store, never the secret.
  std::string line = "[KEYRING WARNING] " + what;
  if (!detail.isEmpty()) line += ": " + detail.toStdString();
  write_diagnostic(line + "\n");
}

std::string file_of(const KeyVaultOptions& o) { return o.file_path.empty() ? api_key_file_path() : o.file_path; }
MachineIdentity identity_of(const KeyVaultOptions& o) { return o.identity ? *o.identity : current_identity(); }

enum class Outcome { done, not_found, locked, timeout, no_store, failed };

struct JobResult {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  QString error_text;
  QByteArray data;
};

Outcome outcome_of(const JobResult& r) {
  if (!r.finished) return Outcome::timeout;
  switch (r.error) {
    case QKeychain::NoError: return Outcome::done;
    case QKeychain::EntryNotFound: return Outcome::not_found;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: return Outcome::locked;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return Outcome::no_store;
    default: return Outcome::failed;
  }
}

KeyProblem problem_of(Outcome o) {
  switch (o) {
    case Outcome::locked: return KeyProblem::store_locked;
    case Outcome::timeout: return KeyProblem::store_timeout;
    case Outcome::failed: return KeyProblem::store_failed;
    default: return KeyProblem::none;
  }
}

const char* outcome_text(Outcome o) {
  switch (o) {
    case Outcome::locked: return "the keyring stayed locked";
    case Outcome::timeout: return "the keyring did not answer in time";
    case Outcome::no_store: return "no keyring is available";
    default: return "the keyring failed";
  }
}

// Runs one store job and waits for it at most `limit`. The job deletes itself when it ends,
// also after we stopped waiting: it is never destroyed while the store may still call it back.
// The wait is on a future of ours, not on the job's signal: a job that ends deletes itself
// later, and a wait attached to a deleted object would never resume.
QCoro::Task<JobResult> run_job(QKeychain::Job* job, std::chrono::milliseconds limit) {
  auto result = std::make_shared<JobResult>();
  auto ended = std::make_shared<QPromise<void>>();
  ended->start();
  const QFuture<void> done = ended->future();
  job->setAutoDelete(true);
  // Never QtKeychain's "insecure fallback": it would write the key in clear into a settings file.
  job->setInsecureFallback(false);
  // Connected before the start: a job may end inside start() (no store at all).
  QObject::connect(job, &QKeychain::Job::finished, job, [result, ended](QKeychain::Job* j) {
    result->finished = true;
    result->error = j->error();
    result->error_text = j->errorString();
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j); read && j->error() == QKeychain::NoError)
      result->data = read->binaryData();
    ended->finish();
  });
  job->start();
  QFutureWatcher<void> watcher;
  watcher.setFuture(done);
  if (!done.isFinished()) co_await qCoro(&watcher, &QFutureWatcher<void>::finished, limit);
  JobResult copy = *result;
  co_return copy;
}

struct ReadResult {
  Outcome outcome = Outcome::failed;
  std::optional<std::string> key;
  bool damaged = false;
};

QCoro::Task<ReadResult> read_entry(const KeyVaultOptions& options) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(options.service));
  job->setKey(QString::fromStdString(options.account));
  const JobResult r = co_await run_job(job, options.limit);
  ReadResult out;
  out.outcome = outcome_of(r);
  if (out.outcome != Outcome::done) co_return out;
  if (r.data.size() > MAX_ENTRY_BYTES) {
    out.damaged = true;
    co_return out;
  }
  const std::string bytes = r.data.toStdString();
  if (!valid_utf8(bytes)) {
    out.damaged = true;
    co_return out;
  }
  std::string key = trim(bytes);
  if (key.empty()) {
    out.damaged = true;
    co_return out;
  }
  out.key = std::move(key);
  co_return out;
}

QCoro::Task<Outcome> write_entry(const std::string& key, const KeyVaultOptions& options) {
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(options.service));
  job->setKey(QString::fromStdString(options.account));
  job->setTextData(QString::fromStdString(key));
  const JobResult r = co_await run_job(job, options.limit);
  const Outcome o = outcome_of(r);
  if (o != Outcome::done) warn(std::string("could not write the key into the keyring (") + outcome_text(o) + ")", r.error_text);
  co_return o;
}

QCoro::Task<Outcome> delete_entry(const KeyVaultOptions& options) {
  auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(options.service));
  job->setKey(QString::fromStdString(options.account));
  const JobResult r = co_await run_job(job, options.limit);
  const Outcome o = outcome_of(r);
  if (o != Outcome::done && o != Outcome::not_found)
    warn(std::string("could not delete the key from the keyring (") + outcome_text(o) + ")", r.error_text);
  co_return o;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path_from_text(path), ec));
}

#ifdef KORVEX_SECRET_STORE_ON_DBUS
// The session bus a Secret Service client would use, without launching one: the address the
// session gave us, else the runtime folder's bus socket.
QString session_bus_address() {
  const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!given.trimmed().isEmpty()) return QString::fromLocal8Bit(given);
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QByteArray socket = runtime + "/bus";
  struct stat st {};
  if (::stat(socket.constData(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return QStringLiteral("unix:path=") + QString::fromLocal8Bit(socket);
}

// Asks the session bus on a pool thread (Qt connects to a bus only by blocking), each call
// bounded too, and gives up waiting after `limit`: nothing when the bus did not answer.
template <typename Ask>
QCoro::Task<std::optional<bool>> ask_bus(const QString& address, std::chrono::milliseconds limit, Ask ask) {
  const int timeout_ms = static_cast<int>(limit.count());
  QFuture<bool> answer = QtConcurrent::run([address, timeout_ms, ask] {
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("korvex-secret-store-probe-%1").arg(++serial);
    bool result = false;
    {
      QDBusConnection bus = QDBusConnection::connectToBus(address, name);
      if (bus.isConnected()) result = ask(bus, timeout_ms);
    }
    QDBusConnection::disconnectFromBus(name);
    return result;
  });
  // A question given up on finishes on its own thread; it holds nothing of this frame.
  QFutureWatcher<bool> watcher;
  watcher.setFuture(answer);
  if (!answer.isFinished()) co_await qCoro(&watcher, &QFutureWatcher<bool>::finished, limit);
  if (!answer.isFinished()) co_return std::nullopt;
  co_return answer.result();
}

QDBusMessage call(QDBusConnection& bus, const QString& service, const QString& path, const QString& iface,
                  const QString& method, const QVariantList& args, int timeout_ms) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, iface, method);
  message.setArguments(args);
  return bus.call(message, QDBus::Block, timeout_ms);
}

// A Secret Service, or KWallet (which serves QtKeychain on its own name where it does not offer
// the Secret Service), is running or can be started on the bus.
bool store_on_bus(QDBusConnection& bus, int timeout_ms) {
  const QString dbus = QStringLiteral("org.freedesktop.DBus");
  const QString path = QStringLiteral("/org/freedesktop/DBus");
  QStringList present;
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    const QDBusMessage reply = call(bus, dbus, path, dbus, QString::fromLatin1(method), {}, timeout_ms);
    if (reply.type() == QDBusMessage::ReplyMessage) present += reply.arguments().value(0).toStringList();
  }
  for (const char* name : {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6"})
    if (present.contains(QLatin1String(name))) return true;
  return false;
}

// Whether the Secret Service holds our entry in a locked collection. A read of a locked entry
// whose unlock prompt is cancelled looks like a missing entry through QtKeychain; the search
// tells the two apart without a prompt and without touching the secret. The attributes are
// those QtKeychain gives its entries.
bool entry_locked(QDBusConnection& bus, const QString& service, const QString& account, int timeout_ms) {
  static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
  (void)registered;
  const QString secrets = QStringLiteral("org.freedesktop.secrets");
  QMap<QString, QString> attributes;
  attributes.insert(QStringLiteral("server"), service);
  attributes.insert(QStringLiteral("user"), account);
  const QDBusMessage reply = call(bus, secrets, QStringLiteral("/org/freedesktop/secrets"),
                                  QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"),
                                  {QVariant::fromValue(attributes)}, timeout_ms);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return false;
  const QList<QDBusObjectPath> locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
  return !locked.isEmpty();
}
#endif

}  // namespace

KeyHolder current_key_holder() { return g_holder.load(); }
void set_current_key_holder(KeyHolder holder) { g_holder.store(holder); }

QCoro::Task<bool> secret_store_reachable(std::chrono::milliseconds limit) {
#ifdef KORVEX_SECRET_STORE_ON_DBUS
  const QString address = session_bus_address();
  if (address.isEmpty()) co_return false;
  const std::optional<bool> found = co_await ask_bus(address, limit, store_on_bus);
  if (!found) warn("the session bus did not answer; the key file is used", QString());
  co_return found.value_or(false);
#else
  // The Keychain and the Credential Manager are always there.
  (void)limit;
  co_return true;
#endif
}

namespace {

QCoro::Task<bool> store_entry_locked(const KeyVaultOptions& options) {
#ifdef KORVEX_SECRET_STORE_ON_DBUS
  const QString address = session_bus_address();
  if (address.isEmpty()) co_return false;
  const QString service = QString::fromStdString(options.service);
  const QString account = QString::fromStdString(options.account);
  const auto ask = [service, account](QDBusConnection& bus, int timeout_ms) {
    return entry_locked(bus, service, account, timeout_ms);
  };
  const std::optional<bool> locked = co_await ask_bus(address, options.probe_limit, ask);
  co_return locked.value_or(false);
#else
  (void)options;
  co_return false;
#endif
}

}  // namespace

QCoro::Task<StoredKey> load_stored_key(KeyVaultOptions options) {
  const std::string file = file_of(options);
  const MachineIdentity identity = identity_of(options);
  const std::optional<std::string> from_file = load_api_key(file, identity);
  StoredKey out;
  const bool store = co_await secret_store_reachable(options.probe_limit);
  if (!store) {
    out.key = from_file;
    out.holder = from_file ? KeyHolder::file : KeyHolder::none;
    co_return out;
  }
  ReadResult read = co_await read_entry(options);
  if (read.outcome == Outcome::not_found) {
    const bool locked = co_await store_entry_locked(options);
    if (locked) read.outcome = Outcome::locked;
  }
  if (read.outcome == Outcome::done && read.key) {
    // The entry wins; a key file beside it is a weaker copy that would outlive a logout's
    // intent on another path, so it goes.
    if (file_exists(file)) clear_api_key(file);
    out.key = read.key;
    out.holder = KeyHolder::secret_store;
    co_return out;
  }
  const bool entry_usable = read.outcome == Outcome::done || read.outcome == Outcome::not_found;
  if (read.damaged) warn("the keyring's entry is not a key", QString());
  else if (!entry_usable) warn(std::string("could not read the key from the keyring (") + outcome_text(read.outcome) + ")", QString());
  if (from_file) {
    out.key = from_file;
    out.holder = KeyHolder::file;
    // Moved only where the store answered: a damaged entry is overwritten, a missing one made.
    if (entry_usable) {
      const Outcome written = co_await write_entry(*from_file, options);
      if (written == Outcome::done) {
        clear_api_key(file);
        out.holder = KeyHolder::secret_store;
      }
    }
    co_return out;
  }
  if (read.damaged) out.problem = KeyProblem::store_damaged;
  else if (read.outcome != Outcome::no_store) out.problem = problem_of(read.outcome);
  co_return out;
}

QCoro::Task<StoredKey> save_stored_key(std::string key, KeyVaultOptions options) {
  const std::string file = file_of(options);
  const std::string trimmed = trim(key);
  StoredKey out;
  const bool store = co_await secret_store_reachable(options.probe_limit);
  if (store) {
    const Outcome written = co_await write_entry(trimmed, options);
    if (written == Outcome::done) {
      clear_api_key(file);
      out.holder = KeyHolder::secret_store;
      co_return out;
    }
    if (written == Outcome::locked) {
      // The user kept the store shut: the key is not put where they did not let it go, and an
      // older file is not left to stand in for it.
      clear_api_key(file);
      out.holder = KeyHolder::session;
      out.problem = KeyProblem::store_locked;
      co_return out;
    }
    out.problem = problem_of(written);
  }
  try {
    save_api_key(trimmed, file, identity_of(options));
    out.holder = KeyHolder::file;
  } catch (const std::exception& e) {
    warn("could not save the key file", QString::fromStdString(e.what()));
    out.holder = KeyHolder::session;
  }
  co_return out;
}

QCoro::Task<KeyProblem> clear_stored_key(KeyVaultOptions options) {
  clear_api_key(file_of(options));
  const bool store = co_await secret_store_reachable(options.probe_limit);
  if (!store) co_return KeyProblem::none;
  const Outcome deleted = co_await delete_entry(options);
  co_return problem_of(deleted);
}

}  // namespace korvex
