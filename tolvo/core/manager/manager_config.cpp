/*
 * Defines two settings records as tables of named fields and gives typed access to their values.
 * The getters and setters reach a value through its field name as text, so a renamed field must
 * change in the table, the getter and the setter together. Stores start as null, which the getters
 * turn into an empty optional.
 */
#include "tolvo/core/manager/manager_config.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

// The store settings default to null but are not optional: an explicit null fails validation.
const RecordType& TaskManagerConfig::type() {
  // Built on the first call and shared by later ones; the static makes that first call safe
  // between threads.
  static const RecordType t = RecordType::define("TaskManagerConfig")
                                  .field("work_dir", String{}, "")
                                  .field("database", RecordOf<DatabaseConfig>{}, nullptr);
  return t;
}

std::string TaskManagerConfig::work_dir() const { return fields::text(get("work_dir")); }
// Empty until a store is given, so check the answer before using it.
std::optional<DatabaseConfig> TaskManagerConfig::database() const {
  return fields::optional_record<DatabaseConfig>(get("database"));
}
void TaskManagerConfig::set_work_dir(const std::string& work_dir) { set("work_dir", work_dir); }
void TaskManagerConfig::set_database(const DatabaseConfig& database) { set("database", database); }

const RecordType& DatasetManagerConfig::type() {
  // The two stores are separate fields: one may be set while the other stays null.
  static const RecordType t = RecordType::define("DatasetManagerConfig")
                                  .field("work_dir", String{}, "")
                                  .field("database_ds", RecordOf<DatabaseConfig>{}, nullptr)
                                  .field("database_item", RecordOf<DatabaseConfig>{}, nullptr);
  return t;
}

std::string DatasetManagerConfig::work_dir() const { return fields::text(get("work_dir")); }
std::optional<DatabaseConfig> DatasetManagerConfig::database_ds() const {
  return fields::optional_record<DatabaseConfig>(get("database_ds"));
}
std::optional<DatabaseConfig> DatasetManagerConfig::database_item() const {
  return fields::optional_record<DatabaseConfig>(get("database_item"));
}
void DatasetManagerConfig::set_work_dir(const std::string& work_dir) { set("work_dir", work_dir); }
void DatasetManagerConfig::set_database_ds(const DatabaseConfig& database) { set("database_ds", database); }
void DatasetManagerConfig::set_database_item(const DatabaseConfig& database) { set("database_item", database); }

}  // namespace tolvo::core
