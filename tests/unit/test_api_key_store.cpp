// The encrypted key file: round trips, files that must read as absent, the file's privacy,
// and both directions against Python's cryptography package as the reference Fernet. Then the
// key's home between runs through a real Secret Service (gnome-keyring-daemon on a private
// session bus), without one, and with one that never answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include "config/api_key_store.h"
#include "config/api_key_vault.h"
#include "config/build_config.h"
#include "config/fernet.h"
#include "mcp/oauth.h"
#include "support/secret_service.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace korvex;
using korvex::test::read_file;
using korvex::test::write_file;

namespace {

const MachineIdentity ME{"build-host", "alice"};

class ApiKeyStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  std::string folder() const { return dir.path().toStdString() + "/cfg/.korvex"; }
  std::string file() const { return folder() + "/.api_key"; }
  QTemporaryDir dir;
};

TEST_F(ApiKeyStore, RoundTripTrimsAndKeepsUnicode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sk-plain", "sk-plain"},
      {"  sk-blanks\t\n", "sk-blanks"},
      {"ключ-🔑", "ключ-🔑"},
      {std::string(300, 'k'), std::string(300, 'k')},
  };
  for (const auto& [saved, loaded] : cases) {
    save_api_key(saved, file(), ME);
    EXPECT_EQ(load_api_key(file(), ME), loaded) << saved;
  }
}

TEST_F(ApiKeyStore, FilesThatReadAsAbsent) {
  EXPECT_EQ(load_api_key(file(), ME), std::nullopt);  // no file, no folder

  save_api_key("sk-secret", file(), ME);
  EXPECT_EQ(load_api_key(file(), MachineIdentity{"build-host", "bob"}), std::nullopt);    // another user
  EXPECT_EQ(load_api_key(file(), MachineIdentity{"other-host", "alice"}), std::nullopt);  // another computer

  save_api_key(" \t ", file(), ME);  // only blanks
  EXPECT_EQ(load_api_key(file(), ME), std::nullopt);

  // Bytes that are not UTF-8, properly encrypted for this user.
  write_file(file(), fernet_encrypt(derive_api_key_encryption_key(ME), "sk-\xff\xfe", 1700000000));
  EXPECT_EQ(load_api_key(file(), ME), std::nullopt);

  for (const std::string& junk : std::vector<std::string>{"", "not a token", "gAAAAA", std::string(100000, 'A')}) {
    write_file(file(), junk);
    EXPECT_EQ(load_api_key(file(), ME), std::nullopt) << junk.size();
  }

  fs::remove(file());
  fs::create_directory(file());  // a folder where the file should be
  EXPECT_EQ(load_api_key(file(), ME), std::nullopt);
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // a FIFO without writer must not hang the load
  EXPECT_EQ(load_api_key(file(), ME), std::nullopt);
}

// Token lengths end with "==", "=" and no padding for cipher texts of 1, 2 and 3 blocks:
// every one of them, cut by its last character, is rejected.
TEST_F(ApiKeyStore, TruncatedOrAlteredTokenReadsAsAbsent) {
  for (const std::string& key : std::vector<std::string>{"sk-1", std::string(20, 'x'), std::string(40, 'y')}) {
    save_api_key(key, file(), ME);
    const std::string token = read_file(file());
    ASSERT_EQ(load_api_key(file(), ME), key);
    write_file(file(), token.substr(0, token.size() - 1));
    EXPECT_EQ(load_api_key(file(), ME), std::nullopt) << token;

    // One changed character anywhere: version, time stamp, IV, cipher text or MAC.
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, std::size_t{40}, token.size() - 4}) {
      std::string altered = token;
      altered[at] = altered[at] == 'A' ? 'B' : 'A';
      write_file(file(), altered);
      EXPECT_EQ(load_api_key(file(), ME), std::nullopt) << at;
    }
  }
}

TEST_F(ApiKeyStore, SavesAreFreshPrivateAndWhole) {
  save_api_key("sk-same", file(), ME);
  const std::string first = read_file(file());
  save_api_key("sk-same", file(), ME);
  const std::string second = read_file(file());
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.find_first_of("\r\n+/ "), std::string::npos);
    EXPECT_EQ(fernet_decrypt(derive_api_key_encryption_key(ME), token), "sk-same");
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder made open to others (by an older version, say) is closed again on save.
  ::chmod(folder().c_str(), 0755);
  save_api_key("sk-same", file(), ME);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the key file is left in the folder: no temporary files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".api_key"});
}

