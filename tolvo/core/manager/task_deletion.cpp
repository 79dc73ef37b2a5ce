// TaskManager::delete_task and abort_task: both work from the stored task document, never from
// the manager's in-memory tasks (once assigned, a task lives only in the store).
#include <filesystem>

#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/owned_folder.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;

// Task ids are the decimal value of a random 128-bit UUID: 24 to 39 digits, no leading zero.
// Only such an id names a folder the manager may remove.
bool is_task_id(const std::string& id) {
  if (id.size() < 24 || id.size() > 39 || id.front() == '0') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// States in which an engine may still run the task, so deletion asks for an abort first.
bool may_run_on_engine(TaskState state) {
  switch (state) {
    case TaskState::RUNNING:
    case TaskState::PAUSED:
    case TaskState::PAUSING:
    case TaskState::RESUMING:
    case TaskState::SUSPENDING:
    case TaskState::RESTORING:
      return true;
    default:
      return false;
  }
}

}  // namespace

CodeMessage TaskManager::abort_task(const std::string& tid) {
  std::optional<TaskProperties> record;
  try {
    // No document at all fails as a record built from nothing does.
    std::optional<Json> doc = get_task_by_id(tid);
    record.emplace(doc ? std::move(*doc) : Json(nullptr));
  } catch (const RecordError& e) {
    TLOG_ERROR(std::string("Invalid task properties: ") + e.what());
    return {-1, "invalid task properties"};
  }
  const TaskState state = record->state();
  if (state != TaskState::RUNNING && state != TaskState::PAUSED) {
    return {-1, "task is not running or paused state"};
  }
  std::shared_ptr<EngineClient> client = _em ? _em->_get_engine(record->engine_id().value_or("")) : nullptr;
  if (!client) return {-1, "engine not found"};
  return client->abort_task(record->id());
}

CodeMessage TaskManager::delete_task(const std::string& tid) {
  std::optional<Json> doc = get_task_by_id(tid);
  if (!doc) return {-1, "task not found"};

  std::optional<TaskProperties> record;
  try {
    record.emplace(*doc);
  } catch (const RecordError& e) {
    TLOG_ERROR(std::string("Invalid task properties: ") + e.what());
  }
  if (record && may_run_on_engine(record->state())) {
    abort_task(tid);
  } else if (record && record->state() == TaskState::ASSIGNING && !record->engine_id().value_or("").empty()) {
    // The assignment may be on its way to the engine: it must not run a task whose document and
    // folder are gone. abort_task refuses this state, so the engine client is asked directly.
    if (std::shared_ptr<EngineClient> client = _em ? _em->_get_engine(*record->engine_id()) : nullptr) {
      client->abort_task(tid);
    }
  }

  if (_task_collection->delete_one(Json{{"id", tid}}) <= 0) return {-1, "failed to delete task from database"};

  // The folder: only the task's own, whatever the document names (engines write this store).
  if (!is_task_id(tid)) {
    TLOG_ERROR("task folder not removed: id " + tid + " is not a task id");
    return {0, "success to delete task"};
  }
  std::string stored_work_dir;
  if (record) {
    stored_work_dir = record->work_dir().value_or("");
  } else if (doc->is_object() && doc->contains("work_dir") && (*doc)["work_dir"].is_string()) {
    stored_work_dir = (*doc)["work_dir"].get<std::string>();
  }
  const OwnedFolderRemoval removal = remove_owned_folder(_work_dir, tid, stored_work_dir);
  if (removal.stored_work_dir_differs) {
    TLOG_WARNING("task " + tid + " names the work directory " + stored_work_dir +
                 ", which is not its own folder; only " + removal.folder + " is removed");
  }
  switch (removal.outcome) {
    case OwnedFolderRemoval::Outcome::REMOVED:
      break;
    case OwnedFolderRemoval::Outcome::ABSENT:
      TLOG_WARNING("task folder " + removal.folder + " is already gone");
      break;
    case OwnedFolderRemoval::Outcome::REFUSED:
      TLOG_ERROR("task folder not removed: " + removal.folder + ": " + removal.reason);
      break;
    case OwnedFolderRemoval::Outcome::FAILED:
      throw fs::filesystem_error("cannot remove the task folder", fs::path(removal.folder), removal.error);
  }
  return {0, "success to delete task"};
}

}  // namespace tolvo::core
