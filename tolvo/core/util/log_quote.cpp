/*
 * Shortens and masks quoted text for log lines; both functions work on bytes and return a new
 * string.
 */
#include "tolvo/core/util/log_quote.h"

namespace tolvo::core {

std::string cap_log_quote(std::string_view text, size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // text[cut] is the first byte dropped: for "a\xC3\xA9z" with cap 2 it is 0xA9, so cut falls to 1
  // and 3 bytes are reported.
  size_t cut = cap;
  // Back off continuation bytes so that the kept part stays valid UTF-8 where the input was.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += " \xE2\x80\xA6 (";
  out += std::to_string(text.size() - cut);
  out += " more bytes)";
  return out;
}

std::string mask_hex_runs(std::string_view text, size_t min_run) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string out(text);
  size_t i = 0;
  while (i < out.size()) {
    if (!is_hex(out[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < out.size() && is_hex(out[end])) ++end;
    // The replacement has the same length, so `end` stays correct.
    if (end - i >= min_run) out.replace(i, end - i, end - i, '*');
    i = end;
  }
  return out;
}

}  // namespace tolvo::core