TEST_F(ApiKeyStore, ClearAndFailedSave) {
  EXPECT_NO_THROW(clear_api_key(file()));  // nothing there
  save_api_key("sk-1", file(), ME);
  clear_api_key(file());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(load_api_key(file(), ME), std::nullopt);

  // The configuration folder's place is taken by a file: saving must fail loudly.
  write_file(dir.path().toStdString() + "/blocked", "x");
  EXPECT_THROW(save_api_key("sk-1", dir.path().toStdString() + "/blocked/.api_key", ME), ConfigError);
  if (::geteuid() != 0) {  // permissions do not stop root
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0500);
    EXPECT_THROW(save_api_key("sk-1", file(), ME), ConfigError);
    ::chmod(folder().c_str(), 0700);
  }
}

TEST(ApiKeyDerivation, KeyTextForm) {
  const std::string key = derive_api_key_encryption_key(ME);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_NE(key, derive_api_key_encryption_key(MachineIdentity{"build-host", "alice2"}));
  const MachineIdentity here = current_identity();
  EXPECT_FALSE(here.host_name.empty());
  EXPECT_FALSE(here.login_name.empty());
}

// Python's cryptography package is the reference implementation of the format.
struct PyResult {
  int code;
  std::string out;
};

PyResult python(const std::string& script, const QStringList& args) {
  QProcess p;
  QStringList all{QStringLiteral("-c"), QString::fromStdString(script)};
  all += args;
  p.start(QStringLiteral("/usr/bin/python3"), all);
  if (!p.waitForFinished(60000)) return {-1, ""};
  return {p.exitCode(), p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString()};
}

QString q(const std::string& s) { return QString::fromStdString(s); }

TEST_F(ApiKeyStore, PythonReferenceReadsOursAndWeReadTheirs) {
  const std::string key = derive_api_key_encryption_key(current_identity());

  // The derivation, computed in Python from the system's own host and user names.
  const PyResult derived = python(R"(
import base64, hashlib, os, pwd, sys
text = os.uname().nodename + ":" + pwd.getpwuid(os.getuid()).pw_name + ":" + sys.argv[1]
sys.stdout.write(base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).decode())
)", {q(API_KEY_APP_TAG)});
  ASSERT_EQ(derived.code, 0) << derived.out;
  EXPECT_EQ(derived.out, key);

  // Ours -> theirs, through the real file.
  const std::string secret = "sk-проверка-🔑-" + std::string(50, 'z');
  save_api_key(secret, file(), current_identity());
  const PyResult decrypted = python(R"(
import sys
from cryptography.fernet import Fernet
sys.stdout.write(Fernet(sys.argv[1].encode()).decrypt(open(sys.argv[2], "rb").read()).decode())
)", {q(key), q(file())});
  ASSERT_EQ(decrypted.code, 0) << decrypted.out;
  EXPECT_EQ(decrypted.out, secret);

  // Theirs -> ours, for several lengths (padding "=", "==" and none) and an old time stamp.
  for (const std::string& plain : std::vector<std::string>{"a", "sk-0123456789abcdef", std::string(33, 'q'), std::string(47, 'w')}) {
    const PyResult made = python(R"(
import sys
from cryptography.fernet import Fernet
sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt_at_time(sys.argv[2].encode(), 1000).decode())
)", {q(key), q(plain)});
    ASSERT_EQ(made.code, 0) << made.out;
    write_file(file(), made.out);
    EXPECT_EQ(load_api_key(file(), current_identity()), plain);
    // And their reference rejects what ours rejects: the token cut by one character.
    const PyResult cut = python(R"(
import sys
from cryptography.fernet import Fernet, InvalidToken
try:
    Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()); print("accepted")
except InvalidToken:
    print("rejected")
)", {q(key), q(made.out.substr(0, made.out.size() - 1))});
    EXPECT_EQ(cut.out, "rejected\n");
    EXPECT_EQ(fernet_decrypt(key, made.out.substr(0, made.out.size() - 1)), std::nullopt);
  }
}

}  // namespace

// ---- The key's home between runs: the real Secret Service, or the file where none answers ----

