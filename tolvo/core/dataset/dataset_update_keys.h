#pragma once
// How the store reads the key of a dataset update: the key becomes the JSON path "$." + key.
#include <string>

namespace tolvo::core {

// The top-level member that an update key addresses, read as SQLite reads the JSON path the
// store makes of it: a quoted label runs to the next double quote, a plain one to the first "."
// or "[". `rest` is what follows the member. So "owner", "\"owner\"" and "owner.x" all address
// `owner`.
std::string addressed_member(const std::string& key, std::string* rest);

}  // namespace tolvo::core
