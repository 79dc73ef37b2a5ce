/*
 * Gives a client its reading side of the task store: the record type that filters a task's fields,
 * and a collection object whose calls each become one query or trigger request on a shared
 * database handle. Results pass through as the store returns them, as JSON documents rather than
 * ClientTask records. Nothing is cached here, so two calls may see different states of the store.
 */
#include "tolvo/core/service/client_tasks.h"

namespace tolvo::client {

using core::TaskState;

namespace {
Json removed(const Json&) { return nullptr; }
}  // namespace

// Built once, on the first call, and shared from then on; C++ makes that first initialisation of a
// local static thread-safe.
const core::RecordType& ClientTask::type() {
  // After-rules run only for a value given, after its own check: a default stays.
  static const core::RecordType t = core::RecordType::define("ClientTask")
                                        .base(core::TaskProperties::type())
                                        .keeps_undeclared(false)
                                        .after("work_dir", removed)
                                        .after("engine_id", removed);
  return t;
}

TaskManager::TaskManager(std::shared_ptr<core::TolvoDatabase> task_collection, std::string work_dir)
    : _task_collection(std::move(task_collection)), _work_dir(std::move(work_dir)) {}

std::optional<Json> TaskManager::get_task(const std::string& tid) {
  return _task_collection->find_one(Json{{"id", tid}});
}

std::optional<std::vector<Json>> TaskManager::get_task_all() {
  return _task_collection->find_many(Json::object());
}

std::optional<std::vector<Json>> TaskManager::get_task_active() {
  // The filter compares `state` with numbers, so each enum value is cast first. Were the active
  // states 1 and 2, it would read {"state": {"$in": [1, 2]}}.
  Json values = Json::array();
  for (TaskState s : core::active_task_states()) values.push_back(static_cast<int>(s));
  return _task_collection->find_many(Json{{"state", Json{{"$in", values}}}});
}

void TaskManager::subscribe_change(const core::DatabaseConfig& tmp_db_config,
                                   const std::vector<std::string>& ignore_fields) {
  _task_collection->add_monitor_trigger(tmp_db_config.collection(), ignore_fields);
}

void TaskManager::unsubscribe_change(const core::DatabaseConfig& tmp_db_config) {
  // The triggers are found by the change table's name alone, so pass a config naming the same
  // collection as in subscribe_change.
  _task_collection->remove_monitor_trigger(tmp_db_config.collection());
}

std::pair<std::string, std::string> TaskManager::database_name() const { return _task_collection->names(); }

std::optional<ClientTask> TaskManager::create_task(const ClientTask&) { return std::nullopt; }

void TaskManager::delete_task(const std::string& tid) {
  _task_collection->find_one(Json{{"id", tid}}, Json{{"state", 1}});
}

}  // namespace tolvo::client
