// Engine construction, restart recovery, and the end of an engine.
#include "tolvo/engine/engine.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_depth.h"

namespace tolvo::engine {

namespace fs = std::filesystem;
using core::EngineTaskState;

namespace {

// Joins two path components with "/" without normalising anything (an empty first part leaves
// the second relative to the current folder).
std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// The part after the last slash or backslash: the name may have been written on either system.
std::string last_component(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]" || host == "ip6-localhost") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string read_config_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      throw std::invalid_argument("cannot open configuration file: [Errno " + std::to_string(err) + "] " +
                                  strerror(err) + ": '" + path + "'");
    throw std::system_error(err, std::generic_category(), path);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path);
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

core::EngineConfiguration read_configuration(const std::string& path) {
  const std::string text = read_config_text(path);
  // The reason never quotes the input near the error, which may be the credential.
  std::string error;
  std::optional<Json> parsed = core::parse_json(text, &error);
  if (!parsed) throw std::invalid_argument("invalid configuration file: " + error);
  try {
    return core::EngineConfiguration(*parsed);
  } catch (const core::RecordError& e) {
    throw std::invalid_argument(std::string("invalid configuration, please check the configuration file: ") +
                                e.what());
  }
}

std::shared_ptr<core::TolvoDatabaseSqlite> open_shared(const std::string& db, const std::string& collection) {
  return std::make_shared<core::TolvoDatabaseSqlite>(db, collection, std::string(), false);
}

}  // namespace

Engine::Engine(const std::string& config_file, int64_t max_tasks, const std::string& work_dir,
               std::optional<std::vector<TaskSchemaEntry>> schemas,
               std::optional<EngineConfigurationExtra> /*config_ext: accepted, not read*/, EngineOptions options)
    : _options(options), _state(Json{{"login_state", int(core::EngineLoginState::LOGGING_OUT)}, {"free_slots", 0}}) {
  // 1-2: the configuration, then logging.
  const core::EngineConfiguration config = read_configuration(config_file);
  const std::string config_dir = config.work_dir();
  const std::string log_dir = join_path(config_dir, "logs");
  if (!fs::is_directory(log_dir)) fs::create_directories(log_dir);
  core::create_logger("tolvo_engine", join_path(log_dir, "tolvo_engine.log"), false);
  core::set_logger_level(core::DEBUG, true, false);

  // 3: the checks.
  const std::optional<core::EngineRegistrationInfo> registration = config.registration();
  if (!registration) throw std::invalid_argument("no registration information in configuration file");
  const std::optional<std::vector<std::string>> listed = config.task_schemas();
  if (!listed || listed->empty()) throw std::invalid_argument("no task schemas in configuration file");
  if (!schemas || schemas->empty()) throw std::invalid_argument("schemas must be provided");

  // 4: who the engine is.
  _id = registration->assigned_id();
  _server_addr = registration->server_addr();
  _server_port = registration->server_port();
  _credential = registration->credential();

  // 5: the token. Its key derives from the engine id beside it (SAFETY note in
  // tolvo/core/util/token.h).
  core::OpenedAccess opened = core::open_access(config.access(), _id);
  if (opened.failure == core::OpenedAccess::Failure::TOKEN) throw InvalidTokenError(opened.error);
  if (!opened) throw std::invalid_argument("invalid access string: " + opened.error);
  const core::EngineAccess& access = *opened.access;

  // 6-8: the shared collections, all in the one file named after dataset_db.name, none created.
  try {
    const std::string shared_db = join_path(config_dir, "../../" + last_component(access.dataset_db().name()));
    _task_manager = std::make_unique<EngineTaskManager>(open_shared(shared_db, access.task_db().collection()));
    auto datasets = open_shared(shared_db, access.dataset_db().collection());
    auto items = open_shared(shared_db, access.item_db().collection());
    _dataset_manager = std::make_unique<core::DatasetManager>(core::DatasetManager::StorePair{datasets, items},
                                                              join_path(config_dir, "../../datasets"), true);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("invalid access string: ") + e.what());
  } catch (const core::RecordError& e) {
    throw std::invalid_argument(std::string("invalid access string: ") + e.what());
  }

  // 9: the engine work folder; an unusable one leaves an engine that is not started.
  _work_dir = config_dir.empty() ? work_dir : config_dir;
  if (_work_dir.empty() || !fs::is_directory(_work_dir)) {
    TLOG_FATAL("invalid work dir: " + _work_dir);
    return;
  }

  // 10-11: the schemas the configuration lists, and the engine state.
  _max_tasks = max_tasks;
  for (auto& schema : *schemas) {
    if (!schema.id) continue;
    for (const auto& id : *listed) {
      if (id == *schema.id) {
        _schemas.push_back(std::move(schema));
        break;
      }
    }
  }
  _state.set_free_slots(max_tasks);

  // 12: the engine's own task store, created when missing.
  try {
    _db_task_collection = std::make_shared<core::TolvoDatabaseSqlite>(join_path(_work_dir, "engine_data.db"),
                                                                      "tasks", std::string(), true);
  } catch (const std::exception& e) {
    throw EngineException(EngineExceptionCode::TASK_CREATION_FAILED,
                          std::string("failed to create task collection: ") + e.what());
  }

  // 13-14: no task yet; restart recovery.
  _restore_existing_tasks();

  if (!is_loopback_host(_server_addr))
    TLOG_WARNING("engine endpoint " + _server_addr +
                 " is not a loopback address: the credential travels without transport security");

  // 16: the channel; every later login attempt makes a fresh one (_open_channel).
  _open_channel();

  // 18-19: the thread, then the started line.
  _started = true;
  if (_options.start_daemon) {
    _thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "Engine Daemon");
      try {
        _daemon();
      } catch (const std::exception& e) {
        TLOG_ERROR_AS("_daemon", std::string("engine thread ended by an error: ") + e.what());
      } catch (...) {
        TLOG_ERROR_AS("_daemon", "engine thread ended by an unknown error");
      }
    });
  }
  TLOG_INFO("ENGINE " + _id + " is started " + std::string(81, '-'));
}

