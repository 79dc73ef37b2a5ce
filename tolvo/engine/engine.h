#pragma once
// The engine runtime an engine program builds once, at its start, from the config.json the
// service wrote at registration: it opens the shared stores its access record names, its own
// task store engine_data.db, restores the tasks its last run left unfinished as interrupted,
// and runs the thread "Engine Daemon" that logs in to the engine endpoint and serves the stream.
//
// An engine is neither copyable nor movable; its destructor quits and joins.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/model/engine_configuration.h"
#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/timed_queue.h"
#include "tolvo/engine/engine_records.h"
#include "tolvo/engine/engine_task.h"
#include "tolvo/engine/engine_tasks.h"
#include "tolvo/ngapi/engine_client_service_servicer.h"

namespace tolvo::engine {

class Engine;
class EngineTask;

// Builds the task of an assignment. It must not start the task's work: the engine starts it
// once the task is recorded.
using TaskFactory = std::function<std::shared_ptr<EngineTask>(const core::EngineTaskProperties&, Engine&)>;

// One task schema as an engine program passes it: an optional id and a task factory that may
// be empty (then no task can be built for the schema).
struct TaskSchemaEntry {
  std::optional<std::string> id;
  TaskFactory task_type;
};

// The times of the login and reply loop, in one place so that tests can shorten them.
struct EngineTimings {
  std::chrono::milliseconds login_wait{5000};      // wait for the login answer
  std::chrono::milliseconds read_timeout{1000};    // a read of the reply loop
  std::chrono::milliseconds heartbeat_idle{2000};  // idle time before a heartbeat (strictly more)
  std::chrono::milliseconds retry_pause{2000};     // after a failed attempt or a lost stream
};

// An item of the outgoing queue: a message for the endpoint, or a stop marker ("quit" or
// "stop") that ends the current stream's producer.
struct OutgoingItem {
  std::optional<ngapi::ClientRequestResponse> message;
  std::string marker;
};

struct EngineOptions {
  EngineTimings timings;
  // False builds the engine without its thread (tests of what the loop calls); quit and the
  // destructor work the same.
  bool start_daemon = true;
};

class Engine {
 public:
  // Throws, by failure kind: std::invalid_argument (configuration, checks, access record, shared
  // stores), InvalidTokenError (a token that does not open), EngineException (the engine store),
  // and passes std::system_error, std::filesystem::filesystem_error and SqliteError unchanged.
  // An unusable work folder logs a fatal line and leaves an engine that is not started.
  explicit Engine(const std::string& config_file, int64_t max_tasks = 1, const std::string& work_dir = "",
                  std::optional<std::vector<TaskSchemaEntry>> schemas = std::nullopt,
                  std::optional<EngineConfigurationExtra> config_ext = std::nullopt,
                  EngineOptions options = EngineOptions{});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&&) = delete;
  Engine& operator=(Engine&&) = delete;

  // False for an engine whose constructor stopped at the work-folder check.
  bool started() const { return _started; }
  // Stops the login and reply loop and waits for the thread to end. Returns at once on an engine
  // that is not started or has quit already.
  void quit();
  // Keeps the calling thread until quit() or shutdown() has been called.
  void wait();

  // Every task of the engine gets the same dataset manager.
  core::DatasetManager& get_dataset_manager(const EngineTask& task);

  // ---- state synchronisation
  // Reports a change of an active task: stored in the engine store, merged into the pending
  // changes as flat keys; a final state frees the task's slot. `new_progress_flat` holds changed
  // progress fields as dotted paths relative to the progress ("total", "stages.s.progress").
  void update_task_state(EngineTask& task, std::optional<core::EngineTaskState> new_state = std::nullopt,
                         const Json& new_progress_flat = Json::object());
  // The full-state snapshot (flat keys); empties the pending changes.
  Json _init_state_sync();
  // What a login request carries: the snapshot, the restore list and the final states that may
  // not have reached the service on top. The ids of those final states go to *carried.
  Json _full_state(std::vector<std::string>* carried = nullptr);
  // A login answered with success: LOG_IN; the restore list and the final states it carried
  // are delivered.
  void _logged_in_with(const std::vector<std::string>& carried);
  // Forgets the final states that the service's task store shows it has (or that it takes from
  // this engine no more): the service read past them on the live stream.
  void _forget_final_states_the_service_shows();
  // Takes the pending changes (empty when none), as one state_sync message takes them.
  Json _take_state_sync();

  // ---- command handling and tasks (on the engine thread)
  ngapi::ClientRequestResponse::ClientResponse _command_handler(const ngapi::ServerRequestResponse& em_cmd);
  std::pair<int64_t, std::string> _create_task(const core::EngineTaskProperties& task_properties);
  std::shared_ptr<EngineTask> _get_task_from_id(const std::string& tid);
  // Calls the task's abort; a task still active afterwards is reported ABORTED.
  std::pair<int64_t, std::string> _abort_task(const std::string& tid);
  // Ends the loop without queuing a stop marker and waits for the thread.
  void shutdown();

