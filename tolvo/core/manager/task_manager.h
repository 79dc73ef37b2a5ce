#pragma once
// The service's task manager: the task store (`tasks` collection), one priority queue of tasks per
// task schema, the list of tasks parked until their input datasets are complete, the table of
// task-schema texts brought by the engines, and the scheduler thread that offers queued tasks to
// the engines every half second.
//
// The queue table, the waiting list and the schema table each sit behind a lock of the manager
// that is never held across a store, Python or engine call. Store operations take no lock: each
// opens, commits and closes its own connection.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tolvo/core/manager/code_message.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/manager/task.h"
#include "tolvo/core/store/tolvo_database.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

class DatasetManager;

// One schema's queue: hands out the task that comes first in the task ordering (equal ones in the
// order they were put). Not synchronised: the task manager guards it.
class TaskQueue {
 public:
  void put(std::shared_ptr<Task> task);
  // The first task, or nullopt when the queue is empty (a null entry comes out as a null task).
  std::optional<std::shared_ptr<Task>> take();
  bool empty() const { return _heap.empty(); }
  size_t size() const { return _heap.size(); }
  // The tasks in queue order, without taking them.
  std::vector<std::shared_ptr<Task>> ordered() const;

 private:
  struct Entry {
    std::shared_ptr<Task> task;
    uint64_t seq;
  };
  static bool later(const Entry& a, const Entry& b);  // heap order: a comes after b
  std::vector<Entry> _heap;
  uint64_t _next_seq = 0;
};

class TaskManager {
 public:
  // Offers one task to the engines (the engine manager's assign_task; tests replace it).
  using Assigner = std::function<AssignOutcome(const std::shared_ptr<Task>&)>;

  // Reloads the stored tasks that were queuing (queued again) or waiting for datasets (parked
  // again), marks CORRUPTED every such document that is no valid task record, and builds the
  // schema table from the engines' stored schemas. Neither creates `work_dir` nor starts the
  // scheduler. `dm` may be null (no dataset then holds a parked task back). The schema runner's
  // worker starts at its warm_up or the first request.
  TaskManager(EngineManager* em, DatasetManager* dm, std::shared_ptr<TolvoDatabase> task_collection,
              std::string work_dir, SchemaRunnerSettings schema_runner_settings = {});
  // Stops the scheduler if it still runs.
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // A new task checked by its schema, stored, then parked until its input datasets are complete
  // (when it asks for that) or queued. Null when it is refused; the reason is logged. Throws
  // TaskSchemaError for a schema failure it does not report itself, and the folder's error when
  // the task folder cannot be made.
  std::shared_ptr<Task> create_task(TaskPropertiesNew option);

  // Runs the task schemas, for creation and registration.
  SchemaRunner& schema_runner() { return *_schema_runner; }

  // (database file, view or collection) of the task store.
  std::pair<std::string, std::string> database_name() const;
  // `$set` of the flattened changes on the task's document. Failures are logged, never raised.
  void update_task_properties(const std::string& task_id, const Json& properties);
  // The whole stored document, or none.
  std::optional<Json> get_task_by_id(const std::string& tid);
  // Every task document; empty after a store error.
  std::vector<Json> get_task_all();
  // The documents in the active states (creating, queuing, assigning, paused, pausing, running,
  // suspending, aborting).
  std::vector<Json> get_task_active();

  // Removes the stored task and its own folder (work_dir joined with the id); a task that may
  // still run on an engine is aborted first, without waiting for the engine to stop it. Answers
  // (0, "success to delete task"), (-1, "task not found") or (-1, "failed to delete task from
  // database"). A folder that exists but cannot be removed throws its filesystem_error (the
  // document is gone by then).
  CodeMessage delete_task(const std::string& tid);
  // Sends ABORT to the engine of a RUNNING or PAUSED stored task; answers the engine client's
  // pair, or (-1, "invalid task properties"), (-1, "task is not running or paused state"),
  // (-1, "engine not found").
  CodeMessage abort_task(const std::string& tid);

  // The operator's console: `create`, `list`, `list all`, `schema`, printing to standard output.
  // Bad parameters and invalid stored documents throw to the caller.
  void cli(const std::string& cmds);
  void cli(const std::string& cmds, std::ostream& out);

