/*
 * Makes and opens encrypted, signed tokens, and supplies small digest, random and comparison
 * helpers. A key decodes into a signing half and an encryption half. A token is a version byte, an
 * eight-byte time stamp, an IV and AES-128-CBC ciphertext, followed by an HMAC-SHA256 over all of
 * these, the whole in URL-safe base64. Opening checks the signature before it looks at the time
 * stamp or decrypts. Failures that making or opening detects come back as a reason in the
 * TokenResult.
 */
#include "tolvo/core/util/token.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "tolvo/core/util/base64.h"

namespace tolvo::core {
namespace {

constexpr uint8_t kVersion = 0x80;
constexpr size_t kHeaderSize = 1 + 8 + 16;  // version, time stamp, IV
constexpr size_t kMacSize = 32;
constexpr size_t kBlockSize = 16;
// Seconds a time stamp may lie ahead of the reader's clock; exactly 60 still passes.
constexpr int64_t kMaxClockSkew = 60;

TokenResult failure(std::string reason) { return TokenResult{std::nullopt, std::move(reason)}; }

// The two halves of a key, wiped when they go out of scope.
struct KeyParts {
  uint8_t signing[16];
  uint8_t encryption[16];
  KeyParts() = default;
  KeyParts(const KeyParts&) = delete;
  KeyParts& operator=(const KeyParts&) = delete;
  ~KeyParts() {
    OPENSSL_cleanse(signing, sizeof signing);
    OPENSSL_cleanse(encryption, sizeof encryption);
  }
};

// The first 16 decoded bytes sign and the last 16 encrypt. On false, parts is left unset and must
// not be used. The decoded copy is wiped on both outcomes.
bool split_key(std::string_view key, KeyParts& parts) {
  std::optional<std::string> raw = base64_urlsafe_decode(key);
  bool ok = raw && raw->size() == 32;
  if (ok) {
    std::copy_n(raw->data(), 16, reinterpret_cast<char*>(parts.signing));
    std::copy_n(raw->data() + 16, 16, reinterpret_cast<char*>(parts.encryption));
  }
  if (raw) OPENSSL_cleanse(raw->data(), raw->size());
  return ok;
}

bool sign(const KeyParts& key, const uint8_t* data, size_t size, uint8_t (&mac)[kMacSize]) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key.signing, sizeof key.signing, data, size, mac, &length) &&
         length == kMacSize;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

}  // namespace

// Turns text of any length into a key that split_key accepts, because a SHA-256 digest is exactly
// the 32 bytes it asks for. The same text gives the same key.
std::string derive_token_key(std::string_view text) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 cannot fail on a valid context; an empty key would be refused by every use anyway.
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr)) return {};
  std::string key = base64_urlsafe_encode(
      std::string_view(reinterpret_cast<const char*>(digest), length));
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

namespace {

std::string hex_of(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0x3c puts '3' at 2 * i and 'c' right after it.
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

// The time taken depends on the length, not on where the texts differ. CRYPTO_memcmp reads the
// same number of bytes from both, so unequal sizes have to be turned away first.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256_hex(std::string_view text) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr)) return {};
  return hex_of(digest, length);
}

// The argument counts raw bytes, so the text is twice as long: 16 gives 32 digits. A count above
// INT_MAX is refused before the cast to the int that RAND_bytes takes.
std::optional<std::string> random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (bytes > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return std::nullopt;
  }
  std::string hex = hex_of(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  return hex;
}

int64_t token_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Draws a fresh IV and reads the clock, then leaves the work to the overload below, whose result
// is fixed by its arguments. A clock before the epoch is stamped 0, since the cast would turn a
// negative time into a huge one.
TokenResult make_token(std::string_view key, std::string_view plaintext) {
  std::array<uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return failure("no random bytes for the token IV");
  }
  int64_t now = token_now();
  return make_token(key, plaintext, now < 0 ? 0 : static_cast<uint64_t>(now), iv);
}

