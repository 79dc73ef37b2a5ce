/*
 * Keeps the registered engines as a shared immutable list, picks one for each task, sends dataset
 * requests to the engine behind them, and runs the gRPC endpoint. Changes to the list copy it,
 * edit the copy and swap the pointer, so readers work on whatever snapshot they fetched. Start
 * attaches the task and dataset managers before it serves, because login reconciles stored tasks
 * and dataset routing looks up records through them. A login makes an engine eligible for
 * assignment by setting its state, and a logout takes that away. Three mutexes split the work: one
 * for list changes and selection, one for the list pointer, one for starting and stopping.
 */
#include "tolvo/core/manager/engine_manager.h"

#include <pthread.h>

#include <set>
#include <thread>
#include <utility>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/manager/engine_client_service.h"
#include "tolvo/core/manager/engine_state_report.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core {

EngineManager::EngineManager(std::shared_ptr<TolvoDatabase> database, std::string work_dir,
                             EngineEndpointSettings settings)
    : _settings(std::move(settings)),
      _port(_settings.port),
      _work_dir(std::move(work_dir)),
      _db_collection(std::move(database)) {
  auto list = std::make_shared<EngineList>();
  // A failed read has been logged by the store; the manager starts without engines.
  std::optional<std::vector<Json>> docs = _db_collection->find_many();
  if (docs) {
    for (const Json& doc : *docs) {
      list->push_back(std::make_shared<EngineClient>(EngineClientProperties(doc), this));
    }
  }
  _engines = std::move(list);
}

// After an earlier quit, or without a start, the stop returns at once.
EngineManager::~EngineManager() {
  std::lock_guard lock(_run_mutex);
  _stop_server();
}

// Unlike a lookup by id, this waits for `_lock`, so it can be held up by a registration that is
// writing its document to the store.
int64_t EngineManager::engine_count() {
  std::lock_guard lock(_lock);
  return static_cast<int64_t>(engines()->size());
}

std::shared_ptr<EngineClient> EngineManager::_get_engine(const std::string& eid) const {
  std::shared_ptr<const EngineList> list = engines();
  for (const auto& client : *list)
    if (client->id() == eid) return client;
  return nullptr;
}

// Only the pointer is copied under the mutex. The returned list is const and kept alive by the
// caller's reference, so it can be walked without a lock while a newer list takes its place.
std::shared_ptr<const EngineManager::EngineList> EngineManager::engines() const {
  std::lock_guard lock(_snapshot_mutex);
  return _engines;
}

// The caller's `_lock` spans the copy, the edit and this swap; without it two changes made from
// the same old list would lose one of them.
void EngineManager::_replace_engines_locked(std::shared_ptr<const EngineList> list) {
  std::lock_guard lock(_snapshot_mutex);
  _engines = std::move(list);
}

void EngineManager::_append_engine_locked(std::shared_ptr<EngineClient> client) {
  // Copies the pointers, not the clients: old and new snapshots share the same EngineClient
  // objects and their state.
  auto list = std::make_shared<EngineList>(*engines());
  list->push_back(std::move(client));
  _replace_engines_locked(std::move(list));
}

std::shared_ptr<EngineClient> EngineManager::_remove_engine_locked(const std::string& eid) {
  auto list = std::make_shared<EngineList>(*engines());
  for (auto it = list->begin(); it != list->end(); ++it) {
    if ((*it)->id() == eid) {
      // Taken before the erase, which invalidates the iterator and drops this list's reference.
      std::shared_ptr<EngineClient> removed = *it;
      list->erase(it);
      _replace_engines_locked(std::move(list));
      return removed;
    }
  }
  return nullptr;
}

void EngineManager::_attach(TaskManager* tm, DatasetManager* dm) {
  _tm = tm;
  _dm = dm;
}

// ---------------------------------------------------------------------------------------------
// Selection and routing

