#pragma once
#include <optional>
#include <string>

namespace tolvo::core {

// A random version-4 UUID from the operating system's cryptographic source (session tokens
// are made from these, so a predictable generator is not acceptable).
struct Uuid {
  unsigned __int128 value = 0;

  std::string hex() const;          // 32 lowercase hexadecimal digits, no hyphens
  std::string decimal() const;      // the 128-bit value in decimal digits
};

// Fails (nullopt) only when the random source does.
std::optional<Uuid> uuid4();

// uuid4().hex(); throws std::runtime_error when the random source fails.
std::string uuid4_hex();

}  // namespace tolvo::core
