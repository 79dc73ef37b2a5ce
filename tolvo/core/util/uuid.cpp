/*
 * Draws 16 random bytes, sets the version and variant bits and packs them into one 128-bit
 * integer, from which the text methods take digits starting at the low end.
 */
#include "tolvo/core/util/uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tolvo::core {

std::string Uuid::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  unsigned __int128 v = value;
  for (int i = 31; i >= 0; --i) {
    out[size_t(i)] = kDigits[unsigned(v & 0xf)];
    v >>= 4;
  }
  return out;
}

std::string Uuid::decimal() const {
  // Zero would skip the loop and give an empty text.
  if (value == 0) return "0";
  std::string out;
  unsigned __int128 v = value;
  while (v != 0) {
    out.insert(out.begin(), char('0' + unsigned(v % 10)));
    v /= 10;
  }
  return out;
}

std::optional<Uuid> uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  Uuid id;
  // The first byte ends up highest, so hex() shows the bytes in order.
  for (unsigned char b : bytes) id.value = (id.value << 8) | b;
  return id;
}

std::string uuid4_hex() {
  auto id = uuid4();
  if (!id) throw std::runtime_error("random source failed");
  return id->hex();
}

}  // namespace tolvo::core
