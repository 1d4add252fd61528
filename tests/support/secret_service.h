#pragma once
// Real secret stores for tests: private D-Bus session buses started by the test process, one of
// them with a real gnome-keyring-daemon unlocked by a known password. Nothing of the machine's
// own session is used or touched: the buses start no service on demand, and the keyring keeps
// its files in a temporary folder.
//
// A bus ends with the test process (the kernel signals its daemon when the process dies, even
// on a crash), and the keyring daemon ends with its bus. A Secret Service client keeps its first
// session-bus connection for the life of the process, so every test of a process that uses a
// store uses the same keyring bus: keyring_bus() starts it once.
#include <optional>
#include <string>

#include <sys/types.h>

namespace korvex::test {

struct PrivateBus {
  std::string address;  // empty when the bus could not be started
  pid_t pid = 0;
};

// A new private session bus with nothing on it.
PrivateBus start_private_bus();

struct TestKeyring {
  PrivateBus bus;
  pid_t daemon_pid = 0;  // gnome-keyring-daemon, 0 when it did not come up
  bool ready() const { return daemon_pid > 0; }
};

// The process's bus with an unlocked gnome-keyring-daemon (started on first use).
TestKeyring& keyring_bus();

// Stops and resumes the keyring daemon: while stopped it is on the bus but never answers.
void freeze_keyring();
void thaw_keyring();

// For its scope the process sees the given session bus, or no session bus at all (nothing in
// the environment and a runtime folder without a bus socket). The old environment returns.
class SessionBusScope {
 public:
  explicit SessionBusScope(std::optional<std::string> address);
  ~SessionBusScope();
  SessionBusScope(const SessionBusScope&) = delete;
  SessionBusScope& operator=(const SessionBusScope&) = delete;

 private:
  std::optional<std::string> old_address_;
  std::optional<std::string> old_runtime_;
};

// The secret of the store's entry that QtKeychain keeps for (service, account), read or written
// straight through the Secret Service's D-Bus interface by a Python client, an oracle
// independent of the code under test.
struct OracleRead {
  bool ok = false;                    // the store answered the question
  std::optional<std::string> secret;  // nothing: there is no such entry
};
OracleRead oracle_read_secret(const std::string& service, const std::string& account);
// Writes raw bytes as the entry's secret, replacing any entry; false when that failed.
bool oracle_write_secret(const std::string& service, const std::string& account, const std::string& bytes);
// Locks the keyring's default collection, as a screen lock or the user would; unlocks it again
// with the known password, without a prompt.
bool lock_keyring();
bool unlock_keyring();

}  // namespace korvex::test
