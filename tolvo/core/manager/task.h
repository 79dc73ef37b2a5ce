#pragma once
// The service's in-memory task while the task manager holds it: queued on its schema's priority
// queue, parked until its input datasets are complete, or being offered to the engines. State and
// engine changes are recorded in the task's stored document through the task manager.
//
// Every field but the state and the engine is fixed at construction. The state is atomic (read
// without a lock); its setter takes `_state_lock` around the change and its record. The engine is
// guarded by its own mutex.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/model/task_records.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

class EngineClient;
class TaskManager;

class Task {
 public:
  // Records nothing. A stored OLD_NONE (0) becomes CREATING. With a task manager, a non-empty
  // `engine_id` is resolved to the registered engine (a warning when there is none).
  Task(const TaskProperties& record, TaskManager* tm);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& id() const { return _id; }
  const std::string& schema_id() const { return _schema_id; }
  // The priority as stored (the record allows none).
  std::optional<int64_t> priority() const { return _priority; }
  double time_created() const { return _time_created; }
  // The input dataset ids, in order.
  std::vector<std::string> dataset_in() const;
  bool complete_dataset_in() const { return _complete_dataset_in; }
  TaskManager* tm() const { return _tm; }

  TaskState state() const { return _state.load(); }
  // Records a changed state in the stored document; an integer that no state has is logged and
  // changes nothing.
  void set_state(int64_t value);
  void set_state(TaskState value) { set_state(static_cast<int64_t>(value)); }
  // A plain write that records nothing (a new task parked right before its record is stored).
  void _set_state_unrecorded(TaskState value) { _state.store(value); }

  std::shared_ptr<EngineClient> engine() const;
  // Records the engine's id as `engine_id`, every time (also for the same engine).
  void set_engine(std::shared_ptr<EngineClient> engine);

  // ASSIGNING with the engine, recorded in one write (state and engine_id), so that the engine's
  // first report finds its id on the task.
  void _assign_to(std::shared_ptr<EngineClient> engine, const std::string& engine_id);
  // Forgets the engine of an assignment that was not sent (engine_id recorded empty).
  void _clear_engine();

  // The stored record of the task; throws ValidationError when the fields do not make one.
  TaskProperties properties() const;
  // The engine's copy: state NONE and no priority; throws ValidationError ("id is required").
  EngineTaskProperties properties_engine() const;

  // Queue order: the smaller priority first (none counts as 0), then the earlier creation.
  // A strict weak ordering.
  static bool comes_before(const Task& a, const Task& b);

 private:
  std::string _id;
  std::string _schema_id;
  Json _name;
  std::optional<int64_t> _priority;
  Json _owner;
  Json _viewers;
  Json _editors;
  Json _dataset_in;
  Json _dataset_out;
  bool _complete_dataset_in = false;
  Json _work_dir;
  Json _para;
  std::atomic<TaskState> _state;
  double _time_created = 0.0;
  TaskManager* _tm;
  Json _progress;

  mutable std::mutex _engine_mutex;
  std::shared_ptr<EngineClient> _engine;  // guarded by _engine_mutex
  std::mutex _state_lock;                 // around a state change and its record
};

}  // namespace tolvo::core