void Engine::_open_channel() {
  // A channel whose connection failed waits out gRPC's reconnect back-off and meanwhile fails
  // every call at once with the old error, even once the endpoint is up again. So no attempt
  // inherits that state: each gets a new channel over a subchannel of its own (channels with
  // the same target and arguments would otherwise share one from the process-wide pool).
  grpc::ChannelArguments channel_args;
  channel_args.SetInt("grpc.debug", 1);
  channel_args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  _chn = grpc::CreateCustomChannel(_server_addr + ":" + std::to_string(_server_port),
                                   grpc::InsecureChannelCredentials(), channel_args);
  _stub = ngapi::EngineClientService::NewStub(_chn);
}

void Engine::_restore_existing_tasks() {
  const Json in_states = {int(EngineTaskState::RUNNING), int(EngineTaskState::PAUSED), int(EngineTaskState::CREATING),
                          int(EngineTaskState::DELETING), int(EngineTaskState::READY)};
  auto found = _db_task_collection->find_many(Json{{"state", {{"$in", in_states}}}});
  if (!found) return;
  Json restore = Json::object();
  for (const Json& record : *found) {
    std::optional<core::EngineTaskProperties> props;
    try {
      props.emplace(record);
    } catch (const core::RecordError& e) {
      TLOG_ERROR("invalid task properties: " + core::redacted_json_text(record) + "; error: " + e.what());
      const Json id = record.is_object() && record.contains("id") ? record["id"] : Json();
      if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
        _db_task_collection->delete_one(Json{{"id", id}});
      } else {
        // A delete by an empty or null id would match the wrong records, or none.
        TLOG_ERROR("task record without a usable id is left in the store");
      }
      continue;
    }
    const std::string task_id = props->id();
    const int64_t stored = core::fields::integer(record["state"], int64_t(EngineTaskState::NONE));
    std::optional<EngineTaskState> becomes;
    switch (static_cast<EngineTaskState>(stored)) {
      case EngineTaskState::RUNNING:
      case EngineTaskState::PAUSED:
      case EngineTaskState::READY:
      case EngineTaskState::CREATING:
        TLOG_INFO("found task " + task_id + " in state " + std::to_string(stored) + ", put it to interrupted state.");
        becomes = EngineTaskState::INTERRUPTED;
        break;
      case EngineTaskState::DELETING:
        becomes = EngineTaskState::DELETED;
        break;
      default:
        TLOG_INFO("found task " + task_id + " in state " + std::to_string(stored) + ", remove it.");
        _db_task_collection->delete_one(Json{{"id", task_id}});
        break;
    }
    if (!becomes) continue;
    const int value = int(*becomes);
    _db_task_collection->update_one(Json{{"id", task_id}}, Json{{"$set", {{"state", value}}}});
    auto flat = core::flatten(Json{{"tasks", {{task_id, {{"state", value}}}}}});
    if (flat)
      for (auto& [k, v] : flat->items()) restore[k] = v;
  }
  std::lock_guard lock(_state_sync_mutex);
  _initial_task_state_sync_flat = std::move(restore);
}

Engine::~Engine() {
  if (!_started) return;
  // quit ends only the loop; then no change is recorded any more, and every task is aborted and
  // joined, so no task thread outlives the engine and the stored states read INTERRUPTED at the
  // next start.
  quit();
  _stop_tasks();
}

bool Engine::_on_daemon_thread() const { return _thread.joinable() && _thread.get_id() == std::this_thread::get_id(); }

void Engine::quit() { _end_thread(true); }

void Engine::shutdown() { _end_thread(false); }

void Engine::_end_thread(bool queue_marker) {
  if (!_started) return;
  if (_on_daemon_thread()) {
    TLOG_ERROR("quit or shutdown called on the engine thread; it cannot wait for itself");
    return;
  }
  {
    std::lock_guard lock(_quit_mutex);
    _quit = true;
  }
  if (queue_marker) _mq.push(OutgoingItem{std::nullopt, "quit"});
  _quit_cv.notify_all();
  if (_thread.joinable()) _thread.join();
}

void Engine::wait() {
  std::unique_lock lock(_quit_mutex);
  _quit_cv.wait(lock, [this] { return _quit.load(); });
}

bool Engine::_wait_quit_for(std::chrono::milliseconds pause) {
  std::unique_lock lock(_quit_mutex);
  return _quit_cv.wait_for(lock, pause, [this] { return _quit.load(); });
}

core::DatasetManager& Engine::get_dataset_manager(const EngineTask&) { return *_dataset_manager; }

core::EngineState Engine::engine_state() const {
  std::lock_guard lock(_state_sync_mutex);
  return _state;
}

Json Engine::restore_list() const {
  std::lock_guard lock(_state_sync_mutex);
  return _initial_task_state_sync_flat;
}

}  // namespace tolvo::engine
