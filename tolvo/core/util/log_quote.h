#pragma once
// Log lines that quote what a peer sent are capped, so that a peer cannot grow the log at will.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::core {

inline constexpr size_t kLogQuoteCap = 1024;

// The first `cap` bytes of `text` (never splitting a UTF-8 sequence), followed by
// " … (<N> more bytes)" when anything was cut.
std::string cap_log_quote(std::string_view text, size_t cap = kLogQuoteCap);

}  // namespace tolvo::core
