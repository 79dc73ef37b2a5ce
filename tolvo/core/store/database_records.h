#pragma once
// The store's two records: the address of a store and one reported change of a document.
#include <optional>
#include <string>

#include "tolvo/core/model/record.h"

namespace tolvo::core {

// Names one store: a database file, a collection and optionally a view of it.
class DatabaseConfig : public Record {
  TOLVO_RECORD_CLASS(DatabaseConfig, Record)
  std::string name() const;
  std::string collection() const;
  // Null when no view was given (an empty view also means the collection itself).
  std::optional<std::string> view() const;
};

// One change of one document, as the change monitor reports it.
class DatabaseRowUpdate : public Record {
  TOLVO_RECORD_CLASS(DatabaseRowUpdate, Record)
  std::string id() const;
  // "insert", "update", "delete" or "unknown".
  std::string action() const;
  std::string collection() const;
  const Json& value() const;
};

}  // namespace tolvo::core
