/*
 * Builds one service step by step in the constructor, each step resting on the one before: work
 * folder, database stores, sub-folders, then managers. start and quit are guarded by flags that
 * are never reset, so one object serves a single run. Console lines are routed to a manager by
 * their first word, and an account's two views are made and dropped as a pair under one mutex.
 */
#include "tolvo/core/service/service_manager.h"

#include <filesystem>
#include <iostream>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/core/util/resolved_path.h"

namespace fs = std::filesystem;

namespace tolvo::core {

namespace {

// The configured work folder as an absolute path, so the start line, the folders and the session
// settings name it the same from any current folder. Resolved through the file system: lexically,
// "link/.." would name the folder holding the link rather than the parent of its target.
std::string absolute_work_dir(const ServiceConfig& config) {
  const std::optional<std::string> work_dir = config.work_dir();
  // Left out and empty are refused alike, before any folder or database is touched.
  if (!work_dir || work_dir->empty()) throw std::invalid_argument("work_dir is required");
  std::error_code error;
  std::string resolved = resolved_path(*work_dir, error);
  if (error) throw fs::filesystem_error("Cannot resolve the work folder", *work_dir, error);
  return resolved;
}

std::string joined(const std::string& folder, const char* name) { return (fs::path(folder) / name).string(); }

}  // namespace

// Traced on "  em  list all ": the word spans positions 2 to 4, the rest starts at 6, giving "em"
// and "list all ". A lone "em  " reaches the end after the word and gives none.
std::optional<std::pair<std::string, std::string>> split_console_line(const std::string& cmd) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < cmd.size() && is_space(cmd[i])) ++i;
  const size_t word_start = i;
  while (i < cmd.size() && !is_space(cmd[i])) ++i;
  if (i == word_start) return std::nullopt;
  std::string word = cmd.substr(word_start, i - word_start);
  while (i < cmd.size() && is_space(cmd[i])) ++i;
  if (i == cmd.size()) return std::nullopt;
  return std::make_pair(std::move(word), cmd.substr(i));
}

ServiceManager::ServiceManager(const ServiceConfig& config, ServiceSettings settings)
    : _config(config), _settings(std::move(settings)) {
  _home_path = absolute_work_dir(_config);
  _product = _config.product();
  TLOG_INFO("Starting service manager for product: " + _product + " at folder " + _home_path);

  // Must come before the change of current folder, which throws when the folder is missing.
  if (!fs::is_directory(_home_path)) fs::create_directories(_home_path);
  fs::current_path(_home_path);
  // Resolved against the current folder, so this relies on the line above having moved into the
  // work folder.
  _database_path = fs::absolute("tolvo_database.db").string();
  // Runs before the first store is opened on the same path.
  TolvoDatabaseSqlite::CleanupDatabase(_database_path);

  // Logged here and passed on: a constructor that throws leaves no object, and the destructor does
  // not run.
  try {
    _db_em = std::make_shared<TolvoDatabaseSqlite>(_database_path, "engines", std::string(), true);
    _db_tm = std::make_shared<TolvoDatabaseSqlite>(_database_path, "tasks", std::string(), true);
    _db_ds_dataset = std::make_shared<TolvoDatabaseSqlite>(_database_path, "datasets", std::string(), true);
    _db_ds_data_item = std::make_shared<TolvoDatabaseSqlite>(_database_path, "data_items", std::string(), true);
    _db_pm = std::make_shared<TolvoDatabaseSqlite>(_database_path, "projects", std::string(), true);
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("Failed to create database: ") + e.what());
    throw;
  }

  _dm_folder = joined(_home_path, "datasets");
  _em_folder = joined(_home_path, "engines");
  _tm_folder = joined(_home_path, "tasks");
  _pm_folder = joined(_home_path, "projects");
  try {
    for (const std::string* folder : {&_dm_folder, &_em_folder, &_tm_folder, &_pm_folder})
      if (!fs::is_directory(*folder)) fs::create_directories(*folder);
  } catch (const fs::filesystem_error& e) {
    TLOG_ERROR(std::string("Failed to create work folders: ") + e.what());
    throw;
  }

  _dataset_manager = std::make_unique<DatasetManager>(
      DatasetManager::StorePair{_db_ds_dataset, _db_ds_data_item}, _dm_folder, false);
  // The task manager reads the schemas of the engines registered already: the engine manager
  // comes first.
  _engine_manager = std::make_unique<EngineManager>(_db_em, _em_folder, _settings.engine);
  // Keeps plain pointers to the other two managers. It is declared after them in the class, so it
  // is destroyed before them.
  _task_manager = std::make_unique<TaskManager>(_engine_manager.get(), _dataset_manager.get(), _db_tm, _tm_folder,
                                                _settings.schema_runner);
}

