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

// `text` with every run of at least `min_run` hexadecimal digits written as that many "*".
// Session tokens and ids are hexadecimal: a log line that quotes bytes a peer sent shows no
// run long enough to rebuild one from the pieces, wherever the quote was cut.
std::string mask_hex_runs(std::string_view text, size_t min_run = 8);

}  // namespace tolvo::core
