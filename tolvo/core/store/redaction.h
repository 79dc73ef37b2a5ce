#pragma once
// Log lines that write whole documents leave out secrets: the value of every member named
// "credentials", at any depth (dataset documents hold it as source.credentials).
#include <string>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

// Stands in for a removed value.
inline constexpr const char* kRedactedValue = "***";

// A copy of `value` with every "credentials" member's value replaced by kRedactedValue, inside
// mappings and lists at any depth.
Json redact_credentials(const Json& value);

// JSON text of the redacted value for log lines (", " and ": " separators, never throws).
std::string redacted_json_text(const Json& value);

// As redacted_json_text, also leaving out the values of dotted keys with a "credentials"
// component (flattened updates: "source.credentials", "source.credentials.token").
std::string log_text_without_credentials(const Json& value);

}  // namespace tolvo::core
