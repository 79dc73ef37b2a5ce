#pragma once
// The one JSON type of the project: key order is behaviour here (field order, kept undeclared
// fields, filter and update order, fold order), so every mapping keeps insertion order.
#include <nlohmann/json.hpp>

namespace tolvo::core {
using Json = nlohmann::ordered_json;
}  // namespace tolvo::core