namespace korvex {
namespace {

using test::keyring_bus;
using test::oracle_read_secret;
using test::oracle_write_secret;
using test::SessionBusScope;

class KeyVault : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    options.file_path = dir.path().toStdString() + "/.korvex/.api_key";
    options.identity = ME;
    // Each test has its own entry in the one keyring of the process.
    options.service = std::string("korvex-agent-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  bool file_there() const { return fs::exists(options.file_path); }
  test::OracleRead in_store() const { return oracle_read_secret(options.service, API_KEY_ACCOUNT_NAME); }
  StoredKey load() { return test::run(load_stored_key(options)); }
  StoredKey save(const std::string& key) { return test::run(save_stored_key(key, options)); }
  KeyProblem clear() { return test::run(clear_stored_key(options)); }

  QTemporaryDir dir;
  KeyVaultOptions options;
};

// No session bus at all (a headless machine), and a bus on which no Secret Service runs: the
// key file serves as it always did.
TEST_F(KeyVault, WithoutASecretStoreTheFileHoldsTheKey) {
  const test::PrivateBus empty_bus = test::start_private_bus();
  ASSERT_FALSE(empty_bus.address.empty());
  const std::optional<std::string> buses[] = {std::nullopt, empty_bus.address};
  for (const auto& bus : buses) {
    SCOPED_TRACE(bus.value_or("no session bus"));
    SessionBusScope scope(bus);
    EXPECT_FALSE(test::run(secret_store_reachable()));
    const StoredKey nothing = load();
    EXPECT_EQ(nothing.key, std::nullopt);
    EXPECT_EQ(nothing.holder, KeyHolder::none);
    EXPECT_EQ(nothing.problem, KeyProblem::none);

    const StoredKey saved = save(" sk-file-key\n");
    EXPECT_EQ(saved.holder, KeyHolder::file);
    EXPECT_EQ(load_api_key(options.file_path, ME), std::optional<std::string>("sk-file-key"));
    const StoredKey loaded = load();
    EXPECT_EQ(loaded.key, std::optional<std::string>("sk-file-key"));
    EXPECT_EQ(loaded.holder, KeyHolder::file);
    EXPECT_TRUE(file_there());

    EXPECT_EQ(clear(), KeyProblem::none);
    EXPECT_FALSE(file_there());
    EXPECT_EQ(load().key, std::nullopt);
  }
}

TEST_F(KeyVault, TheSecretServiceHoldsTheKeyAndLogoutRemovesIt) {
  ASSERT_TRUE(keyring_bus().ready());
  SessionBusScope scope(keyring_bus().bus.address);
  EXPECT_TRUE(test::run(secret_store_reachable()));

  const StoredKey saved = save("  sk-in-the-keyring-ключ \t");
  EXPECT_EQ(saved.holder, KeyHolder::secret_store);
  EXPECT_EQ(saved.problem, KeyProblem::none);
  EXPECT_FALSE(file_there());  // nothing on disk
  const test::OracleRead stored = in_store();
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(stored.secret, std::optional<std::string>("sk-in-the-keyring-ключ"));

  const StoredKey loaded = load();
  EXPECT_EQ(loaded.key, std::optional<std::string>("sk-in-the-keyring-ключ"));
  EXPECT_EQ(loaded.holder, KeyHolder::secret_store);

  // A second login replaces the entry.
  EXPECT_EQ(save("sk-second").holder, KeyHolder::secret_store);
  EXPECT_EQ(load().key, std::optional<std::string>("sk-second"));

  // Logout: the entry and any key file are gone, and nothing is left to load.
  save_api_key("sk-stray-file", options.file_path, ME);
  EXPECT_EQ(clear(), KeyProblem::none);
  EXPECT_FALSE(file_there());
  const test::OracleRead after = in_store();
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.secret, std::nullopt);
  const StoredKey none = load();
  EXPECT_EQ(none.key, std::nullopt);
  EXPECT_EQ(none.holder, KeyHolder::none);
  EXPECT_EQ(none.problem, KeyProblem::none);
  EXPECT_EQ(clear(), KeyProblem::none);  // nothing to delete is no failure
}

// Tool-server sign-ins are kept as the key is: in the store, one entry per server address (and
// one per authorization server for its registration), or in encrypted files where no store
// answers. Signing out of one server forgets its tokens and registration only.
TEST_F(KeyVault, SignInsKeepOneEntryPerServerInTheStoreOrInEncryptedFiles) {
  const std::optional<std::string> buses[] = {keyring_bus().bus.address, std::nullopt};
  for (const auto& bus : buses) {
    SCOPED_TRACE(bus ? "secret store" : "no session bus");
    SessionBusScope scope(bus);
    const std::string folder = dir.path().toStdString() + "/.korvex/oauth" + (bus ? "-store" : "-files");
    VaultOAuthStore store(options, folder);
    OAuthTokens a;
    a.access_token = "ACCESS-TOKEN-A";
    a.refresh_token = "REFRESH-TOKEN-A";
    a.issuer = "https://as.example";
    OAuthTokens b = a;
    b.access_token = "ACCESS-TOKEN-B";
    b.issuer = "https://other-as.example";
    test::run(store.save_tokens("https://one.example/mcp", a));
    test::run(store.save_tokens("https://two.example/mcp", b));
    test::run(store.save_client("https://as.example", OAuthClient{"client-a", "CLIENT-SECRET-A", "client_secret_basic", ""}));

    const auto loaded = test::run(store.load_tokens("HTTPS://one.example/mcp"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->access_token, "ACCESS-TOKEN-A");
    EXPECT_EQ(loaded->refresh_token, "REFRESH-TOKEN-A");
    EXPECT_EQ(test::run(store.load_tokens("https://two.example/mcp"))->access_token, "ACCESS-TOKEN-B");
    EXPECT_EQ(test::run(store.load_client("https://as.example"))->client_secret, "CLIENT-SECRET-A");

    std::vector<std::string> files;
    if (fs::exists(folder))
      for (const auto& f : fs::directory_iterator(folder)) files.push_back(f.path().string());
    if (bus) {
      EXPECT_TRUE(files.empty());
      const test::OracleRead entry = oracle_read_secret(options.service, "oauth https://one.example/mcp");
      ASSERT_TRUE(entry.ok);
      ASSERT_TRUE(entry.secret.has_value());
      EXPECT_NE(entry.secret->find("ACCESS-TOKEN-A"), std::string::npos);
    } else {
      EXPECT_EQ(files.size(), 3u);
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char* secret : {"ACCESS-TOKEN", "REFRESH-TOKEN", "CLIENT-SECRET", "example"})
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in clear in " << f;
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << f;
      }
    }

    test::run(store.forget("https://one.example/mcp"));
    EXPECT_FALSE(test::run(store.load_tokens("https://one.example/mcp")).has_value());
    EXPECT_FALSE(test::run(store.load_client("https://as.example")).has_value());
    EXPECT_EQ(test::run(store.load_tokens("https://two.example/mcp"))->access_token, "ACCESS-TOKEN-B");
    test::run(store.forget("https://two.example/mcp"));
  }
}

