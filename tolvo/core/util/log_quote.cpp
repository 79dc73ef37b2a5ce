#include "tolvo/core/util/log_quote.h"

namespace tolvo::core {

std::string cap_log_quote(std::string_view text, size_t cap) {
  if (text.size() <= cap) return std::string(text);
  size_t cut = cap;
  // Back off continuation bytes so that the kept part stays valid UTF-8 where the input was.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += " \xE2\x80\xA6 (";
  out += std::to_string(text.size() - cut);
  out += " more bytes)";
  return out;
}

}  // namespace tolvo::core