// An exception leaving a destructor would end the process, so a failed stop is only logged.
ServiceManager::~ServiceManager() {
  try {
    quit();
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("Service manager stop failed: ") + e.what());
  }
}

bool ServiceManager::start() {
  // Also refuses a start after quit, since `_started` stays true.
  if (_started) {
    TLOG_WARNING("Service manager is already started");
    return false;
  }
  _started = true;
  // A bind failure is logged by the engine manager; the rest still starts so that quit stops a
  // whole service.
  _engine_serving = _engine_manager->start(_task_manager.get(), _dataset_manager.get());
  _task_manager->start();
  // The first task creation would otherwise pay for the worker's start.
  if (auto why = _task_manager->schema_runner().warm_up()) TLOG_WARNING("The task schema runner is not ready: " + *why);
  _session_manager = std::make_unique<SessionManager>(*this);
  // False does not mean that nothing runs: the scheduler and session manager were started too, and
  // quit is still needed.
  return _engine_serving;
}

bool ServiceManager::wait_until_serving() {
  // Tested left to right: with the engine endpoint unbound or the session manager not yet made, it
  // returns false without waiting.
  return _engine_serving && _session_manager && _session_manager->wait_until_serving();
}

int ServiceManager::engine_port() const { return _engine_serving ? _engine_manager->port() : 0; }

int ServiceManager::client_port() const { return _session_manager ? _session_manager->port() : 0; }

void ServiceManager::quit() {
  // A quit before start does nothing and leaves `_stopped` false, so a later start can still be
  // stopped.
  if (_stopped || !_started) return;
  _stopped = true;
  // First, so that no endpoint worker waits in a schema run while its endpoint stops.
  _task_manager->schema_runner().stop();
  if (_session_manager) _session_manager->quit();
  _task_manager->quit();
  _engine_manager->quit();
}

void ServiceManager::register_engine(const EngineClientPropertiesNew& engine) {
  _engine_manager->register_engine(engine);
}

int64_t ServiceManager::get_engine_count() { return _engine_manager->engine_count(); }

void ServiceManager::cli(const std::string& cmd) {
  // A manager's name with nothing after it yields no parts, so it falls through to the invalid
  // command message.
  const auto parts = split_console_line(cmd);
  if (parts && parts->first == "dm") {
    _dataset_manager->cli(parts->second);
    return;
  }
  if (parts && parts->first == "em") {
    _engine_manager->cli(parts->second);
    return;
  }
  if (parts && parts->first == "tm") {
    _task_manager->cli(parts->second);
    return;
  }
  std::cout << "Invalid command:  " << cmd << "\n" << std::flush;
}

bool ServiceManager::create_account_views(const std::string& account_id) {
  // For account "a1" the filter is [{"owner": "a1"}], and the views are named a1_task and
  // a1_dataset.
  const Json pipeline = Json::array({Json{{"owner", account_id}}});
  std::lock_guard lock(_views_mutex);
  if (!_db_tm->create_view(account_id + "_task", pipeline)) return false;
  if (_db_ds_dataset->create_view(account_id + "_dataset", pipeline)) return true;
  // The dataset view failed, so the task view just made is dropped: the account gets both views or
  // false.
  _db_tm->drop_view(account_id + "_task");
  return false;
}

void ServiceManager::delete_account_views(const std::string& account_id) {
  std::lock_guard lock(_views_mutex);
  _db_tm->drop_view(account_id + "_task");
  _db_ds_dataset->drop_view(account_id + "_dataset");
}

}  // namespace tolvo::core
