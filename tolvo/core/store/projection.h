#pragma once
// Dotted field names to SQLite JSON paths, and projections to the SELECT expression a read
// returns for each document.
#include <string>
#include <string_view>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

// "a.0.b" -> "$.a[0].b" (only the first all-digit component becomes a list position). Empty
// text, after the error line "Unsupported field name: " + name, when a component is exactly "$"
// or "[".
std::string mongodb_field_to_sqlite_field(const std::string& field);

// The selection expression of a projection over `column`; the whole document for null or {}.
// Empty text when a field name of the projection is not supported.
std::string _projection_to_json_extract(std::string_view column, const Json& projection);

// Number of included paths of a projection (flags that are true); 0 for null or {}.
int projection_included_count(const Json& projection);

}  // namespace tolvo::core
