// The encrypted key file: round trips, files that must read as absent, the file's privacy,
// and both directions against Python's cryptography package as the reference Fernet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>

#include "config/api_key_store.h"
#include "config/build_config.h"
#include "config/fernet.h"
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