// A key file left by an earlier version, or written while no store answered, meets the store.
TEST_F(KeyVault, AKeyFileMovesIntoTheStoreAndTheStoreWins) {
  ASSERT_TRUE(keyring_bus().ready());
  SessionBusScope scope(keyring_bus().bus.address);
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // raw bytes put in the store first
    std::string expected;              // the key that loads, then sits in the store
  };
  const Case cases[] = {
      {"file only: moved into the store", std::nullopt, "sk-from-file"},
      {"both: the store's entry wins", std::string("sk-from-store"), "sk-from-store"},
      {"a damaged entry: the file's key replaces it", std::string("\xff\xfe not text"), "sk-from-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(clear(), KeyProblem::none);
    if (c.entry) ASSERT_TRUE(oracle_write_secret(options.service, API_KEY_ACCOUNT_NAME, *c.entry));
    save_api_key("sk-from-file", options.file_path, ME);
    const StoredKey loaded = load();
    EXPECT_EQ(loaded.key, std::optional<std::string>(c.expected));
    EXPECT_EQ(loaded.holder, KeyHolder::secret_store);
    EXPECT_FALSE(file_there());
    const test::OracleRead stored = in_store();
    ASSERT_TRUE(stored.ok);
    EXPECT_EQ(stored.secret, std::optional<std::string>(c.expected));
    // And the next start reads it from the store alone.
    const StoredKey again = load();
    EXPECT_EQ(again.key, std::optional<std::string>(c.expected));
    EXPECT_EQ(again.holder, KeyHolder::secret_store);
  }
}

