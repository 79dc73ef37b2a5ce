#pragma once
// The service's registry of processing engines and the owner of the engine endpoint: every
// registered engine, online or not, as one EngineClient, loaded from the `engines` store at
// construction; engine selection for the scheduler, dataset request routing, engine login and
// logout, and the gRPC endpoint on which every engine keeps one stream.
//
// The engine list is an immutable snapshot replaced as a whole under `_lock`, so lookups read a
// snapshot without waiting for an assignment in progress, and a client removed from the list
// stays alive while tasks, messages or streams still hold it.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/manager/code_message.h"
#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/store/tolvo_database.h"

namespace tolvo::core {

class DatasetManager;
class EngineClientService;
class Task;
class TaskManager;

// What offering a task to the engines came to.
enum class AssignOutcome {
  ASSIGNED,        // an engine was sent the task
  NOT_ASSIGNED,    // no engine took it; it goes back on its queue
  CANNOT_BE_SENT,  // the task's engine copy has no wire form; it must not be offered again
};

// Where and how the engine endpoint serves.
struct EngineEndpointSettings {
  std::string address = "127.0.0.1";  // loopback unless widened
  int port = 20086;                    // 0: an ephemeral port
  std::chrono::milliseconds first_message_timeout{10000};
  // The bound of every wait for an engine: assignment, command and dataset request.
  std::chrono::milliseconds request_timeout{5000};
  size_t max_streams = 10;
};

struct EngineLoginResult {
  int code = -1;
  std::string message;
  std::shared_ptr<EngineClient> engine;  // null when refused
  uint64_t stream_id = 0;                // the stream that now serves the engine
};

class EngineManager {
 public:
  using EngineList = std::vector<std::shared_ptr<EngineClient>>;

  // Loads every engine document of `database`, in the store's order. A document that is no valid
  // engine record throws its RecordError: no manager is built.
  EngineManager(std::shared_ptr<TolvoDatabase> database, std::string work_dir,
                EngineEndpointSettings settings = EngineEndpointSettings());
  // Stops the endpoint if it still runs.
  ~EngineManager();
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

  // The operator's console: `list` (the dump), `reg <schema files...>`, `unreg <engine id>`,
  // printing to standard output. Registration failures it does not log throw to the caller.
  void cli(const std::string& cmd);
  void cli(const std::string& cmd, std::ostream& out);
  // Prints the engine list: a count line, then one line per engine (never its credential).
  void dump();
  void dump(std::ostream& out);

  // Gives the task to the first online engine with a free slot that supports its schema. The
  // choice is made under `_lock`, which takes a slot of the engine for the hand-over; the wait for
  // the engine's stream holds no lock, so one engine that does not take its message keeps no
  // other work waiting.
  AssignOutcome assign_task(const std::shared_ptr<Task>& task);
  // Forwards a dataset request to the engine that runs its task (or that made the dataset).
  DatasetResponse request_dataset(const DatasetRequest& request);

  // Accepts a registered engine with its recorded credential, takes over the state it reports
  // and writes its tasks' states. `cancel_stream` ends the calling stream when a newer login of
  // the engine supersedes it.
  EngineLoginResult engine_login(const std::string& eid, const std::string& credential, const Json& full_state,
                                 std::function<void()> cancel_stream = nullptr);
  // Marks the engine offline and releases every message still queued for it.
  CodeMessage engine_logout(const std::string& eid);
  // Whether a login with this id and credential would be accepted.
  bool _accepts_login(const std::string& eid, const std::string& credential) const;

  // Serves the endpoint (on the thread "engine_serve", joined before this returns) and keeps the
  // managers. False, with an error line, when the address cannot be bound.
  bool start(TaskManager* tm, DatasetManager* dm);
  // Stops the endpoint at once (open streams are cancelled) and waits for it.
  void quit();

  // List changes of registration; the caller holds `_lock` (see _lock_engines).
  void _append_engine_locked(std::shared_ptr<EngineClient> client);
  // Removes the first engine with that id and answers it (null when none has it).
  std::shared_ptr<EngineClient> _remove_engine_locked(const std::string& eid);
  // The lock over list changes, selection and hand-over.
  std::unique_lock<std::mutex> _lock_engines() { return std::unique_lock(_lock); }

  // The endpoint's port: the bound one once started (an ephemeral one included).
  int port() const { return _port.load(); }
  const EngineEndpointSettings& settings() const { return _settings; }
  const std::string& work_dir() const { return _work_dir; }
  TolvoDatabase& db_collection() { return *_db_collection; }
  TaskManager* task_manager() const { return _tm.load(); }
  DatasetManager* dataset_manager() const { return _dm.load(); }
  // Keeps the managers the engine side works with (not owned).
  void _attach(TaskManager* tm, DatasetManager* dm);

 private:
  void _replace_engines_locked(std::shared_ptr<const EngineList> list);
  bool _serve();
  void _stop_server();

  EngineEndpointSettings _settings;
  std::atomic<int> _port;
  std::string _work_dir;
  std::shared_ptr<TolvoDatabase> _db_collection;
  std::mutex _lock;  // list changes, selection and hand-over
  mutable std::mutex _snapshot_mutex;          // guards only the pointer below
  std::shared_ptr<const EngineList> _engines;  // replaced whole under _lock and _snapshot_mutex
  std::atomic<TaskManager*> _tm{nullptr};
  std::atomic<DatasetManager*> _dm{nullptr};

  std::mutex _run_mutex;  // start and quit
  bool _running = false;  // guarded by _run_mutex
  // Declared before the server: the servicer outlives it.
  std::unique_ptr<EngineClientService> _servicer;
  std::unique_ptr<grpc::Server> _rpc_server;  // guarded by _run_mutex
};

}  // namespace tolvo::core
