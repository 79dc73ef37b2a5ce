#pragma once
// How the store reads the keys of a dataset update: a key becomes the JSON path "$." + key (the
// first all-digit component a list position), which SQLite then reads as labels, quoted labels
// and list positions.
#include <string>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

// The top-level member that an update key addresses, read as SQLite reads the JSON path the
// store makes of it: a quoted label runs to the next double quote, a plain one to the first "."
// or "[". `rest` is what follows the member. So "owner", "\"owner\"" and "owner.x" all address
// `owner`.
std::string addressed_member(const std::string& key, std::string* rest);

// What a `$set` of flattened keys makes of a document.
struct AppliedUpdate {
  Json document;  // the document after the update
  // The top-level members the keys address that the document now holds, each under the key
  // that addresses exactly it (a quoted label where the name needs one) and with its whole new
  // value: writing these gives the store the same document.
  Json members = Json::object();
};

// Applies each key as json_set applies its path: an existing member or list element is
// replaced; a missing member is added (with the mappings, or the list for a position 0, that
// the rest of the path needs); a position one past the end (or "#") appends; a path that runs
// through a value of another kind, or past the end of a list, changes nothing. None, with
// *error set, for a key the store refuses (no JSON path for it, or a malformed path).
std::optional<AppliedUpdate> apply_update_keys(const Json& document, const Json& set, std::string* error);

}  // namespace tolvo::core
