#pragma once
// A bound on the nesting of JSON values taken from outside. nlohmann's copy, comparison and dump
// recurse once per level, so a value nested 100,000 levels deep (200 KB of "[") overflows an
// 8 MB stack. Text is refused while it is parsed, built values by an iterative walk, before any
// code that recurses sees them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

// The deepest nesting accepted: the bridge's frame limit. Stored documents stay within 2,000
// levels (SQLite's own limit) and Struct bodies within 30.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Levels of nesting: 0 for a scalar, 1 for [] or {"a": 1}, 2 for [[]] or {"a": {}}.
// True when `value` is nested no deeper than `max_depth`. Iterative; stops at the first level
// past the bound.
bool json_depth_within(const Json& value, std::size_t max_depth = kMaxJsonDepth);

// The reason text of a value or text nested deeper than `max_depth`.
std::string json_too_deep_text(std::size_t max_depth = kMaxJsonDepth);

// Parses JSON text. Text nested deeper than `max_depth` is refused as soon as the parser reaches
// the first level past it. nullopt on refusal or invalid text, with the reason in *error (the
// parser's message without the input it quotes, or json_too_deep_text()). Never throws.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr,
                               std::size_t max_depth = kMaxJsonDepth);

}  // namespace tolvo::core
