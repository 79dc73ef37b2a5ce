#pragma once
// Flattening of JSON objects into one-level mappings of dotted path keys, and back. Nested
// objects are descended into; everything else (arrays included) is a leaf, so a change inside
// an array shows as the whole new array. Change detection and state synchronisation share it.
#include <optional>
#include <string>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

// {"a": {"b": 1, "c": []}, "d": 2} -> {"a.b": 1, "a.c": [], "d": 2}, in member order. A nested
// object without members yields no key. Fails (nullopt, reason in *error) when the value is not
// an object, is nested deeper than kMaxJsonDepth, or when two paths come out the same
// ({"a.b": 1, "a": {"b": 2}}).
std::optional<Json> flatten(const Json& object, std::string* error = nullptr);

// The inverse: every key is split at each "." and its value set at that path, creating objects
// on the way. Fails when the value is not an object, when one key's path runs through or onto
// another key's value ({"a": 1, "a.b": 2}), or when the result would be nested deeper than
// kMaxJsonDepth (a key's parts count as levels).
std::optional<Json> unflatten(const Json& flat, std::string* error = nullptr);

// Keys of the flattened new document that the old one lacks or holds with another value (JSON
// equality: numbers by value, containers member by member). Keys only the old one has are not
// part of it. Both arguments are flattened mappings.
Json flat_difference(const Json& flat_old, const Json& flat_new);

}  // namespace tolvo::core
