/*
 * Turns raw bytes into a printable literal and cuts UTF-8 text without splitting a character.
 */
#include "tolvo/bridge/byte_text.h"

namespace tolvo::bridge {

std::string bytes_literal(std::string_view bytes) {
  const bool has_apostrophe = bytes.find('\'') != std::string_view::npos;
  const char quote = (has_apostrophe && bytes.find('"') == std::string_view::npos) ? '"' : '\'';
  static const char* const kHex = "0123456789abcdef";
  std::string out = "b";
  out += quote;
  // Read as unsigned so that bytes from 0x80 up give a valid index into `kHex`: 0xe9 picks entries
  // 14 and 9 and becomes \xe9.
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += quote;
  return out;
}

std::string_view first_code_points(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    // Takes the lead byte, then the continuation bytes (10xxxxxx) after it: "aéb" with n = 2 gives
    // the three bytes of "aé". The result is a view into `text`.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace tolvo::bridge
