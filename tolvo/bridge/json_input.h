#pragma once
// Parsing JSON text that comes from outside the process (frames, the command line), with a
// bound on nesting: copies of a deep value recurse once per level and would overflow the stack.
#include <optional>
#include <string>
#include <string_view>

#include "tolvo/core/util/json.h"

namespace tolvo::bridge {

using core::Json;

enum class JsonInputStatus { OK, INVALID, TOO_DEEP };

// nullopt for text that is not JSON (INVALID) or is nested deeper than `max_depth` (TOO_DEEP),
// with the reason in *error. Never throws.
std::optional<Json> parse_json_input(std::string_view text, std::string* error,
                                     JsonInputStatus* status, size_t max_depth = 1000);

}  // namespace tolvo::bridge
