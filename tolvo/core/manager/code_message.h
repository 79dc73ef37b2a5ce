#pragma once
#include <string>

namespace tolvo::core {

// A (code, message) answer: code 0 is success, -1 failure.
struct CodeMessage {
  int code = 0;
  std::string message;
  bool operator==(const CodeMessage&) const = default;
};

}  // namespace tolvo::core
