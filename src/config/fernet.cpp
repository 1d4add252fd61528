/*
 * Builds and opens authenticated, encrypted tokens. Both directions start by splitting the key
 * text into a signing half and an encryption half. Encrypting lays out version, time stamp, IV and
 * cipher text, appends a MAC over those bytes and encodes the whole. Decrypting runs the other way
 * and stops at the first check that fails: lengths, Base64, version, block size, MAC, and padding
 * last. Bad input to decryption gives nothing, while a failure inside the cryptographic library
 * throws.
 */
#include "config/fernet.h"

#include <memory>
#include <stdexcept>

#include <QByteArray>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace korvex {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t MAC = 32;
constexpr std::size_t BLOCK = 16;
// A key is a few hundred bytes; anything far larger is not one of our tokens.
constexpr std::size_t MAX_TOKEN_CHARS = 1 << 20;

struct Keys {
  std::string signing;     // 16 bytes
  std::string encryption;  // 16 bytes
};

// Decoding is strict: a character outside the URL-safe alphabet makes the whole result empty
// instead of being skipped.
std::optional<QByteArray> b64url_decode(std::string_view text) {
  const auto decoded = QByteArray::fromBase64Encoding(
      QByteArray(text.data(), static_cast<qsizetype>(text.size())),
      QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return decoded.decoded;
}

// Trailing "=" signs are kept, and both the 44-character key test and the multiple-of-4 token test
// depend on them.
std::string b64url_encode(const std::string& raw) {
  return QByteArray(raw.data(), static_cast<qsizetype>(raw.size())).toBase64(QByteArray::Base64UrlEncoding).toStdString();
}

// 44 characters can decode to 33 bytes when there is no "=" at the end, so the decoded size is
// tested too. The first 16 bytes sign and the last 16 encrypt; swapping them would make existing
// tokens fail to verify.
std::optional<Keys> split_key(const std::string& key) {
  if (key.size() != 44) return std::nullopt;
  const std::optional<QByteArray> raw = b64url_decode(key);
  if (!raw || raw->size() != 32) return std::nullopt;
  return Keys{std::string(raw->constData(), 16), std::string(raw->constData() + 16, 16)};
}

std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len) ||
      len != MAC)
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS#7 padding; nothing when decryption finds bad padding.
std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, std::string_view iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // OpenSSL reads 16 bytes through each of these pointers and is told no length, so callers must
  // pass a key and an IV of exactly that size.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("AES-128-CBC initialisation failed");
  // Padding adds 1 to 16 bytes when encrypting, so one spare block is enough room for the output
  // in either direction.
  std::string out(in.size() + BLOCK, '\0');
  int n1 = 0;
  int n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;
  // Only now is the real length known. Encrypting 20 bytes gives n1 = 16 and n2 = 16, so 32 remain
  // of the 36 reserved; decrypting those 32 gives 16 + 4 = 20.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string fernet_key_from_bytes(std::string_view raw32) {
  if (raw32.size() != 32) throw std::invalid_argument("a Fernet key has 32 bytes");
  return b64url_encode(std::string(raw32));
}

std::string fernet_encrypt(const std::string& key, std::string_view data, std::int64_t timestamp) {
  const std::optional<Keys> keys = split_key(key);
  if (!keys) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
  // The cipher calls take and report lengths as int; leaving a block free keeps the padded length
  // within that range.
  if (data.size() > static_cast<std::size_t>(INT32_MAX) - BLOCK) throw std::invalid_argument("data too large");
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1)
    throw std::runtime_error("no random bytes for the IV");
  const std::optional<std::string> cipher = aes_cbc(true, keys->encryption, iv, data);
  if (!cipher) throw std::runtime_error("AES-128-CBC encryption failed");

  std::string body;
  body.reserve(HEADER + cipher->size() + MAC);
  body.push_back(static_cast<char>(VERSION));
  const auto ts = static_cast<std::uint64_t>(timestamp);
  // Most significant byte first: a time stamp of 258 ends in the bytes 01 02 after six zero bytes.
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((ts >> shift) & 0xff));
  body += iv;
  body += *cipher;
  // The MAC must be appended last, since it covers everything already in the body: version, time
  // stamp, IV and cipher text.
  body += hmac_sha256(keys->signing, body);
  return b64url_encode(body);
}

std::optional<std::string> fernet_decrypt(const std::string& key, std::string_view token) {
  const std::optional<Keys> keys = split_key(key);
  // Padding is required: a token cut short by its last "=" would otherwise still decode.
  if (!keys || token.empty() || token.size() > MAX_TOKEN_CHARS || token.size() % 4 != 0) return std::nullopt;
  const std::optional<QByteArray> raw = b64url_decode(token);
  if (!raw) return std::nullopt;
  // This view, and those cut from it below, point into the buffer of `raw`, which must stay alive
  // and unchanged until the end.
  const std::string_view body(raw->constData(), static_cast<std::size_t>(raw->size()));
  // The least size is 25 + 16 + 32 = 73 bytes, because even empty data is padded to one block.
  // Testing it first also keeps the subtraction below from wrapping around.
  if (body.size() < HEADER + BLOCK + MAC || static_cast<unsigned char>(body[0]) != VERSION) return std::nullopt;
  const std::size_t cipher_size = body.size() - HEADER - MAC;
  if (cipher_size % BLOCK != 0) return std::nullopt;

  // The MAC is checked before anything is decrypted, in constant time.
  const std::string_view signed_part = body.substr(0, body.size() - MAC);
  const std::string expected = hmac_sha256(keys->signing, signed_part);
  if (CRYPTO_memcmp(expected.data(), body.data() + signed_part.size(), MAC) != 0) return std::nullopt;
  return aes_cbc(false, keys->encryption, body.substr(9, 16), body.substr(HEADER, cipher_size));
}

}  // namespace korvex
