#pragma once
// Where the API key lives between runs. The platform's secret store (the Secret Service on
// Linux, the Keychain on macOS, the Credential Manager on Windows, through QtKeychain) when one
// answers; the machine-bound key file of api_key_store.h where none does. Every store call is
// asynchronous (the store may show an unlock prompt) and bounded by a time limit, so a store
// that never answers costs the user that limit and nothing more.
//
// Failures travel as values: loading never throws, and what went wrong is a KeyProblem the
// login page can explain. No function here writes the key to a log or anywhere in clear.
#include <chrono>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "config/api_key_store.h"

namespace korvex {

// The entry's service name in the secret store, and its account name there.
inline constexpr const char* API_KEY_SERVICE_NAME = "korvex-agent";
inline constexpr const char* API_KEY_ACCOUNT_NAME = "api_key";
// How long one secret-store call may take, an unlock prompt included.
inline constexpr std::chrono::milliseconds SECRET_STORE_TIME_LIMIT{10000};
// Whether a store is there at all: the bus daemon answers this at once when it is healthy.
inline constexpr std::chrono::milliseconds SECRET_STORE_PROBE_LIMIT{2000};

// Which one holds the key of the running session.
enum class KeyHolder {
  none,          // no key is stored
  secret_store,  // the platform's secret store
  file,          // the key file (no store answered, or the store failed to take it)
  session,       // nowhere: the store refused it, so it lives in memory until the program ends
};

// Why a stored key could not be had, or could not be removed.
enum class KeyProblem {
  none,
  store_locked,   // the store stayed locked: its unlock was cancelled or refused
  store_timeout,  // the store did not answer within the time limit
  store_damaged,  // the store's entry is not a key (not UTF-8, empty, or far too long)
  store_failed,   // any other error of the store
};

struct StoredKey {
  std::optional<std::string> key;
  KeyHolder holder = KeyHolder::none;
  KeyProblem problem = KeyProblem::none;
};

struct KeyVaultOptions {
  std::string service = API_KEY_SERVICE_NAME;
  // The entry's account name: the API key's, or another secret kept the same way (a tool
  // server's sign-in, one entry per server address).
  std::string account = API_KEY_ACCOUNT_NAME;
  std::string file_path;                    // empty: api_key_file_path()
  std::optional<MachineIdentity> identity;  // empty: current_identity()
  std::chrono::milliseconds limit = SECRET_STORE_TIME_LIMIT;
  std::chrono::milliseconds probe_limit = SECRET_STORE_PROBE_LIMIT;
};

// Whether a secret store can be asked at all. On Linux: a session bus is known (its address in
// the environment or the runtime folder's "bus" socket; a bus is never launched for this) and
// a Secret Service owns its name on it or can be started there. The bus is asked off the GUI
// thread, because Qt connects to a bus only by blocking.
QCoro::Task<bool> secret_store_reachable(std::chrono::milliseconds limit = SECRET_STORE_PROBE_LIMIT);

// The stored key. With a store: its entry wins; a key file found beside it is deleted; a key
// file without an entry is moved into the store (the file is deleted only once the store has
// confirmed the write). When the store cannot be read, a key file still serves. Without a
// store: the key file. Never throws.
QCoro::Task<StoredKey> load_stored_key(KeyVaultOptions options = {});

// Keeps `key` (trimmed as the runtime key is). Into the store when one is reachable, and any
// key file is then deleted; a store that refuses (stays locked) gets nothing, and the key lives
// for this session only; a store that fails or does not answer leaves the key to the file.
// Without a store, the key file. `key` in the result is empty; never throws.
QCoro::Task<StoredKey> save_stored_key(std::string key, KeyVaultOptions options = {});

// Deletes the key from the file and from the store; the problem when the store's entry may
// still be there. Never throws.
QCoro::Task<KeyProblem> clear_stored_key(KeyVaultOptions options = {});

// What holds the key of the running session (the settings page shows it).
KeyHolder current_key_holder();
void set_current_key_holder(KeyHolder holder);

}  // namespace korvex
