#pragma once
// The service's registry of processing engines: every registered engine, online or not, as one
// EngineClient, loaded from the `engines` store at construction.
//
// The engine list is an immutable snapshot replaced as a whole under `_lock`, so lookups read a
// snapshot without waiting for an assignment in progress, and a client removed from the list
// stays alive while tasks, messages or streams still hold it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/store/tolvo_database.h"

namespace tolvo::core {

class DatasetManager;
class Task;
class TaskManager;

// What offering a task to the engines came to.
enum class AssignOutcome {
  ASSIGNED,        // an engine was sent the task
  NOT_ASSIGNED,    // no engine took it; it goes back on its queue
  CANNOT_BE_SENT,  // the task's engine copy has no wire form; it must not be offered again
};

class EngineManager {
 public:
  using EngineList = std::vector<std::shared_ptr<EngineClient>>;

  // Loads every engine document of `database`, in the store's order. A document that is no valid
  // engine record throws its RecordError: no manager is built.
  EngineManager(std::shared_ptr<TolvoDatabase> database, std::string work_dir);
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // Registered engines, online or not.
  int64_t engine_count();
  // The first engine with that id, or null; reads a snapshot, never waits on `_lock`.
  std::shared_ptr<EngineClient> _get_engine(const std::string& eid) const;
  // The current engine list, in selection order.
  std::shared_ptr<const EngineList> engines() const;

  // Registers an engine (a new record when none is given) with the task schemas of the files:
  // the schemas are loaded and verified, the engine gets a fresh id and credential, its folder
  // with config.json, its document in the store, then its place in the list and its schemas in
  // the task manager's table. Skipped files and an engine without schemas are logged; other
  // failures throw (TaskSchemaError for a schema, std::logic_error when no task manager and
  // dataset manager are attached, checked before any schema runs).
  void register_engine(std::optional<EngineClientPropertiesNew> engine = std::nullopt,
                       const std::vector<std::string>& schema_files = {});
  // Takes the engine out of the list and the store; its folder and its schemas stay.
  void unregister_engine(const std::string& engine_id);

  // Offers a task to the engines. Engine selection is not served yet: nothing is assigned.
  AssignOutcome assign_task(const std::shared_ptr<Task>& task);

  // List changes of registration; the caller holds `_lock` (see _lock_engines).
  void _append_engine_locked(std::shared_ptr<EngineClient> client);
  // Removes the first engine with that id and answers it (null when none has it).
  std::shared_ptr<EngineClient> _remove_engine_locked(const std::string& eid);
  // The lock over list changes, selection and hand-over.
  std::unique_lock<std::mutex> _lock_engines() { return std::unique_lock(_lock); }

  int port() const { return _port; }
  const std::string& work_dir() const { return _work_dir; }
  TolvoDatabase& db_collection() { return *_db_collection; }
  TaskManager* task_manager() const { return _tm.load(); }
  DatasetManager* dataset_manager() const { return _dm.load(); }
  // Keeps the managers the engine side works with (not owned).
  void _attach(TaskManager* tm, DatasetManager* dm);

 private:
  void _replace_engines_locked(std::shared_ptr<const EngineList> list);

  int _port = 20086;
  std::string _work_dir;
  std::shared_ptr<TolvoDatabase> _db_collection;
  std::mutex _lock;  // list changes, selection and hand-over
  mutable std::mutex _snapshot_mutex;       // guards only the pointer below
  std::shared_ptr<const EngineList> _engines;  // replaced whole under _lock and _snapshot_mutex
  std::atomic<TaskManager*> _tm{nullptr};
  std::atomic<DatasetManager*> _dm{nullptr};
};

}  // namespace tolvo::core
