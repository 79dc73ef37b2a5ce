/*
 * Declares the fields of two configuration records and reads them back as typed values. Each
 * type() lists names, checks and defaults once, and the getters look fields up by those same
 * names, so a renamed field must change in both places.
 */
#include "tolvo/core/service/service_config.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

const RecordType& ServiceConfig::type() {
  // `work_dir` has a null default under a plain String type, so it reads as none when left out;
  // ServiceManager then refuses to start building. Only `engines` is wrapped in OrNull and accepts
  // a given null.
  static const RecordType t = RecordType::define("ServiceConfig")
                                  .field("work_dir", String{}, nullptr)
                                  .field("runtime_dirs", ListOf{String{}}, Json::array())
                                  .field("verbose", ListOf{RecordOf<VerboseConfig>{}}, Json::array())
                                  .field("engines", OrNull{JsonList{}}, nullptr)
                                  .field("product", String{}, "");
  return t;
}

std::optional<std::string> ServiceConfig::work_dir() const { return fields::optional_text(get("work_dir")); }
std::vector<std::string> ServiceConfig::runtime_dirs() const { return fields::texts(get("runtime_dirs")); }
std::vector<VerboseConfig> ServiceConfig::verbose() const { return fields::records<VerboseConfig>(get("verbose")); }
// Hands out a reference, not a copy like the other getters, so it must not outlive the record.
const Json& ServiceConfig::engines() const { return get("engines"); }
std::string ServiceConfig::product() const { return fields::text(get("product")); }

const RecordType& SessionServiceConfig::type() {
  static const RecordType t = RecordType::define("SessionServiceConfig")
                                  .field("task_manager", RecordOf<TaskManagerConfig>{}, nullptr)
                                  .field("dataset_manager", RecordOf<DatasetManagerConfig>{}, nullptr)
                                  .field("monitor_db", RecordOf<DatabaseConfig>{}, nullptr);
  return t;
}

// None when the field was left at its null default, so callers must test the result before using
// it.
std::optional<TaskManagerConfig> SessionServiceConfig::task_manager() const {
  return fields::optional_record<TaskManagerConfig>(get("task_manager"));
}
std::optional<DatasetManagerConfig> SessionServiceConfig::dataset_manager() const {
  return fields::optional_record<DatasetManagerConfig>(get("dataset_manager"));
}
std::optional<DatabaseConfig> SessionServiceConfig::monitor_db() const {
  return fields::optional_record<DatabaseConfig>(get("monitor_db"));
}

}  // namespace tolvo::core
