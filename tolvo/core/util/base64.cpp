/*
 * Turns bytes into base64 text and back for two alphabets that differ only in their last two
 * characters. Both encoders share one routine, which takes the alphabet as a parameter. The strict
 * decoders share another, which takes a reverse lookup table and rejects the whole text at the
 * first fault. The lenient decoder instead runs a small state machine over single characters,
 * carrying leftover bits from one to the next. Failure is reported as nullopt, so an empty string
 * is a valid result.
 */
#include "tolvo/core/util/base64.h"

#include <array>
#include <cstdint>

namespace tolvo::core {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise widen
    // to a negative number and overwrite the bits of its neighbours. "Man" gives 0x4D616E, so the
    // indexes are 19, 22, 5, 46 and the text is "TWFu".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // "M" gives 0x4D0000, indexes 19 and 16, hence "TQ==".
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::array<int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; zero would not do, as it is the value of "A".
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) table[uint8_t(alphabet[i])] = int8_t(i);
  return table;
}

// Decodes text that holds only alphabet characters and trailing padding.
std::optional<std::string> decode_clean(std::string_view text, const std::array<int8_t, 256>& table) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counting stops at two, so in "A===" the "=" at position 1 falls before 4 - pad and is refused
  // below.
  size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      int d;
      if (c == '=') {
        if (!last || j < 4 - pad) return std::nullopt;
        d = 0;
      } else {
        d = table[uint8_t(c)];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | uint32_t(d);
    }
    out += char((v >> 16) & 0xff);
    if (!last || pad < 2) out += char((v >> 8) & 0xff);
    if (!last || pad < 1) out += char(v & 0xff);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }
std::string base64_urlsafe_encode(std::string_view bytes) { return encode(bytes, kUrlSafe); }

std::optional<std::string> base64_decode(std::string_view text) {
  // Built on the first call and then shared; C++ makes this initialization thread-safe.
  static const auto table = reverse_table(kStandard);
  return decode_clean(text, table);
}

std::optional<std::string> base64_urlsafe_decode(std::string_view text) {
  static const auto table = reverse_table(kUrlSafe);
  return decode_clean(text, table);
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  // The algorithm of Python's binascii.a2b_base64 in its non-strict mode: characters outside
  // the alphabet are skipped, "=" before the third character of a group is skipped, the first
  // complete padding ends the data, and a group left unfinished is an error.
  static const auto table = reverse_table(kStandard);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad = 0;   // characters of the current group seen so far
  int pads = 0;   // "=" seen since the last data character
  uint32_t left = 0;
  for (char c : text) {
    if (c == '=') {
      // pads grows only once the group has two characters. "TQ=" stays at 2 + 1 and fails at the
      // end, while "TQ==" reaches 4 and returns "M".
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int d = table[uint8_t(c)];
    if (d < 0) continue;
    // Skipped characters never get here, so a line break between two "=" does not restart the
    // count.
    pads = 0;
    switch (quad) {
      case 0:
        left = uint32_t(d);
        quad = 1;
        break;
      case 1:
        out += char((left << 2) | (uint32_t(d) >> 4));
        left = uint32_t(d) & 0x0f;
        quad = 2;
        break;
      case 2:
        out += char((left << 4) | (uint32_t(d) >> 2));
        left = uint32_t(d) & 0x03;
        quad = 3;
        break;
      default:
        out += char((left << 6) | uint32_t(d));
        left = 0;
        quad = 0;
        break;
    }
  }
  if (quad != 0) return std::nullopt;
  return out;
}

}  // namespace tolvo::core
