#pragma once
// The API key between runs: one file holding a Fernet token whose key is derived from the
// host name, the login name and our application tag, so the file reads only for the same user
// on the same computer. The wrapping ties the file to the machine; what keeps the key secret
// is that the file and its folder are private to the user.
#include <optional>
#include <string>

namespace korvex {

inline constexpr const char* API_KEY_FILE_NAME = ".api_key";
inline constexpr const char* API_KEY_APP_TAG = "korvex-agent:api-key-store:v1";

struct MachineIdentity {
  std::string host_name;   // the network node name
  std::string login_name;  // the current user's name as the system reports it
};

MachineIdentity current_identity();

// SHA-256 of "host:login:tag" in URL-safe Base64 with padding: a Fernet key (44 characters).
std::string derive_api_key_encryption_key(const MachineIdentity& identity);

// The key file in the per-user configuration folder.
std::string api_key_file_path();

// Throws ConfigError when the folder or the file cannot be written.
void save_api_key(const std::string& api_key);
// Every failure reads as absent.
std::optional<std::string> load_api_key();
// Deletes the file when it exists; never throws.
void clear_api_key();

// The same on a given file and identity (tests, and callers that keep the file elsewhere).
void save_api_key(const std::string& api_key, const std::string& path, const MachineIdentity& identity);
std::optional<std::string> load_api_key(const std::string& path, const MachineIdentity& identity);
void clear_api_key(const std::string& path);

}  // namespace korvex
