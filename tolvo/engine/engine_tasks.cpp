/*
 * Wraps two single-document updates, a push and a set, both keyed by task id, over a shared store,
 * and defines the record type behind ClientTask.
 */
#include "tolvo/engine/engine_tasks.h"

namespace tolvo::engine {

EngineTaskManager::EngineTaskManager(std::shared_ptr<core::TolvoDatabase> task_collection)
    : _task_collection(std::move(task_collection)) {}

int64_t EngineTaskManager::append_dataset_out(const std::string& task_id, const std::string& dataset_id) {
  return _task_collection->update_one(Json{{"id", task_id}}, Json{{"$push", {{"dataset_out", dataset_id}}}});
}

int64_t EngineTaskManager::update_task(const std::string& task_id, const Json& update_field) {
  return _task_collection->update_one(Json{{"id", task_id}}, Json{{"$set", update_field}});
}

const core::RecordType& ClientTask::type() {
  // Built on first use; concurrent first callers wait for that one definition.
  static const core::RecordType t =
      core::RecordType::define("ClientTask").base(core::TaskProperties::type()).keeps_undeclared(false);
  return t;
}

}  // namespace tolvo::engine
