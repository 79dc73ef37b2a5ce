#pragma once
// Test helpers of the engine: a service layout in a temporary folder (the shared database file
// with its three collections, the dataset folder, and engines/<id>/config.json sealed with
// seal_access), and the process logger without a file, so that tests can capture log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tolvo/core/model/engine_configuration.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/temp_dir_test_support.h"
#include "tolvo/engine/engine.h"
#include "tolvo/engine/engine_task.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::engine::test_support {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* kEngineId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kSchemaId = "tolvo_test_schema";
inline constexpr const char* kCredential = "engine-credential-7f3a";

// Creates the process logger once, without a file, before any engine does; engines then use it
// unchanged and tests may add capturing handlers. Tests of the log file run in a child process.
inline void ensure_process_logger() { core::create_logger("tolvo_engine", "", false, core::DEBUG); }

// Captures the process logger's lines as (level name, message) for the life of the object and
// then removes only its own handler.
class LevelCapture {
 public:
  LevelCapture() : _handler(std::make_shared<core::testing::CaptureHandler>()) {
    _handler->set_format("%(levelname)s|%(message)s");
    _handler->set_level(core::DEBUG);
    core::logger().add_handler(_handler);
  }
  ~LevelCapture() { core::logger().remove_handler(_handler); }
  LevelCapture(const LevelCapture&) = delete;
  LevelCapture& operator=(const LevelCapture&) = delete;

  // "LEVEL|message" lines.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& l : _handler->lines()) out.push_back(l.func + "|" + l.message);
    return out;
  }
  std::vector<std::string> at(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& l : _handler->lines())
      if (l.func == level) out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& part) {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() { _handler->clear(); }

 private:
  std::shared_ptr<core::testing::CaptureHandler> _handler;
};

struct ServiceLayout {
  core::test_support::TempDir dir;
  std::string service_dir = dir.path.string();
  std::string db_path = service_dir + "/tolvo_database.db";
  std::string datasets_dir = service_dir + "/datasets";
  std::string engine_dir = service_dir + "/engines/" + kEngineId;
  std::string config_path = engine_dir + "/config.json";
  std::shared_ptr<core::TolvoDatabaseSqlite> tasks, datasets, items;

  // `collections` false leaves the shared database file out.
  explicit ServiceLayout(bool collections = true) {
    fs::create_directories(engine_dir);
    fs::create_directories(datasets_dir);
    if (collections) {
      tasks = std::make_shared<core::TolvoDatabaseSqlite>(db_path, "tasks", std::string(), true);
      datasets = std::make_shared<core::TolvoDatabaseSqlite>(db_path, "datasets", std::string(), true);
      items = std::make_shared<core::TolvoDatabaseSqlite>(db_path, "data_items", std::string(), true);
    }
  }

  Json access_json() const {
    return Json{{"task_db", {{"name", db_path}, {"collection", "tasks"}}},
                {"dataset_db", {{"name", db_path}, {"collection", "datasets"}}},
                {"item_db", {{"name", db_path}, {"collection", "data_items"}}},
                {"dm_work_dir", datasets_dir}};
  }

  static std::string seal(const Json& access, const std::string& id = kEngineId) {
    return *core::seal_access(core::EngineAccess(access), id).value;
  }

  // The configuration as the service writes it; `port` is where the engine logs in (1: nothing
  // listens there).
  Json config_json(int port = 1, const std::string& addr = "127.0.0.1") const {
    return Json{{"registration",
                 {{"server_addr", addr}, {"server_port", port}, {"credential", kCredential}, {"assigned_id", kEngineId}}},
                {"work_dir", engine_dir},
                {"access", seal(access_json())},
                {"task_schemas", {kSchemaId}}};
  }

