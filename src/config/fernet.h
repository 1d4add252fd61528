#pragma once
// Fernet tokens: version byte 0x80, 64-bit big-endian time stamp, 16-byte IV, AES-128-CBC
// cipher text (PKCS#7 padding) and an HMAC-SHA256 over all of that, written in URL-safe Base64
// with padding. The 32-byte key is the HMAC key (first half) and the AES key (second half),
// itself written in URL-safe Base64 (44 characters).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// The Fernet key text of 32 raw key bytes.
std::string fernet_key_from_bytes(std::string_view raw32);

// A new token for `data` with the given time stamp (seconds since the epoch) and a fresh
// random IV. Throws std::invalid_argument for a key that is not 32 bytes of URL-safe Base64,
// std::runtime_error when the cryptographic library fails.
std::string fernet_encrypt(const std::string& key, std::string_view data, std::int64_t timestamp);

// The data of a token, whatever its age; nothing when the key is malformed or the token does
// not verify (wrong key, damaged, truncated, not Base64, wrong version).
std::optional<std::string> fernet_decrypt(const std::string& key, std::string_view token);

}  // namespace korvex
