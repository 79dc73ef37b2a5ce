#include "tolvo/core/service/session_settings.h"

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/failure_text.h"
#include "tolvo/core/store/kept_connection.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core {

namespace {

DatabaseConfig with_view(const DatabaseConfig& config, const std::string& view) {
  Json j = config.to_json();
  j["view"] = view;
  return DatabaseConfig(j);
}

// Opens the change table's file and creates the table; none after an operational failure
// (logged). Other failures throw.
// The creation runs inside a transaction that holds the write lock. A statement of its own would
// let the lock go on finding the schema changed by the writer before it, and queue again behind
// the next ones, which change it again; under the lock a changed schema is read again at once.
std::optional<DatabaseConfig> create_change_table(const std::string& database_file, const std::string& table) {
  ConnectionLease lease(database_file);
  SqliteConnection& conn = *lease;
  const std::string sql = "CREATE TABLE " + table + kChangeTableColumns;
  try {
    conn.execute("BEGIN IMMEDIATE");
    conn.execute(sql);
    conn.commit();
    return DatabaseConfig(Json{{"name", database_file}, {"collection", table}});
  } catch (const SqliteError& e) {
    if (!e.is_operational()) throw;
    conn.rollback();
    TLOG_ERROR(sql);
    TLOG_ERROR(e.printed());
    return std::nullopt;
  }
}

std::shared_ptr<TolvoDatabaseSqlite> open_store(const std::optional<DatabaseConfig>& config,
                                                const char* setting) {
  if (!config) throw std::invalid_argument(std::string("The session settings have no ") + setting);
  return std::make_shared<TolvoDatabaseSqlite>(config->name(), config->collection(), config->view(), false);
}

}  // namespace

std::string session_change_table(const std::string& session_id) { return "tmp_update_" + session_id; }

std::string write_session_service_code(const std::string& session_id, const std::string& account_id,
                                       const SessionStoreSources& sources) {
  const TaskManagerConfig task_settings(
      Json{{"work_dir", sources.tm_folder}, {"database", with_view(sources.tasks, account_id + "_task").to_json()}});
  const DatasetManagerConfig dataset_settings(
      Json{{"work_dir", sources.dm_folder},
           {"database_ds", with_view(sources.datasets, account_id + "_dataset").to_json()},
           {"database_item", sources.data_items.to_json()}});

  const std::string database_file = sources.datasets.name();
  const std::optional<DatabaseConfig> monitor = create_change_table(database_file, session_change_table(session_id));
  if (!monitor) {
    TLOG_ERROR("Fail to create monitor database for session.");
    return "";
  }

  const SessionServiceConfig settings(Json{{"task_manager", task_settings.to_json()},
                                           {"dataset_manager", dataset_settings.to_json()},
                                           {"monitor_db", monitor->to_json()}});
  JsonTextOptions compact = JsonTextOptions::compact();
  compact.ensure_ascii = false;
  const std::string plaintext = write_json(settings.to_json(true), compact);
  // SAFETY: see the header; the key derives from the session id that the reply carries too.
  TokenResult sealed = make_token(derive_token_key(session_id), plaintext);
  if (!sealed) {
    TLOG_ERROR("Cannot seal the session settings: " + sealed.error);
    return "";
  }
  return *sealed.value;
}

namespace {

// The code in a log line: its length only. With the session id (logged just before) it opens to
// the session's store settings.
std::string shown_service_code(const std::string& service_code) {
  return "<" + std::to_string(service_code.size()) + " characters, not shown>";
}

}  // namespace

SessionServices session_get_service(const std::string& session_id, const std::string& service_code) {
  SessionServices services;
  TLOG_DEBUG("Get service for session: " + session_id);
  TokenResult opened = open_token(derive_token_key(session_id), service_code);
  if (!opened) throw TokenError(opened.error);

  // The parser refuses text that is not UTF-8, so decoding and parsing fail together.
  std::string parse_error;
  const std::optional<Json> plain = parse_json(*opened.value, &parse_error);
  if (!plain) {
    TLOG_ERROR("Invalid service code: " + shown_service_code(service_code));
    TLOG_ERROR("JSONDecodeError('" + parse_error + "')");
    return services;
  }
  std::optional<SessionServiceConfig> settings;
  try {
    settings.emplace(*plain);
  } catch (const RecordError& e) {
    TLOG_ERROR("Invalid service code: " + shown_service_code(service_code));
    TLOG_ERROR(failure_text(e));
    return services;
  }

  SessionServices built;
  if (auto task = settings->task_manager())
    built.task_manager = std::make_unique<client::TaskManager>(open_store(task->database(), "task store"),
                                                               task->work_dir());
  if (auto dataset = settings->dataset_manager()) {
    auto ds = open_store(dataset->database_ds(), "dataset store");
    auto items = open_store(dataset->database_item(), "data-item store");
    built.dataset_manager = std::make_unique<DatasetManager>(DatasetManager::StorePair{ds, items}, dataset->work_dir());
  }
  built.monitor_db = settings->monitor_db();
  built.has_monitor_db_entry = true;
  return built;
}

}  // namespace tolvo::core
