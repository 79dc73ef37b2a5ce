#pragma once
// What a client may know of tasks: ClientTask, a task as a client sees it, and the client-side
// task collection over one account's view of the tasks. (This TaskManager only reads the store
// and watches it; the service's TaskManager creates and schedules tasks.)
//
// Kept in the service library: the client endpoint and the session settings reader use it, and
// core never includes the client folder.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/model/task_records.h"
#include "tolvo/core/store/database_records.h"
#include "tolvo/core/store/tolvo_database.h"
#include "tolvo/core/util/json.h"

namespace tolvo::client {

using core::Json;

// A TaskProperties that drops undeclared fields and never carries a work folder or an engine id:
// a value given for either is checked, then replaced by null (a default is left alone).
class ClientTask : public core::TaskProperties {
  TOLVO_RECORD_CLASS(ClientTask, core::TaskProperties)
};

class TaskManager {
 public:
  explicit TaskManager(std::shared_ptr<core::TolvoDatabase> task_collection, std::string work_dir = "");

  // The task document whose id is `tid`; none when there is none or the store failed (logged).
  std::optional<Json> get_task(const std::string& tid);
  // None after a store error (logged by the store).
  std::optional<std::vector<Json>> get_task_all();
  std::optional<std::vector<Json>> get_task_active();

  // Installs / removes the task store's change triggers into the change table that
  // `tmp_db_config` names; failures are logged by the store and not reported.
  void subscribe_change(const core::DatabaseConfig& tmp_db_config,
                        const std::vector<std::string>& ignore_fields = {});
  void unsubscribe_change(const core::DatabaseConfig& tmp_db_config);

  // (database file, view or collection).
  std::pair<std::string, std::string> database_name() const;

  // Task creation and deletion go through the session service: these change nothing. delete_task
  // only reads the task's state.
  std::optional<ClientTask> create_task(const ClientTask& task);
  void delete_task(const std::string& tid);

  const std::string& work_dir() const { return _work_dir; }
  core::TolvoDatabase& task_collection() const { return *_task_collection; }

 private:
  std::shared_ptr<core::TolvoDatabase> _task_collection;
  std::string _work_dir;
};

}  // namespace tolvo::client