  // ---- read-outs (copies taken under the engine lock)
  const std::string& id() const { return _id; }
  const std::string& work_dir() const { return _work_dir; }
  int64_t max_tasks() const { return _max_tasks; }
  const std::vector<TaskSchemaEntry>& schemas() const { return _schemas; }
  core::EngineState engine_state() const;
  Json restore_list() const;
  // The final states that may not have reached the service, each with its task's last
  // progress (flat keys).
  Json unconfirmed_final_states() const;
  Json pending_changes() const;
  std::vector<std::shared_ptr<EngineTask>> active_tasks() const;
  // How long the last snapshot held the engine lock.
  std::chrono::nanoseconds last_snapshot_lock_time() const { return std::chrono::nanoseconds(_snapshot_lock_ns.load()); }
  EngineTaskManager& task_manager() { return *_task_manager; }
  core::DatasetManager& dataset_manager() { return *_dataset_manager; }
  core::TolvoDatabaseSqlite& task_store() { return *_db_task_collection; }

 private:
  friend class EngineTask;
  // The body of update_task_state; the caller holds the task's update mutex.
  void _record_change(EngineTask& task, std::optional<core::EngineTaskState> new_state, const Json& new_progress_flat);
  // Reports `state` for a task that is still active, under its update mutex; false when it is not.
  bool _report_if_active(EngineTask& task, core::EngineTaskState state);
  // Joins the workers of ended tasks whose work is done (all of them with `all`).
  void _reap_ended_tasks(bool all);
  // The end of an engine: stop recording, abort and join every task.
  void _stop_tasks();
  void _end_thread(bool queue_marker);
  void _restore_existing_tasks();
  // A new channel and stub to the engine endpoint.
  void _open_channel();
  void _daemon();
  class Attempt;
  // One login attempt and, when it succeeds, the reply loop on its stream.
  void _login_attempt();
  void _reply_loop(Attempt& attempt);
  // The producer of one stream's outgoing messages, on the attempt's writer thread.
  void _reply_iter(Attempt& attempt);
  // The end of an attempt: LOG_OUT, the stop marker, the pause.
  void _log_out();
  void _set_login_state(core::EngineLoginState state);
  // Whether quit or shutdown was asked for; waits up to `pause` for it.
  bool _wait_quit_for(std::chrono::milliseconds pause);
  bool _on_daemon_thread() const;

  std::string _id;
  std::string _server_addr;
  int64_t _server_port = 0;
  std::optional<std::string> _credential;  // a secret: never logged
  std::unique_ptr<EngineTaskManager> _task_manager;
  std::unique_ptr<core::DatasetManager> _dataset_manager;
  std::string _work_dir;
  int64_t _max_tasks = 0;
  std::vector<TaskSchemaEntry> _schemas;
  EngineOptions _options;
  bool _started = false;

  // Lock order: a task's update mutex, then _state_sync_mutex, then a task's leaf lock.
  mutable std::mutex _state_sync_mutex;
  core::EngineState _state;                  // guarded by _state_sync_mutex
  std::shared_ptr<core::TolvoDatabaseSqlite> _db_task_collection;
  std::vector<std::shared_ptr<EngineTask>> _tasks;  // guarded by _state_sync_mutex
  Json _initial_task_state_sync_flat = Json::object();  // the restore list; guarded by _state_sync_mutex
  Json _state_sync = Json::object();                   // pending changes; guarded by _state_sync_mutex
  // Final states sent or still to send that the service may not have, by task id: each the
  // flat keys of the task's state and its last progress. They join every login until one
  // succeeds; on a live stream they are forgotten once the service's task store shows them, so
  // the memory holds only what may be missing. Guarded by _state_sync_mutex.
  std::map<std::string, Json> _unconfirmed_final_states;
  bool _recording = true;                              // guarded by _state_sync_mutex
  std::vector<std::shared_ptr<EngineTask>> _ended_tasks;  // workers to join; guarded by _state_sync_mutex
  std::atomic<int64_t> _snapshot_lock_ns{0};

  // Used by the engine thread alone once it runs; replaced before every attempt but the first.
  std::shared_ptr<grpc::Channel> _chn;
  std::unique_ptr<ngapi::EngineClientServiceStub> _stub;
  bool _channel_used = false;

  core::TimedQueue<OutgoingItem> _mq;
  std::atomic<int64_t> _sync_time{0};  // steady-clock nanoseconds of the last handed-out message
  std::atomic<bool> _quit{false};
  std::mutex _quit_mutex;  // with _quit_cv: wakes wait() and the daemon's pauses
  std::condition_variable _quit_cv;
  std::thread _thread;
};

}  // namespace tolvo::engine
