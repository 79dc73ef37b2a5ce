/*
 * Defines the field schemas of two record types and reads their members back as typed values. Each
 * schema is a function-local static, built on the first call of type() and shared by later calls;
 * the accessors look members up by the same string keys, so a renamed field must change in both
 * places.
 */
#include "tolvo/core/store/database_records.h"

namespace tolvo::core {

const RecordType& DatabaseConfig::type() {
  static const RecordType t = RecordType::define("DatabaseConfig")
                                  .required("name", String{})
                                  .required("collection", String{})
                                  .field("view", OrNull{String{}}, nullptr);
  return t;
}

std::string DatabaseConfig::name() const { return get<std::string>("name"); }
std::string DatabaseConfig::collection() const { return get<std::string>("collection"); }
// Only a null member becomes nullopt; an empty string comes back as an empty string, so a caller
// has to test for both.
std::optional<std::string> DatabaseConfig::view() const {
  const Json& v = get("view");
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

const RecordType& DatabaseRowUpdate::type() {
  static const RecordType t = RecordType::define("DatabaseRowUpdate")
                                  .required("id", String{})
                                  .field("action", OneOf{"insert", "update", "delete", "unknown"},
                                         "unknown")
                                  .required("collection", String{})
                                  .required("value", JsonMap{});
  return t;
}

std::string DatabaseRowUpdate::id() const { return get<std::string>("id"); }
std::string DatabaseRowUpdate::action() const { return get<std::string>("action"); }
std::string DatabaseRowUpdate::collection() const { return get<std::string>("collection"); }
const Json& DatabaseRowUpdate::value() const { return get("value"); }

}  // namespace tolvo::core