AssignOutcome EngineManager::assign_task(const std::shared_ptr<Task>& task) {
  std::shared_ptr<EngineClient> chosen;
  {
    // Checking and reserving happen under one lock, in list order, so an engine early in the list
    // is preferred for as long as it has a free slot.
    std::lock_guard lock(_lock);
    for (const auto& client : *engines()) {
      if (!client->is_online() || !client->supported_task(task->schema_id())) continue;
      if (!client->_reserve_slot()) continue;  // no free slot
      chosen = client;
      break;
    }
  }
  if (!chosen) return AssignOutcome::NOT_ASSIGNED;
  // Gives the reserved slot back on every way out, an exception from the hand-over included. It is
  // declared after `chosen` and so destroyed first, while the client is still held.
  struct ReleaseSlot {
    EngineClient& client;
    ~ReleaseSlot() { client._release_slot(); }
  } release_slot{*chosen};
  bool cannot_be_sent = false;
  CodeMessage reply = chosen->assign_task(task, &cannot_be_sent);
  // Tested before the reply code: NOT_ASSIGNED would put the task back on its queue to be offered
  // again.
  if (cannot_be_sent) return AssignOutcome::CANNOT_BE_SENT;
  return reply.code == 0 ? AssignOutcome::ASSIGNED : AssignOutcome::NOT_ASSIGNED;
}

DatasetResponse EngineManager::request_dataset(const DatasetRequest& request) {
  // A copy, since the task id may have to be filled in from the dataset's origin before
  // forwarding.
  DatasetRequest forwarded = request;
  std::string engine_id;
  try {
    std::optional<std::string> task_id = forwarded.task_id();
    if (!task_id || task_id->empty()) {
      DatasetManager* dm = dataset_manager();
      // A missing manager or document is passed on as a null Json; a RecordError thrown over it
      // ends in the catch below, which leaves `engine_id` empty and leads to the -1 answer.
      std::optional<Json> meta = dm ? dm->get_dataset_meta(forwarded.dataset_id()) : std::nullopt;
      Dataset dataset(meta ? *meta : Json(nullptr));
      task_id = dataset.origin();
      forwarded.set("task_id", *task_id);
    }
    TaskManager* tm = task_manager();
    std::optional<Json> doc = tm ? tm->get_task_by_id(*task_id) : std::nullopt;
    TaskProperties task(doc ? *doc : Json(nullptr));
    engine_id = task.engine_id().value_or("");
  } catch (const RecordError& e) {
    TLOG_WARNING("Dataset request for dataset " + forwarded.dataset_id() +
                 " names no valid task or dataset document: " + e.what());
  }
  std::shared_ptr<EngineClient> engine = engine_id.empty() ? nullptr : _get_engine(engine_id);
  if (engine && engine->is_online()) return engine->request_dataset(forwarded);
  return DatasetResponse(Json{{"code", -1},
                              {"message", "Engine " + engine_id + " is not online or invalid."},
                              {"body", Json::object()}});
}

// ---------------------------------------------------------------------------------------------
// Login and logout

namespace {

// The credential offered at login against the digest recorded at registration, in constant
// time; an engine registered without one accepts only the empty credential.
bool credential_matches(const EngineClient& engine, const std::string& credential) {
  const std::optional<std::string>& recorded = engine.credential_sha256();
  if (!recorded) return credential.empty();
  return constant_time_equal(sha256_hex(credential), *recorded);
}

}  // namespace

// Changes nothing and attaches no stream; engine_login makes the same check again for itself.
bool EngineManager::_accepts_login(const std::string& eid, const std::string& credential) const {
  std::shared_ptr<EngineClient> engine = _get_engine(eid);
  return engine && credential_matches(*engine, credential);
}

