#pragma once
// Test helpers for deep JSON: values and texts nested to a chosen depth, built without the
// recursive copies that they are meant to show, and a ladder of depths run in child processes,
// so that a stack overflow fails its case instead of the whole test binary.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tolvo/core/util/json_depth.h"

namespace tolvo::core::test_support {

// Within the bound, at it, just past it, and far past it (200 KB of brackets; crashes an
// unbounded copy on an 8 MB stack).
inline constexpr std::size_t kDepthLadder[] = {10, 1000, 1001, 100000};

// `levels` arrays around `inner`: wrap_in_arrays(1, 2) is [[1]].
inline Json wrap_in_arrays(Json inner, std::size_t levels) {
  Json value = std::move(inner);
  for (std::size_t level = 0; level < levels; ++level) {
    Json wrap = Json::array();
    wrap.push_back(std::move(value));
    value = std::move(wrap);
  }
  return value;
}

// `depth` levels of nested empty arrays: [[[]]] for 3.
inline Json nested_arrays(std::size_t depth) {
  return depth == 0 ? Json() : wrap_in_arrays(Json::array(), depth - 1);
}

// An object `depth` levels deep: {"a": {"a": ... {"a": 1}}}.
inline Json nested_objects(std::size_t depth) {
  Json value = 1;
  for (std::size_t level = 0; level < depth; ++level) {
    Json wrap = Json::object();
    wrap["a"] = std::move(value);
    value = std::move(wrap);
  }
  return value;
}

// The text of `depth` nested arrays: "[[[]]]".
inline std::string nested_array_text(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Runs `accepts(depth)` for every depth of the ladder, each in a child process that exits 0
// when the answer is the right one: accepted within kMaxJsonDepth, refused past it. A crash
// or a wrong answer fails that depth alone.
template <typename Accepts>
void expect_depth_ladder(const char* entry, Accepts accepts) {
  for (std::size_t depth : kDepthLadder) {
    const bool want = depth <= kMaxJsonDepth;
    EXPECT_EXIT(
        {
          const bool got = accepts(depth);
          if (got != want) std::fprintf(stderr, "%s at depth %zu: accepted=%d\n", entry, depth, got);
          std::fflush(stderr);
          std::_Exit(got == want ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << entry << " at depth " << depth;
  }
}

}  // namespace tolvo::core::test_support
