#pragma once
// The text of a JSON parse error without the input it quotes. nlohmann's messages end in
// "; last read: '<input near the error>'" (and sometimes "; expected ..."); that input can hold a
// secret, so everything from "; last read:" on is left out.
#include <string>

namespace tolvo::core {

inline std::string parse_error_text(const std::string& what) {
  const size_t quoted = what.find("; last read:");
  return quoted == std::string::npos ? what : what.substr(0, quoted);
}

}  // namespace tolvo::core