  // Sets the task QUEUING (recorded when it changes) and puts it on its schema's queue, creating
  // the queue the first time.
  CodeMessage _enqueue_task(const std::shared_ptr<Task>& task);
  // Appends to the waiting list.
  void _park_task(std::shared_ptr<Task> task);
  // Puts an item on a schema's queue as it is, without a state change (creating the queue).
  void _queue_put(const std::string& schema_id, std::shared_ptr<Task> task);

  // The schema table, in insertion order (a replaced id keeps its place).
  void _set_task_schema(const std::string& schema_id, std::string text);
  std::optional<std::string> task_schema(const std::string& schema_id) const;
  std::vector<std::string> task_schema_ids() const;

  // ---- recovery (task_recovery.cpp)

  // After an engine's login: the stored tasks that name this engine, are in a state in which an
  // engine holds them, and are not listed by the engine's full state (`listed`) are no longer on
  // the engine. An ASSIGNING one never reached it and is queued again; any other becomes
  // LOST_ENGINE. Tasks whose assignment is in flight are left alone, and every write is
  // conditional on the id, state and engine that were read. Takes no manager-wide lock.
  void _reconcile_engine_tasks(EngineClient& engine, const std::set<std::string>& listed);

  // Snapshots for the console and tests.
  std::vector<std::shared_ptr<Task>> waiting_tasks() const;
  // Each schema's queue in the table's order, its tasks in queue order.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<Task>>>> queued_tasks() const;

  // The scheduler: start runs it (once), quit stops it and waits; both work in any order and
  // any number of times.
  void start();
  void quit();
  // The body of the scheduler thread.
  void _schedule();
  // One pass, without its sleep: offers queued tasks, then releases parked ones.
  void _schedule_pass();
  // Replaces how a pass offers a task (set before start).
  void _set_assigner(Assigner assigner);

  EngineManager* em() const { return _em; }
  DatasetManager* dm() const { return _dm; }
  const std::string& work_dir() const { return _work_dir; }
  TolvoDatabase& task_collection() { return *_task_collection; }

 private:
  void _reload_tasks();
  // Construction: ASSIGNING tasks of no registered engine are queued again; tasks held by an
  // engine that is no longer registered become LOST_ENGINE.
  void _recover_held_tasks();
  // A task that no engine holds, as read: queued again when it was being assigned, else
  // LOST_ENGINE; an invalid document is marked CORRUPTED. Each write is conditional on the id,
  // state and engine read, so NOTHING when the task changed meanwhile.
  enum class TakenBack { NOTHING, QUEUED, LOST };
  TakenBack _take_back(const Json& doc);
  // The conditional write that takes an ASSIGNING task back and queues it: true when it did.
  bool _requeue_unassigned(const Json& doc, const Json& filter);
  // Marks a document that is no task record CORRUPTED (with the error line of the reload).
  void _mark_corrupted(const Json& doc, const std::string& error, const Json& filter);
  void _load_schemas();
  // Step 1 of a pass over one queue.
  void _offer_queue(const std::string& schema_id);
  // Step 2 of a pass.
  void _release_parked_tasks();
  // Takes the first item of a schema's queue.
  std::optional<std::shared_ptr<Task>> _queue_take(const std::string& schema_id);
  // The stored task looked up by id: true when it exists, false when it does not, none after a
  // store error.
  std::optional<bool> _task_exists(const std::string& task_id);
  void _drain_queues();
  void _stop_scheduler();

  std::atomic<bool> _quit{false};
  EngineManager* _em;
  DatasetManager* _dm;
  std::string _work_dir;
  std::shared_ptr<TolvoDatabase> _task_collection;

  mutable std::mutex _queues_lock;
  std::vector<std::pair<std::string, TaskQueue>> _queues;  // creation order; guarded

  mutable std::mutex _waiting_lock;
  std::vector<std::shared_ptr<Task>> _waiting_tasks;  // guarded

  mutable std::mutex _schemas_lock;
  std::vector<std::pair<std::string, std::string>> _task_schemas;  // insertion order; guarded

  Assigner _assigner;
  std::unique_ptr<SchemaRunner> _schema_runner;

  std::mutex _join_lock;       // one quit joins at a time
  std::mutex _scheduler_lock;  // start/quit and the sleep's wake-up
  std::condition_variable _wake;
  bool _started = false;  // guarded by _scheduler_lock
  std::thread _scheduler;
};

}  // namespace tolvo::core
