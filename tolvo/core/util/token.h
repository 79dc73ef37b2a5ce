#pragma once
// Tokens in the published Fernet format, on OpenSSL:
//   0x80 | time stamp (8 bytes, big-endian seconds) | IV (16) | AES-128-CBC ciphertext with
//   PKCS#7 padding | HMAC-SHA256 (32) over everything before it,
// written in URL-safe base64 with padding. A key is 32 bytes in URL-safe base64 (44
// characters): the first 16 bytes sign, the last 16 encrypt.
//
// SAFETY: the keys of this system are derived (derive_token_key) from ids that travel beside
// the tokens themselves: the engine id sits in the same config.json as the engine's token, the
// session id in the same login reply as the session's token. Anyone who holds a token also holds
// its key. The format stays because both ends expect it, but it hides nothing and proves
// nothing: no caller may treat a token that opens as proof of who made it, nor its plaintext as
// secret. Keys, derived keys and plaintexts never go into a log line or an error text; the error
// texts here name only what was wrong with the token's form.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvo::core {

// A token that does not open, for callers that raise the failure: the text names only what was
// wrong with the token's form.
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A plaintext or token text, or the reason there is none.
struct TokenResult {
  std::optional<std::string> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

// The key of a text: the SHA-256 digest of its UTF-8 bytes in URL-safe base64 (44 characters).
std::string derive_token_key(std::string_view text);

// The SHA-256 digest of `text`'s bytes as 64 lowercase hexadecimal digits. Credentials are
// stored only in this form.
std::string sha256_hex(std::string_view text);

// Whether two texts are equal, in a time that depends only on their lengths (credential digests).
bool constant_time_equal(std::string_view a, std::string_view b);

// `bytes` random bytes from RAND_bytes as lowercase hexadecimal digits (two per byte), or
// nullopt when the random source fails.
std::optional<std::string> random_hex(size_t bytes);

// Makes a token of `plaintext` stamped with the current time and a fresh IV from RAND_bytes
// (no random bytes is an error, never a fixed IV).
TokenResult make_token(std::string_view key, std::string_view plaintext);

// The same with a fixed time stamp and IV: for tests and published vectors only.
TokenResult make_token(std::string_view key, std::string_view plaintext, uint64_t timestamp,
                       const std::array<uint8_t, 16>& iv);

// The optional age check of the format: a token stamped more than `ttl_sec` seconds before `now`
// has expired, and one stamped more than 60 seconds after `now` is refused as clock skew.
struct TokenTtl {
  int64_t ttl_sec = 0;
  int64_t now = 0;  // seconds since the epoch
};

// Opens a token: checks its form, version and HMAC (in constant time) before it decrypts; with
// `ttl` also its age. Without `ttl` a token of any age opens, as this system's tokens do.
TokenResult open_token(std::string_view key, std::string_view token,
                       const std::optional<TokenTtl>& ttl = std::nullopt);

// The current time as the format counts it (seconds since the epoch).
int64_t token_now();

}  // namespace tolvo::core
