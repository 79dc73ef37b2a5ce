#pragma once
// A session's store settings, carried from the service process to the bridge process as the
// login reply's service code: a SessionServiceConfig written as compact JSON and sealed in a
// token whose key derives from the session id.
//
// SAFETY: the key derives from the session id, which travels beside the code in the same login
// reply (see tolvo/core/util/token.h): the code hides nothing from whoever holds the reply, and a
// code that opens proves nothing about who made it. It carries store addresses only, no secret.
#include <memory>
#include <optional>
#include <string>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/service/client_tasks.h"
#include "tolvo/core/service/service_config.h"
#include "tolvo/core/store/database_records.h"

namespace tolvo::core {

// What the writer reads of the service: the folders and the addresses of its three stores.
struct SessionStoreSources {
  std::string tm_folder;
  std::string dm_folder;
  DatabaseConfig tasks;       // get_config() of the tasks store
  DatabaseConfig datasets;    // ... of the datasets store
  DatabaseConfig data_items;  // ... of the data-items store
};

// The change table of a session: "tmp_update_" followed by the session id.
std::string session_change_table(const std::string& session_id);

// Creates the session's change table in the datasets store's database file and returns the
// sealed settings of the session, or the empty text when the table could not be made (logged).
// The account's views must exist already. A database file that cannot be opened, and a failure
// other than an operational one, throw.
std::string write_session_service_code(const std::string& session_id, const std::string& account_id,
                                       const SessionStoreSources& sources);

// What a client session builds from its service code. Empty (no member set) when the settings
// inside could not be read.
struct SessionServices {
  std::unique_ptr<client::TaskManager> task_manager;
  std::unique_ptr<DatasetManager> dataset_manager;
  std::optional<DatabaseConfig> monitor_db;
  bool has_monitor_db_entry = false;  // the settings were read (monitor_db may still be none)

  bool empty() const { return !task_manager && !dataset_manager && !has_monitor_db_entry; }
};

// Opens the service code with the session id's key and builds the managers over the stores it
// names (opened without creating anything). A code that does not open throws TokenError; a store
// that is missing throws the store's error; settings without their store setting throw
// std::invalid_argument. Settings that are no valid record are logged and give an empty result.
SessionServices session_get_service(const std::string& session_id, const std::string& service_code);

}  // namespace tolvo::core
