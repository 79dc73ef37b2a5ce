#pragma once
// Processing tasks wherever they travel: the stored task document, a task being created, the
// engine's copy of a task, progress, an engine's report of one task's state and task commands.
// Writers store and send these in the null-free form.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/model/record.h"

namespace tolvo::core {

// Life-cycle state of a task. NONE is -1 (0 is OLD_NONE); FAIL_ASSIGNED is -14 (14 is
// OLD_FAIL_ASSIGNED).
enum class TaskState : int {
  NONE = -1,
  OLD_NONE = 0,
  CREATING = 1,
  QUEUING = 2,
  ASSIGNING = 3,
  RUNNING = 4,
  PAUSING = 5,
  PAUSED = 6,
  RESUMING = 7,
  SUSPENDING = 8,
  SUSPENDED = 9,
  ABORTING = 10,
  ABORTED = 11,
  FINISHED = 12,
  INTERRUPTED = 13,
  FAIL_ASSIGNED = -14,
  OLD_FAIL_ASSIGNED = 14,
  RESTORING = 15,
  LOST_ENGINE = 16,
  DELETING = 17,
  DELETED = 18,
  WAITING_FOR_DATASET = 19,
  CORRUPTED = 100,
};

// States an engine gives its tasks. Members compare by value with TaskState: READY (100) is the
// value of TaskState::CORRUPTED, FAIL_CREATION that of TaskState::FAIL_ASSIGNED, and CREATING
// (101) is no TaskState value at all, so it fails a TaskState field.
enum class EngineTaskState : int {
  NONE = -1,
  RUNNING = 4,
  PAUSED = 6,
  ABORTED = 11,
  FINISHED = 12,
  SUSPENDED = 9,
  INTERRUPTED = 13,
  DELETING = 17,
  DELETED = 18,
  FAIL_CREATION = -14,
  READY = 100,
  CREATING = 101,
};

enum class TaskCommand : int {
  PAUSE = 0,
  RESUME = 1,
  SUSPEND = 2,
  CONTINUE = 3,
  ABORT = 4,
  RESTORE = 5,
};

// Declared for completeness; nothing reads or writes it.
enum class TaskCategory : int {
  TEST00 = 0,
  TEST01 = 1,
  TEST02 = 2,
  TEST03 = 3,
  MAPPING = 10,
};

template <>
const EnumDescriptor& enum_descriptor<TaskState>();
template <>
const EnumDescriptor& enum_descriptor<EngineTaskState>();
template <>
const EnumDescriptor& enum_descriptor<TaskCommand>();
template <>
const EnumDescriptor& enum_descriptor<TaskCategory>();

// The states in which a task counts as active (listings of the service and of a client), in the
// order their store filter lists them.
const std::vector<TaskState>& active_task_states();

// One named stage of a task's work.
class TaskProgressStage : public Record {
  TOLVO_RECORD_CLASS(TaskProgressStage, Record)
  std::string stage_name() const;
  double progress() const;
};

// A task's progress; a task that has not started has total -1.0 and no stages.
class TaskProgress : public Record {
  TOLVO_RECORD_CLASS(TaskProgress, Record)
  double total() const;
  // Null stages read as none.
  std::vector<std::pair<std::string, TaskProgressStage>> stages() const;
  bool has_stages() const;

  // The progress of a task that has not started.
  static TaskProgress initial();
};

// The state of one task as an engine reports it; every field may be absent.
class TaskStateSync : public Record {
  TOLVO_RECORD_CLASS(TaskStateSync, Record)
  std::optional<TaskState> state() const;
  std::optional<TaskProgress> progress() const;
  const Json& extra() const;  // null or a mapping
};

// A request to control one task.
class TaskCommandRequest : public Record {
  TOLVO_RECORD_CLASS(TaskCommandRequest, Record)
  std::string task_id() const;
  TaskCommand command() const;
  const Json& para() const;  // null or a mapping
};

// The stored task document. Keeps undeclared fields.
class TaskProperties : public Record {
  TOLVO_RECORD_CLASS(TaskProperties, Record)
  std::string id() const;
  std::optional<std::string> name() const;
  std::optional<std::string> owner() const;
  std::vector<std::string> viewers() const;  // null reads as empty
  std::vector<std::string> editors() const;  // null reads as empty
  double time_created() const;
  std::optional<std::string> work_dir() const;
  std::string schema_id() const;
  std::optional<int64_t> priority() const;
  // The stored value as a TaskState (NONE when it is none). EngineTaskProperties hides this
  // with its own state().
  TaskState state() const;
  std::optional<TaskProgress> progress() const;
  std::optional<std::string> engine_id() const;
  std::vector<std::string> dataset_in() const;   // null reads as empty
  std::vector<std::string> dataset_out() const;  // null reads as empty
  bool complete_dataset_in() const;
  const Json& para() const;  // null or a mapping

  // Assignments store the value unchecked, as every record assignment does.
  void set_id(const std::string& id);
  void set_state(TaskState state);
  void set_progress(const TaskProgress& progress);
  void set_engine_id(const std::string& engine_id);
  void set_work_dir(const std::string& work_dir);
  void set_time_created(double seconds);
};

// A task being created: state NONE, no engine and the initial progress, whatever was given.
// The id is taken as given (the task manager assigns it).
class TaskPropertiesNew : public TaskProperties {
  TOLVO_RECORD_CLASS(TaskPropertiesNew, TaskProperties)
};

// The copy of a task sent to an engine and kept in the engine's store: always a non-empty id,
// a null priority and an EngineTaskState (NONE for a value no member has).
class EngineTaskProperties : public TaskProperties {
  TOLVO_RECORD_CLASS(EngineTaskProperties, TaskProperties)
  EngineTaskState state() const;
  void set_state(EngineTaskState state);
};

}  // namespace tolvo::core
