/*
 * Keeps one secret string encrypted in a file and reads it back. Saving derives a key from the
 * machine identity, encrypts, prepares the folder and then writes the token atomically; loading
 * reads the file, derives the same key and decrypts. Nothing is cached: the short overloads look
 * up the path, and where needed the identity, on each call. Failures while saving surface as
 * exceptions, whereas loading reports them as an absent key.
 */
#include "config/api_key_store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <openssl/evp.h>

#ifdef _WIN32
#include <QSysInfo>
#include <QtGlobal>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "config/build_config.h"
#include "config/fernet.h"
#include "config/settings.h"

namespace korvex {
namespace {

// A token for any real key is far below this; a larger file is not ours.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

// Gives the 32 raw digest bytes, not hex text. They may include zero bytes, so the string is built
// with an explicit length.
std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The key is a secret: its folder is ours alone, even when something made it open to others.
// A folder that belongs to someone else is left as it is (the file itself is 0600 anyway).
void make_folder_private(const std::filesystem::path& dir) {
#ifndef _WIN32
  struct stat st {};
  // The mask 077 picks the group and other bits. The new mode only ever removes bits: 0755 becomes
  // 0700, and 0555 becomes 0500 without gaining write permission.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
#endif
}

std::optional<std::string> read_small_file(const std::string& path) {
  OpenedFile in = open_regular_file(path_from_text(path), "rb");
  if (!in.file) return std::nullopt;
  std::string bytes;
  char buf[4096];
  bool ok = true;
  while (true) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, in.file);
    bytes.append(buf, n);
    // Checked after each block, so a huge file is given up at most one buffer past the limit
    // instead of being read whole.
    if (bytes.size() > MAX_FILE_BYTES) {
      ok = false;
      break;
    }
    // A short count means either the end or a read error, and only ferror tells them apart. A file
    // of exactly 4096 bytes takes a second read that returns 0.
    if (n < sizeof buf) {
      ok = !std::ferror(in.file);
      break;
    }
  }
  std::fclose(in.file);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

MachineIdentity current_identity() {
  MachineIdentity id;
#ifdef _WIN32
  id.host_name = QSysInfo::machineHostName().toStdString();
  id.login_name = qEnvironmentVariable("USERNAME").toStdString();
#else
  struct utsname u {};
  // When uname fails the host name stays empty, and the key is derived from what remains.
  if (::uname(&u) == 0) id.host_name = u.nodename;
  // The account database names the user; the environment only when it has no entry.
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) id.login_name = pw->pw_name;
  // LOGNAME goes before USER, and a variable that is set but empty falls through to the next.
  for (const char* var : {"LOGNAME", "USER"}) {
    if (!id.login_name.empty()) break;
    if (const char* v = std::getenv(var)) id.login_name = v;
  }
#endif
  return id;
}

std::string derive_api_key_encryption_key(const MachineIdentity& identity) {
  // The order, the separators and the tag are part of the stored format: changing any of them
  // makes saved files undecryptable. Renaming the host or the account has the same effect, and the
  // key then loads as absent.
  return fernet_key_from_bytes(sha256(identity.host_name + ":" + identity.login_name + ":" + API_KEY_APP_TAG));
}

std::string api_key_file_path() { return settings::KORVEX_CONFIG() + "/" + API_KEY_FILE_NAME; }

void save_api_key(const std::string& api_key, const std::string& path, const MachineIdentity& identity) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    const std::string token = fernet_encrypt(derive_api_key_encryption_key(identity), api_key, now);
    const std::filesystem::path file = path_from_text(path);
    // A bare file name has no parent to prepare. Otherwise the folder is created and narrowed
    // before the token is written into it.
    if (file.has_parent_path()) {
      make_private_dirs(file.parent_path());
      make_folder_private(file.parent_path());
    }
    write_file_atomically(file, token);
  } catch (const std::exception& e) {
    throw ConfigError(std::string("Failed to save the API key: ") + e.what());
  }
}

std::optional<std::string> load_api_key(const std::string& path, const MachineIdentity& identity) {
  try {
    const std::optional<std::string> bytes = read_small_file(path);
    if (!bytes) return std::nullopt;
    const std::optional<std::string> plain = fernet_decrypt(derive_api_key_encryption_key(identity), trim_ascii(*bytes));
    // A token made under another identity or damaged on disk fails authentication and ends here.
    if (!plain || !valid_utf8(*plain)) return std::nullopt;
    // White space around the key is saved as given and dropped only on loading; a key of nothing
    // but white space therefore counts as absent.
    std::string key = trim(*plain);
    if (key.empty()) return std::nullopt;
    return key;
  } catch (...) {
    return std::nullopt;
  }
}

void clear_api_key(const std::string& path) {
  std::error_code ec;
  // With the error code argument, a file that is missing or cannot be removed raises no exception.
  std::filesystem::remove(path_from_text(path), ec);
}

void save_api_key(const std::string& api_key) { save_api_key(api_key, api_key_file_path(), current_identity()); }
std::optional<std::string> load_api_key() {
  // The path and the identity are worked out before the inner function enters its own try block,
  // so their exceptions need catching here.
  try {
    return load_api_key(api_key_file_path(), current_identity());
  } catch (...) {
    return std::nullopt;
  }
}
void clear_api_key() {
  try {
    clear_api_key(api_key_file_path());
  } catch (...) {
  }
}

}  // namespace korvex