EngineLoginResult EngineManager::engine_login(const std::string& eid, const std::string& credential,
                                              const Json& full_state, std::function<void()> cancel_stream) {
  std::shared_ptr<EngineClient> engine = _get_engine(eid);
  if (!engine || !credential_matches(*engine, credential)) return {-1, "engine is not registered", nullptr, 0};
  // Read before the new state is set below, which would make every login look like a repeated one.
  const bool already = engine->is_online();
  // A newer login supersedes the engine's older stream, which ends without a logout.
  const uint64_t stream_id = engine->_attach_stream(std::move(cancel_stream));
  if (already) TLOG_ERROR("Engine " + eid + " is logged in already, login is called unexceptionally");

  const Json empty = Json::object();
  const Json& reported = full_state.is_object() && full_state.contains("engine") ? full_state["engine"] : empty;
  Json fields = checked_engine_fields(reported, eid);
  if (!fields.contains("free_slots")) {
    TLOG_ERROR("Engine " + eid + " reported no valid free_slots at login, it gets no task until it does");
    // With zero slots the engine is online but is not chosen for tasks.
    fields["free_slots"] = 0;
  }
  // Written after the reported fields, so it overrides any login state the engine sent itself.
  fields["login_state"] = static_cast<int>(EngineLoginState::LOG_IN);
  engine->set_state(EngineState(fields));
  TLOG_INFO("engine (" + eid + ") is log in with full state: " + cap_log_quote(redacted_json_text(full_state)) + ".");

  const std::string message = already ? "engine is logged in already" : "log-in success";
  const Json& tasks = full_state.is_object() && full_state.contains("tasks") ? full_state["tasks"] : empty;
  // A missing, null or empty `tasks` has nothing to apply. Any other value goes to the client, and
  // a failure there is logged without refusing the login.
  if (!tasks.is_null() && !(tasks.is_object() && tasks.empty())) {
    try {
      engine->_apply_task_reports(tasks);
    } catch (const std::exception& e) {
      TLOG_ERROR("Failed to apply the task states of engine " + eid + ": " + e.what());
    }
  }
  // The full state lists every task the engine holds: the stored tasks of this engine that it
  // does not list are no longer on it. A `tasks` entry of the wrong shape tells nothing.
  TaskManager* tm = task_manager();
  // Missing, null and {} all count as an engine holding no tasks, so `listed` stays empty; {"t1":
  // ...} lists t1 alone; an array skips the reconciliation.
  if (tm != nullptr && (tasks.is_null() || tasks.is_object())) {
    std::set<std::string> listed;
    if (tasks.is_object())
      for (const auto& [task_id, entry] : tasks.items()) listed.insert(task_id);
    try {
      tm->_reconcile_engine_tasks(*engine, listed);
    } catch (const std::exception& e) {
      TLOG_ERROR("Failed to reconcile the tasks of engine " + eid + ": " + e.what());
    }
  }
  return {0, message, engine, stream_id};
}

CodeMessage EngineManager::engine_logout(const std::string& eid) {
  std::shared_ptr<EngineClient> engine = _get_engine(eid);
  if (!engine) return {-1, "engine is not registered"};
  CodeMessage result{0, "the engine is log-out already"};
  if (engine->is_online()) {
    engine->set_online(false);
    result = {0, "log-out success"};
  }
  // Runs for an engine that was already offline too, so nothing stays queued for it.
  engine->_release_queued();
  TLOG_INFO("engine (" + eid + ") is log out.");
  return result;
}

// ---------------------------------------------------------------------------------------------
// Endpoint

bool EngineManager::start(TaskManager* tm, DatasetManager* dm) {
  std::lock_guard lock(_run_mutex);
  if (_running) {
    TLOG_WARNING("Engine manager is already running");
    return true;
  }
  _attach(tm, dm);
  // Stopping keeps the servicer, so a later start uses the same one again.
  if (!_servicer) _servicer = std::make_unique<EngineClientService>(this, _settings.max_streams);
  bool served = false;
  std::thread serve([this, &served] {
    pthread_setname_np(pthread_self(), "engine_serve");
    // An exception leaving a thread's function would end the process, so it is logged here and
    // `served` stays false.
    try {
      served = _serve();
    } catch (const std::exception& e) {
      TLOG_ERROR_AS("_serve", std::string("Failed to start the engine endpoint: ") + e.what());
    }
  });
  // The join makes it sound to capture `served` by reference and to read it afterwards.
  serve.join();
  _running = served;
  return served;
}

bool EngineManager::_serve() {
  std::string host = _settings.address;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string address = host + ":" + std::to_string(_settings.port);
  grpc::ServerBuilder builder;
  // A second service on the port would otherwise bind it too and take some of the engines.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
  ngapi::add_EngineClientServiceServicer_to_server(*_servicer, builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // gRPC fills `bound` during BuildAndStart and leaves 0 when the port could not be bound, so both
  // results are checked.
  if (!server || bound == 0) {
    TLOG_ERROR("Failed to serve the engine endpoint at " + address);
    if (server) server->Shutdown(std::chrono::system_clock::now());
    return false;
  }
  // With port 0 configured this is the port the system picked. The settings keep their 0, so a
  // restart may get another one.
  _port = bound;
  _rpc_server = std::move(server);
  return true;
}

// The caller holds `_run_mutex`.
void EngineManager::_stop_server() {
  if (!_running || !_rpc_server) return;
  // A deadline of now gives open calls no time to finish: they are cancelled.
  _rpc_server->Shutdown(std::chrono::system_clock::now());
  _servicer->wake();
  _rpc_server->Wait();
  _rpc_server.reset();
  _running = false;
}

void EngineManager::quit() {
  {
    std::lock_guard lock(_run_mutex);
    _stop_server();
  }
  TLOG_INFO("Engine manager is stopped");
}

}  // namespace tolvo::core
