/*
 * Holds a task's fields in memory, writes later changes of state and engine through to the stored
 * document, and rebuilds full records from the fields on request. Without a task manager the same
 * calls change memory only. Where both locks are needed, `_state_lock` is taken first and the
 * engine mutex inside it; the engine mutex is released before the task manager is called.
 */
#include "tolvo/core/manager/task.h"

#include <cmath>
#include <limits>
#include <utility>

#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::core {

Task::Task(const TaskProperties& record, TaskManager* tm)
    : _id(record.id()),
      _schema_id(record.schema_id()),
      _name(record.get("name")),
      _priority(record.priority()),
      _owner(record.get("owner")),
      _viewers(record.get("viewers")),
      _editors(record.get("editors")),
      _dataset_in(record.get("dataset_in")),
      _dataset_out(record.get("dataset_out")),
      _complete_dataset_in(record.complete_dataset_in()),
      _work_dir(record.get("work_dir")),
      _para(record.get("para")),
      _state(record.state() == TaskState::OLD_NONE ? TaskState::CREATING : record.state()),
      _time_created(record.time_created()),
      _tm(tm),
      _progress(record.get("progress")) {
  // No lock is needed here, as no other thread can have the object yet. If the engine is no longer
  // registered, `_engine` stays null and properties() gives a null engine_id, but the stored
  // document is not touched.
  std::optional<std::string> engine_id = record.engine_id();
  if (_tm != nullptr && engine_id && !engine_id->empty()) {
    _engine = _tm->em()->_get_engine(*engine_id);
    if (!_engine) TLOG_WARNING("engine " + *engine_id + " is not registered anymore.");
  }
}

std::vector<std::string> Task::dataset_in() const { return fields::texts(_dataset_in); }

void Task::set_state(int64_t value) {
  // Checked on the raw integer, before the cast could turn an unknown number into a state.
  if (!enum_descriptor<TaskState>().member_name(value)) {
    TLOG_ERROR("invalid task state " + std::to_string(value) + ".");
    return;
  }
  const auto state = static_cast<TaskState>(value);
  if (state == _state.load()) return;
  // Held across both the store and its record, so that two concurrent changes are recorded in the
  // order in which they took effect.
  std::lock_guard lock(_state_lock);
  _state.store(state);
  if (_tm != nullptr) _tm->update_task_properties(_id, Json{{"state", value}});
}

std::shared_ptr<EngineClient> Task::engine() const {
  std::lock_guard lock(_engine_mutex);
  return _engine;
}

void Task::set_engine(std::shared_ptr<EngineClient> engine) {
  // Read before the pointer is moved from below; a null engine is recorded as an empty id.
  std::string engine_id = engine ? engine->id() : std::string();
  {
    std::lock_guard lock(_engine_mutex);
    _engine = std::move(engine);
  }
  if (_tm != nullptr) _tm->update_task_properties(_id, Json{{"engine_id", engine_id}});
}

// Unlike set_state, it records even if the task is already ASSIGNING, because the engine may
// differ.
void Task::_assign_to(std::shared_ptr<EngineClient> engine, const std::string& engine_id) {
  std::lock_guard lock(_state_lock);
  _state.store(TaskState::ASSIGNING);
  {
    std::lock_guard engine_lock(_engine_mutex);
    _engine = std::move(engine);
  }
  if (_tm != nullptr) {
    _tm->update_task_properties(_id, Json{{"state", static_cast<int>(TaskState::ASSIGNING)}, {"engine_id", engine_id}});
  }
}

// Leaves the state as it is; moving the task out of ASSIGNING is up to the caller.
void Task::_clear_engine() {
  {
    std::lock_guard lock(_engine_mutex);
    _engine.reset();
  }
  if (_tm != nullptr) _tm->update_task_properties(_id, Json{{"engine_id", ""}});
}

TaskProperties Task::properties() const {
  // A shared copy taken under the mutex, which keeps the client alive while its id is read even if
  // another thread clears the engine meanwhile.
  std::shared_ptr<EngineClient> client = engine();
  Json fields = Json::object();
  fields["id"] = _id;
  fields["schema_id"] = _schema_id;
  fields["name"] = _name;
  fields["priority"] = fields::json_optional(_priority);
  fields["owner"] = _owner;
  fields["viewers"] = _viewers;
  fields["editors"] = _editors;
  fields["time_created"] = _time_created;
  fields["dataset_in"] = _dataset_in;
  fields["dataset_out"] = _dataset_out;
  fields["complete_dataset_in"] = _complete_dataset_in;
  fields["work_dir"] = _work_dir;
  fields["engine_id"] = client ? Json(client->id()) : Json(nullptr);
  fields["para"] = _para;
  fields["state"] = static_cast<int>(_state.load());
  fields["progress"] = _progress;
  return TaskProperties(fields);
}

// The task's state is a TaskState, never an engine's: the copy always carries NONE (some
// TaskState values coincide with EngineTaskState ones, so the value is dropped, not converted).
EngineTaskProperties Task::properties_engine() const {
  Json fields = properties().to_json(true);
  fields.erase("state");
  return EngineTaskProperties(fields);
}

namespace {
// NaN sorts last, so that the ordering stays strict weak for any stored value.
double time_key(double t) { return std::isnan(t) ? std::numeric_limits<double>::infinity() : t; }
}  // namespace

bool Task::comes_before(const Task& a, const Task& b) {
  // A task without a priority ties with priority 0 and comes after -1. With none created at 5.0
  // and 0 created at 7.0, the tie falls to the time and the first goes ahead.
  const int64_t pa = a._priority.value_or(0);
  const int64_t pb = b._priority.value_or(0);
  if (pa != pb) return pa < pb;
  return time_key(a._time_created) < time_key(b._time_created);
}

}  // namespace tolvo::core
