#pragma once
// Settings records of a task manager and of a dataset manager over the main database file: a
// work folder and the stores the manager works on. The session service fills them for each client
// session; the bridge process reads them back to build its own managers.
#include <optional>
#include <string>

#include "tolvo/core/model/record.h"
#include "tolvo/core/store/database_records.h"

namespace tolvo::core {

class TaskManagerConfig : public Record {
  TOLVO_RECORD_CLASS(TaskManagerConfig, Record)
  std::string work_dir() const;
  std::optional<DatabaseConfig> database() const;

  // Unchecked, as every record assignment.
  void set_work_dir(const std::string& work_dir);
  void set_database(const DatabaseConfig& database);
};

class DatasetManagerConfig : public Record {
  TOLVO_RECORD_CLASS(DatasetManagerConfig, Record)
  std::string work_dir() const;
  std::optional<DatabaseConfig> database_ds() const;
  std::optional<DatabaseConfig> database_item() const;

  void set_work_dir(const std::string& work_dir);
  void set_database_ds(const DatabaseConfig& database);
  void set_database_item(const DatabaseConfig& database);
};

}  // namespace tolvo::core
