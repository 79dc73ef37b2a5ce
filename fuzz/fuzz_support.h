#pragma once
// What every fuzz target shares: a log handler that drops lines (without one the logger's last
// resort writes every refused input to standard error), the JSON reading of the input bytes, and
// the failure of a property, which libFuzzer records as a crash with its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::fuzz {

class DroppingLogHandler : public core::LogHandler {
 protected:
  void emit(const std::string& /*line*/) override {}
};

// Called from LLVMFuzzerInitialize. Lines are still formatted (the formatting of hostile text is
// exercised too), then dropped.
inline void drop_log_lines() {
  auto handler = std::make_shared<DroppingLogHandler>();
  handler->set_level(core::DEBUG);
  core::logger().add_handler(handler);
}

inline std::string_view bytes_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as JSON text; nullopt when it is no JSON. Deliberately not bounded in depth: input
// nested past kMaxJsonDepth must reach the entry points, which refuse it themselves (nlohmann's
// parser and destructor do not recurse).
inline std::optional<core::Json> parse_json(std::string_view text) {
  core::Json value = core::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Nested deeper than the foundation's limit.
inline bool too_deep(const core::Json& value) { return !core::json_depth_within(value); }

// A property that must hold failed: report and abort, so libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const std::string shown = core::sanitize_utf8(detail.substr(0, 4000));
    std::fprintf(stderr, "%s\n", shown.c_str());
  }
  std::abort();
}

// Both sides of an expected equality in the pinned JSON text form (tells 1 from 1.0).
inline void expect_same_json(std::string_view what, const core::Json& expected, const core::Json& actual) {
  const std::string a = core::write_json(expected);
  const std::string b = core::write_json(actual);
  if (a != b) fail(what, "expected: " + a + "\nactual:   " + b);
}

}  // namespace tolvo::fuzz

// The start-up of a target that needs nothing but the dropping handler.
#define TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()   \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    ::tolvo::fuzz::drop_log_lines();                  \
    return 0;                                         \
  }