TEST_F(KeyVault, ADamagedEntryIsAProblemNotAKey) {
  ASSERT_TRUE(keyring_bus().ready());
  SessionBusScope scope(keyring_bus().bus.address);
  const std::pair<const char*, std::string> cases[] = {
      {"not UTF-8", "sk-\xff\xfe"},
      {"only blanks", " \t\n "},
      {"far too long for a key", std::string(200 * 1024, 'k')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(oracle_write_secret(options.service, API_KEY_ACCOUNT_NAME, bytes));
    const StoredKey loaded = load();
    EXPECT_EQ(loaded.key, std::nullopt);
    EXPECT_EQ(loaded.holder, KeyHolder::none);
    EXPECT_EQ(loaded.problem, KeyProblem::store_damaged);
    // A new login overwrites it.
    EXPECT_EQ(save("sk-fresh").holder, KeyHolder::secret_store);
    EXPECT_EQ(load().key, std::optional<std::string>("sk-fresh"));
  }
}

// A locked keyring asks its user to unlock it; here no one can answer the prompt, as when the
// user cancels it. Nothing is read or written, and the key goes nowhere weaker behind their back.
TEST_F(KeyVault, ALockedStoreThatStaysLocked) {
  ASSERT_TRUE(keyring_bus().ready());
  SessionBusScope scope(keyring_bus().bus.address);
  ASSERT_EQ(save("sk-stored").holder, KeyHolder::secret_store);
  ASSERT_TRUE(test::lock_keyring());
  struct Unlock {
    ~Unlock() { test::unlock_keyring(); }
  } unlock;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const StoredKey loaded = load();
  EXPECT_EQ(loaded.key, std::nullopt);
  EXPECT_EQ(loaded.problem, KeyProblem::store_locked);

  const StoredKey saved = save("sk-new-login");
  EXPECT_EQ(saved.holder, KeyHolder::session);
  EXPECT_EQ(saved.problem, KeyProblem::store_locked);
  EXPECT_FALSE(file_there());
  const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[KEYRING WARNING]"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-new-login"), std::string::npos) << log;

  ASSERT_TRUE(test::unlock_keyring());
  const StoredKey after = load();
  EXPECT_EQ(after.key, std::optional<std::string>("sk-stored"));
}

// A keyring daemon that is on the bus but never answers (stopped): every call ends at the time
// limit, the file still serves where it has the key, and nothing hangs.
TEST_F(KeyVault, AStoreThatNeverAnswersHitsTheTimeLimit) {
  ASSERT_TRUE(keyring_bus().ready());
  SessionBusScope scope(keyring_bus().bus.address);
  options.limit = std::chrono::milliseconds(1500);
  test::freeze_keyring();
  struct Thaw {
    ~Thaw() { test::thaw_keyring(); }
  } thaw;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const StoredKey nothing = load();
  EXPECT_EQ(nothing.key, std::nullopt);
  EXPECT_EQ(nothing.problem, KeyProblem::store_timeout);

  save_api_key("sk-file-key", options.file_path, ME);
  const StoredKey from_file = load();
  EXPECT_EQ(from_file.key, std::optional<std::string>("sk-file-key"));
  EXPECT_EQ(from_file.holder, KeyHolder::file);
  EXPECT_TRUE(file_there());  // not moved: the store never confirmed a write

  // A login while the store hangs keeps the key in the file.
  const StoredKey saved = save("sk-login");
  EXPECT_EQ(saved.holder, KeyHolder::file);
  EXPECT_EQ(saved.problem, KeyProblem::store_timeout);
  EXPECT_EQ(load_api_key(options.file_path, ME), std::optional<std::string>("sk-login"));

  // A logout removes the file and says that the store's entry may remain.
  EXPECT_EQ(clear(), KeyProblem::store_timeout);
  EXPECT_FALSE(file_there());
  // What went wrong is logged; the keys never are.
  const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("did not answer in time"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-file-key"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-login"), std::string::npos) << log;

  // Once the daemon runs again, the calls given up on end by themselves and the store answers.
  test::thaw_keyring();
  options.limit = SECRET_STORE_TIME_LIMIT;
  EXPECT_EQ(clear(), KeyProblem::none);
  EXPECT_EQ(load().problem, KeyProblem::none);
}

}  // namespace
}  // namespace korvex
