#pragma once
// The top object of the service process: it owns the main database file in the work folder, its
// five stores, the work sub-folders and the managers built over them, starts the endpoints and
// the scheduler and stops them again in the reverse order.
#include <memory>
#include <mutex>
#include <string>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/service/accounts.h"
#include "tolvo/core/service/service_config.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {

class SessionManager;

class ServiceManager {
 public:
  using Store = std::shared_ptr<TolvoDatabaseSqlite>;

  // Builds the work folder (made absolute first), the database file and stores, the folders and
  // the managers, and makes the work folder the current folder. Throws when a step fails (also
  // for a configuration without work_dir, before anything is made). Starts no thread.
  explicit ServiceManager(const ServiceConfig& config, ServiceSettings settings = ServiceSettings{});
  // Quits what runs.
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Starts the engine endpoint, the scheduler and the client endpoint; false when the engine
  // endpoint could not be bound (the client endpoint reports through wait_until_serving).
  bool start();
  // True once both endpoints serve, false once one failed (logged).
  bool wait_until_serving();
  // Stops what start started, in the reverse order; works from any state and more than once.
  void quit();
  // One console line: "em ...", "tm ..." or "dm ..." go to a manager's console.
  void cli(const std::string& cmd);

  bool create_account_views(const std::string& account_id);
  void delete_account_views(const std::string& account_id);

  // Hands the record to the engine manager without schema files (registered only when the record
  // carries its schemas; the engine manager logs a refusal). Call after start.
  void register_engine(const EngineClientPropertiesNew& engine);
  // The number of registered engines.
  int64_t get_engine_count();

  DatasetManager& dataset_manager() { return *_dataset_manager; }
  EngineManager& engine_manager() { return *_engine_manager; }
  TaskManager& task_manager() { return *_task_manager; }
  AccountManager& account_manager() { return _account_manager; }
  const std::string& product() const { return _product; }
  const ServiceConfig& config() const { return _config; }
  const ServiceSettings& settings() const { return _settings; }

  // Read by the session store settings.
  const std::string& home_path() const { return _home_path; }
  const std::string& database_path() const { return _database_path; }
  const std::string& tm_folder() const { return _tm_folder; }
  const std::string& dm_folder() const { return _dm_folder; }
  const std::string& em_folder() const { return _em_folder; }
  const std::string& pm_folder() const { return _pm_folder; }
  const Store& db_em() const { return _db_em; }
  const Store& db_tm() const { return _db_tm; }
  const Store& db_ds_dataset() const { return _db_ds_dataset; }
  const Store& db_ds_data_item() const { return _db_ds_data_item; }
  const Store& db_pm() const { return _db_pm; }

  // The session manager once started, else null.
  SessionManager* session_manager() { return _session_manager.get(); }
  // The endpoints' bound ports once serving, else 0.
  int client_port() const;
  int engine_port() const;

 private:
  ServiceConfig _config;
  ServiceSettings _settings;
  std::string _home_path;
  std::string _product;
  std::string _database_path;
  Store _db_em;
  Store _db_tm;
  Store _db_ds_dataset;
  Store _db_ds_data_item;
  Store _db_pm;
  std::string _dm_folder;
  std::string _em_folder;
  std::string _tm_folder;
  std::string _pm_folder;
  std::unique_ptr<DatasetManager> _dataset_manager;
  std::unique_ptr<EngineManager> _engine_manager;
  std::unique_ptr<TaskManager> _task_manager;
  AccountManager _account_manager;
  std::unique_ptr<SessionManager> _session_manager;

  // Each view is replaced in one transaction; this keeps one login's clean-up of a half-made pair
  // from dropping a view that another login has just made.
  std::mutex _views_mutex;
  bool _started = false;
  bool _engine_serving = false;
  bool _stopped = false;
};

// Splits a console line into its first word and the rest after the white space that follows it
// (inner and trailing white space kept); none when the line has fewer than two parts.
std::optional<std::pair<std::string, std::string>> split_console_line(const std::string& cmd);

}  // namespace tolvo::core