TokenResult make_token(std::string_view key, std::string_view plaintext, uint64_t timestamp,
                       const std::array<uint8_t, 16>& iv) {
  KeyParts parts;
  if (!split_key(key, parts)) return failure("token key is not 32 bytes of URL-safe base64");
  // Leaves room for header, padding and MAC, so the plaintext size fits the int that OpenSSL
  // takes.
  if (plaintext.size() > size_t(INT_MAX) - 2 * kBlockSize - kHeaderSize - kMacSize) {
    return failure("token plaintext is too large");
  }

  // One block is the most the padding can add: 5 bytes encrypt to 16, and 16 bytes to 32. The
  // resize after signing cuts off what was not needed.
  std::string data(kHeaderSize + plaintext.size() + kBlockSize + kMacSize, '\0');
  uint8_t* out = bytes(data);
  out[0] = kVersion;
  // Big-endian: the shift falls from 56 to 0, so the highest byte lands in out[1]. open_token
  // reads it back in the same order.
  for (int i = 0; i < 8; ++i) out[1 + i] = uint8_t(timestamp >> (56 - 8 * i));
  std::copy(iv.begin(), iv.end(), out + 9);

  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, parts.encryption, iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kHeaderSize, &written, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kHeaderSize + written, &last) != 1) {
    OPENSSL_cleanse(data.data(), data.size());
    return failure("token encryption failed");
  }
  // The signature covers the header as well as the ciphertext, so a changed time stamp or IV is
  // caught when the token is opened.
  size_t signed_size = kHeaderSize + size_t(written) + size_t(last);
  uint8_t mac[kMacSize];
  if (!sign(parts, out, signed_size, mac)) {
    OPENSSL_cleanse(data.data(), data.size());
    return failure("token signing failed");
  }
  std::copy(mac, mac + kMacSize, out + signed_size);
  data.resize(signed_size + kMacSize);
  return TokenResult{base64_urlsafe_encode(data), {}};
}

TokenResult open_token(std::string_view key, std::string_view token,
                       const std::optional<TokenTtl>& ttl) {
  KeyParts parts;
  if (!split_key(key, parts)) return failure("token key is not 32 bytes of URL-safe base64");

  std::optional<std::string> data = base64_urlsafe_decode(token);
  if (!data) return failure("token is not URL-safe base64");
  const uint8_t* in = bytes(*data);
  // Runs before the length check, so a short token with a wrong first byte is reported by its
  // version; the test for empty guards the read of in[0].
  if (!data->empty() && in[0] != kVersion) return failure("token version is not 0x80");
  if (data->size() < kHeaderSize + kMacSize) return failure("token is too short");

  size_t signed_size = data->size() - kMacSize;
  uint8_t mac[kMacSize];
  if (!sign(parts, in, signed_size, mac)) return failure("token signing failed");
  // Has to stay ahead of everything below: until the MAC matches, the time stamp and ciphertext
  // may be anything.
  if (CRYPTO_memcmp(mac, in + signed_size, kMacSize) != 0) {
    return failure("token signature does not match");
  }

  if (ttl) {
    // The sums are made in 128 bits, so a stamp near the top of its 64 bits cannot wrap. With a
    // ttl_sec of 60, a stamp of 1000 is accepted up to now = 1060 and has expired at 1061.
    __int128 stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | in[1 + i];
    if (stamp + ttl->ttl_sec < __int128(ttl->now)) return failure("token has expired");
    if (__int128(ttl->now) + kMaxClockSkew < stamp) {
      return failure("token time stamp lies too far in the future");
    }
  }

  size_t cipher_size = signed_size - kHeaderSize;
  // Padding adds at least one byte, so even an empty plaintext fills a block and make_token does
  // not produce a size of zero.
  if (cipher_size == 0 || cipher_size % kBlockSize != 0) {
    return failure("token payload is not a whole number of blocks");
  }
  // OpenSSL asks for room for one block more than the input, whatever the padding leaves.
  std::string plaintext(cipher_size + kBlockSize, '\0');
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, parts.encryption, in + 9) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &written, in + kHeaderSize,
                        static_cast<int>(cipher_size)) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return failure("token decryption failed");
  }
  // The last block is held back until this call, which checks and strips its padding. For a
  // payload of one block holding 5 bytes, written is 0 and last is 5.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + written, &last) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return failure("token payload padding is invalid");
  }
  plaintext.resize(size_t(written) + size_t(last));
  return TokenResult{std::move(plaintext), {}};
}

}  // namespace tolvo::core
