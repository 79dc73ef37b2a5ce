// EngineManager::register_engine and unregister_engine: an engine's task schemas are loaded and
// verified (in the Python worker), it gets a fresh id, a credential and its folder with
// config.json, its document is stored, and then it joins the engine list and its schemas the
// task manager's schema table.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/engine_configuration.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/token.h"
#include "tolvo/core/util/uuid.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;

// The whole file as strict UTF-8 text with CR LF and lone CR turned into LF, as a text-mode
// read gives it; none when the file does not exist. Any other failure throws.
std::optional<std::string> read_schema_file(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw std::system_error(ec, "cannot read schema file " + path);
  if (!fs::is_regular_file(status)) throw std::runtime_error("schema file " + path + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read schema file " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read schema file " + path);
  const std::string raw = bytes.str();
  if (!valid_utf8(raw)) throw std::runtime_error("schema file " + path + " is not valid UTF-8 text");
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text.push_back(raw[i]);
      continue;
    }
    text.push_back('\n');
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return text;
}

void enter_schema(std::vector<std::pair<std::string, std::string>>& schemas, const std::string& id,
                  std::string text) {
  for (auto& entry : schemas) {
    if (entry.first == id) {
      entry.second = std::move(text);  // keeps its place
      return;
    }
  }
  schemas.emplace_back(id, std::move(text));
}

// config.json holds the engine's credential: only its owner may read it.
void write_private_file(const fs::path& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  // An earlier file keeps its mode through O_CREAT: set it again.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
}

EmDatabaseConfig store_config(const std::pair<std::string, std::string>& names) {
  return EmDatabaseConfig(Json{{"name", names.first}, {"collection", names.second}});
}

}  // namespace

void EngineManager::register_engine(std::optional<EngineClientPropertiesNew> engine,
                                    const std::vector<std::string>& schema_files) {
  TaskManager* tm = _tm.load();
  DatasetManager* dm = _dm.load();
  // Checked before any schema runs: the schemas run in the task manager's worker.
  if (tm == nullptr || dm == nullptr) {
    throw std::logic_error("the engine manager has no task manager and dataset manager yet");
  }

  // Steps 1.1 and 1.2.
  EngineClientProperties record = engine ? EngineClientProperties(*engine) : EngineClientPropertiesNew();
  std::vector<std::pair<std::string, std::string>> schemas = record.task_schemas();
  std::vector<std::string> non_text_ids;

  // Step 1.3: load and verify each file.
  for (const std::string& path : schema_files) {
    std::optional<std::string> text = read_schema_file(path);
    if (!text) {
      TLOG_ERROR("cannot open schema file " + path);
      continue;
    }
    SchemaMembers members = tm->schema_runner().load_schema(*text);
    if (members.outcome == SchemaOutcome::SYNTAX_ERROR) {
      TLOG_ERROR("Failed to load task schema " + *text + ". error: " + members.error);
      continue;
    }
    if (members.outcome != SchemaOutcome::OK) throw TaskSchemaError(members.error);
    if (members.id) TLOG_INFO("verify task schema - ID: " + *members.id);
    if (members.name) TLOG_INFO("verify task schema - Name: " + *members.name);
    if (members.description) TLOG_INFO("verify task schema - Description: \n" + *members.description);
    // An answer without a member that names no failure either is refused as one that lacks it.
    std::optional<std::string> missing = members.missing;
    if (!missing && !members.id) missing = "the task schema's id could not be read";
    if (!missing && !members.name) missing = "the task schema's name could not be read";
    if (!missing && !members.description) missing = "the task schema's description could not be read";
    if (missing) {
      TLOG_ERROR("Failed to verify task schema error: " + *missing + " \n " + *text);
      continue;
    }
    TLOG_INFO("load task schema " + *members.id + ": " + *members.name);
    if (!members.id_is_text) non_text_ids.push_back(*members.id);
    enter_schema(schemas, *members.id, std::move(*text));
  }

  // Step 1.4.
  if (schemas.empty()) {
    TLOG_ERROR("No task schema is loaded for engine " + record.id() + ".");
    return;
  }

  // Steps 1.5 to 1.8: the id, the registration record with a fresh credential, the access token.
  const std::string id = uuid4_hex();
  record.set("id", id);
  std::optional<std::string> credential = random_hex(32);
  if (!credential) throw std::runtime_error("no random bytes for the engine's credential");
  EngineRegistrationInfo registration(Json{{"server_addr", "localhost"},
                                           {"server_port", _port.load()},
                                           {"credential", *credential},
                                           {"assigned_id", id}});
  const DatasetDatabaseNames names = dm->database_names();
  EngineAccess access(Json{{"task_db", store_config(tm->database_name()).to_json()},
                           {"dataset_db", store_config(names.datasets).to_json()},
                           {"item_db", store_config(names.items).to_json()},
                           {"dm_work_dir", names.work_dir}});
  TokenResult token = seal_access(access, id);
  if (!token) throw std::runtime_error("cannot seal the engine's access record: " + token.error);

  // Steps 1.9 to 1.11: the folder and config.json.
  const fs::path folder = fs::absolute(fs::path(_work_dir) / id);
  if (!fs::is_directory(folder)) fs::create_directories(folder);
  if (!non_text_ids.empty()) {
    throw std::invalid_argument("task schema id " + non_text_ids.front() + " is not text");
  }
  Json schema_ids = Json::array();
  for (const auto& entry : schemas) schema_ids.push_back(entry.first);
  EngineConfiguration config(Json{{"registration", registration.to_json(true)},
                                  {"work_dir", folder.string()},
                                  {"access", *token.value},
                                  {"task_schemas", schema_ids}});
  write_private_file(folder / "config.json", engine_configuration_text(config));

  // Steps 1.13 to 1.15, the document first: an engine whose document the store refuses would
  // be unknown after the next start, so it is not registered at all. The document keeps only the
  // digest of the credential, and the schema texts in base64.
  std::vector<std::pair<std::string, std::string>> stored_schemas;
  for (const auto& [sid, text] : schemas) stored_schemas.emplace_back(sid, base64_encode(text));
  record.set_task_schemas(stored_schemas);
  record.set_credential_sha256(sha256_hex(*credential));
  {
    std::unique_lock lock = _lock_engines();
    bool stored = false;
    std::string why;
    try {
      stored = _db_collection->insert_one(record.to_json(true));
    } catch (const std::exception& e) {
      why = std::string(": ") + e.what();
    }
    if (!stored) {
      lock.unlock();
      std::error_code ec;
      fs::remove_all(folder, ec);
      throw std::runtime_error("the engine document could not be stored" + why);
    }
    _append_engine_locked(std::make_shared<EngineClient>(record, this));
  }
  TLOG_INFO("engine " + id + " is registered.");
  for (auto& [sid, text] : schemas) tm->_set_task_schema(sid, std::move(text));
}

void EngineManager::unregister_engine(const std::string& engine_id) {
  std::shared_ptr<EngineClient> client = _get_engine(engine_id);
  if (!client) {
    TLOG_WARNING("engine " + engine_id + " is not registered. (unregister)");
    return;
  }
  std::lock_guard lock(_lock);
  _remove_engine_locked(client->id());
  _db_collection->delete_one(Json{{"id", client->id()}});
}

}  // namespace tolvo::core