  void write_config(const Json& config) const { write_text(core::EngineConfiguration(config).to_json(true).dump(4)); }
  void write_text(const std::string& text) const {
    std::ofstream out(config_path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::shared_ptr<core::TolvoDatabaseSqlite> engine_store(const std::string& folder = "") const {
    return std::make_shared<core::TolvoDatabaseSqlite>((folder.empty() ? engine_dir : folder) + "/engine_data.db",
                                                       "tasks", std::string(), true);
  }
};

// Changes the current folder for the life of the object.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& folder) : _before(fs::current_path()) { fs::current_path(folder); }
  ~CurrentFolder() {
    std::error_code ec;
    fs::current_path(_before, ec);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path _before;
};

// One schema entry with the given id and factory.
inline std::vector<TaskSchemaEntry> schemas_of(TaskFactory factory = {}, const std::string& id = kSchemaId) {
  return {TaskSchemaEntry{id, std::move(factory)}};
}

// ---- a scripted task

struct DummyScript {
  std::function<void(class DummyTask&)> work = {};  // the body of run(); none: no work
  std::optional<std::pair<int64_t, std::string>> abort_answer = {};  // none: the base's refusal
  bool abort_sets_aborted = false;  // the task reports ABORTED itself, from abort()
  bool abort_throws = false;
  std::optional<Json> dataset_answer = {};  // a DatasetResponse mapping; none: the base's refusal
  bool dataset_throws = false;
  std::optional<EngineException> refuse = {};  // the constructor refuses with this
  bool constructor_throws = false;        // the constructor fails with another error
};

class DummyTask : public EngineTask {
 public:
  DummyTask(const core::EngineTaskProperties& properties, Engine& engine, DummyScript script)
      : EngineTask(properties, engine), _script(std::move(script)) {
    if (_script.refuse) throw *_script.refuse;
    if (_script.constructor_throws) throw std::runtime_error("dummy construction failed");
  }
  core::EngineTaskProperties properties() override { return properties_base(); }
  std::pair<int64_t, std::string> abort() override {
    if (_script.abort_throws) throw std::runtime_error("abort exploded");
    {
      std::lock_guard lock(_mutex);
      _abort_requested = true;
    }
    _cv.notify_all();
    if (_script.abort_sets_aborted) set_state(core::EngineTaskState::ABORTED);
    if (!_script.abort_answer) return EngineTask::abort();
    return *_script.abort_answer;
  }
  core::DatasetResponse request_dataset(const core::DatasetRequest& request) override {
    if (_script.dataset_throws) throw std::runtime_error("dataset answer exploded");
    if (!_script.dataset_answer) return EngineTask::request_dataset(request);
    return core::DatasetResponse(*_script.dataset_answer);
  }
  // For work scripts: true when abort came within `timeout`.
  bool wait_for_abort(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [this] { return _abort_requested; });
  }

 protected:
  void run() override {
    if (_script.work) _script.work(*this);
  }

 private:
  DummyScript _script;
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _abort_requested = false;
};

// Builds DummyTasks with one script and keeps every task it built.
struct DummyFactory {
  DummyScript script;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::shared_ptr<DummyTask>>> built =
      std::make_shared<std::vector<std::shared_ptr<DummyTask>>>();

  TaskFactory factory() const {
    return [script = script, mutex = mutex, built = built](const core::EngineTaskProperties& p, Engine& e) {
      auto task = std::make_shared<DummyTask>(p, e, script);
      std::lock_guard lock(*mutex);
      built->push_back(task);
      return task;
    };
  }
  std::shared_ptr<DummyTask> last() const {
    std::lock_guard lock(*mutex);
    return built->empty() ? nullptr : built->back();
  }
};

// ---- messages of the engine manager

inline Json task_json(const std::string& id, const std::string& schema = kSchemaId) {
  return Json{{"id", id}, {"schema_id", schema}, {"name", "task " + id}, {"owner", "acc1"},
              {"viewers", {"v1"}}, {"editors", {"e1"}}, {"state", 2}, {"para", {{"steps", 3}}}};
}

inline ngapi::ServerRequestResponse request_message(core::EngineRequestType type, const Json& body,
                                                    std::optional<bool> require_response = std::nullopt) {
  ngapi::ServerRequestResponse m;
  auto* r = m.mutable_request();
  r->set_request_type(int(type));
  if (require_response) r->set_require_response(*require_response);
  wire::json_to_struct(body, r->mutable_request_body());
  return m;
}

inline ngapi::ServerRequestResponse assign_message(const Json& task) {
  return request_message(core::EngineRequestType::TASK_ASSIGN, task, false);
}

inline ngapi::ServerRequestResponse command_message(const std::string& tid, core::TaskCommand command) {
  return request_message(core::EngineRequestType::TASK_COMMAND, Json{{"task_id", tid}, {"command", int(command)}}, false);
}

inline ngapi::ServerRequestResponse dataset_message(const Json& body) {
  return request_message(core::EngineRequestType::DATASET_REQUEST, body, true);
}

inline EngineOptions without_daemon() {
  EngineOptions options;
  options.start_daemon = false;
  return options;
}

}  // namespace tolvo::engine::test_support
