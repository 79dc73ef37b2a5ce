#include "tolvo/core/store/change_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/filter_translation.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {
namespace {

constexpr const char* kFunc = "_monitor";

// A callback that keeps failing would be handed the same pending records, and every later
// change, at each cycle for ever: after this many failed deliveries in a row they are dropped.
constexpr int kMaxFailedDeliveries = 3;

// One row of the change table, read by column name.
struct ChangeRow {
  int64_t id = 0;
  Json collection;  // text, or null when the column holds something else
  std::string action;
  bool value_is_text = false;
  std::string value;
};

// A record of the pending list, still open to folding.
struct PendingChange {
  std::string collection;
  std::string id;
  std::string action;
  Json value;
};

// Value of a change row for log lines: the parsed value without credentials, or the text when
// it is no JSON (withheld when it mentions credentials, which cannot be cut out reliably).
Json loggable_value_text(const std::string& text) {
  if (std::optional<Json> parsed = parse_json(text)) return Json(log_text_without_credentials(*parsed));
  if (text.find("credentials") != std::string::npos) return Json("<withheld: holds credentials>");
  return Json(text);
}

std::string row_text(const ChangeRow& row) {
  Json shown = Json::array({row.id, row.collection, row.action,
                            row.value_is_text ? loggable_value_text(row.value) : Json(nullptr)});
  return log_text_without_credentials(shown);
}

// Merges `source` into `target` member by member: mappings on both sides are merged, anything
// else replaces. So folding two changes of one document keeps what the earlier one set.
void merge_into(Json& target, const Json& source) {
  for (const auto& [key, value] : source.items()) {
    auto it = target.find(key);
    if (it != target.end() && it->is_object() && value.is_object()) {
      merge_into(*it, value);
    } else {
      target[key] = value;
    }
  }
}

DatabaseRowUpdate to_record(const PendingChange& change) {
  return DatabaseRowUpdate(Json{{"id", change.id},
                                {"action", change.action},
                                {"collection", change.collection},
                                {"value", change.value}});
}

// Reduces an update value to {"id", new or changed members}; nullopt when the row is rejected
// or dropped (logged).
std::optional<Json> reduce_update(Json value) {
  Json old_doc = value.contains("old") ? value["old"] : Json();
  Json new_doc = value.contains("new") ? value["new"] : Json();
  value.erase("old");
  value.erase("new");
  if (!json_truth(old_doc) || !json_truth(new_doc)) {
    TLOG_ERROR_AS(kFunc, "no old or new in " + log_text_without_credentials(value));
    return std::nullopt;
  }
  std::string error;
  auto flat_old = flatten(old_doc, &error);
  auto flat_new = flat_old ? flatten(new_doc, &error) : std::nullopt;
  if (!flat_new) {
    TLOG_ERROR_AS(kFunc, "Failed to flatten " + log_text_without_credentials(value) + ": " + error);
    return std::nullopt;
  }
  const Json diff = flat_difference(*flat_old, *flat_new);
  if (diff.empty()) {
    TLOG_WARNING_AS(kFunc, "somewhere write identical content twice. no diff in " +
                               log_text_without_credentials(*flat_old) + " : " +
                               log_text_without_credentials(*flat_new));
    return std::nullopt;
  }
  auto changed = unflatten(diff, &error);
  if (!changed) {
    TLOG_ERROR_AS(kFunc, "Failed to unflatten the changes of " +
                             log_text_without_credentials(value) + ": " + error);
    return std::nullopt;
  }
  for (auto& [key, member] : changed->items()) value[key] = std::move(member);
  return value;
}

// Checks, reduces and folds one row into `pending`. A rejected row is logged and leaves
// `pending` as it was.
void fold_row(const ChangeRow& row, std::vector<PendingChange>& pending) {
  if (!row.value_is_text || !row.collection.is_string()) {
    TLOG_ERROR_AS(kFunc, "wrong row format: " + row_text(row));
    TLOG_ERROR_AS(kFunc, row.value_is_text ? "the collection is not text" : "the value is not text");
    return;
  }
  // The reason never quotes the text the parser read last, which may be a secret.
  std::string parse_error;
  std::optional<Json> parsed = parse_json(row.value, &parse_error);
  if (!parsed) {
    TLOG_ERROR_AS(kFunc, "Failed to parse " + loggable_value_text(row.value).get<std::string>() +
                             " to json");
    TLOG_ERROR_AS(kFunc, parse_error);
    return;
  }
  Json value = std::move(*parsed);
  const bool known_action =
      row.action == "insert" || row.action == "update" || row.action == "delete";
  if (!known_action || !value.is_object() || !value.contains("id") || !json_truth(value["id"])) {
    TLOG_ERROR_AS(kFunc, "wrong action or id: " + row_text(row));
    return;
  }
  if (row.action == "update") {
    auto reduced = reduce_update(std::move(value));
    if (!reduced) return;
    value = std::move(*reduced);
  } else if (row.action == "delete") {
    value = Json{{"id", value["id"]}};
  }

  const std::string collection = row.collection.get<std::string>();
  // Validates the change as a record (an id that is no text fails here) before it is folded.
  PendingChange change{collection, "", row.action, value};
  const Json id = value.contains("id") ? value["id"] : Json("");
  try {
    change.id = DatabaseRowUpdate(Json{{"id", id},
                                       {"action", row.action},
                                       {"collection", collection},
                                       {"value", value}})
                    .id();
  } catch (const std::exception& e) {
    TLOG_ERROR_AS(kFunc, "wrong action or id: " + row_text(row));
    TLOG_ERROR_AS(kFunc, e.what());
    return;
  }
  if (row.action == "insert") {
    pending.push_back(std::move(change));
    return;
  }
  // The latest record of the id: after a delete and a new insert of one document, later
  // changes belong to the inserted one.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (it->id != change.id) continue;
    if (row.action == "update") {
      merge_into(it->value, change.value);
    } else {
      it->action = "delete";
      it->value = Json{{"id", change.value["id"]}};
    }
    return;
  }
  pending.push_back(std::move(change));
}

std::vector<ChangeRow> read_rows(SqliteConnection& conn, const std::string& sql) {
  SqliteStatement stmt = conn.prepare(sql);
  std::vector<ChangeRow> rows;
  int id_col = -1, collection_col = -1, action_col = -1, value_col = -1;
  for (int i = 0; i < stmt.column_count(); ++i) {
    const std::string name = stmt.column_name(i);
    if (name == "id") id_col = i;
    if (name == "collection") collection_col = i;
    if (name == "action") action_col = i;
    if (name == "value") value_col = i;
  }
  if (id_col < 0 || collection_col < 0 || action_col < 0 || value_col < 0) {
    throw std::runtime_error("the change table lacks one of the columns id, collection, action "
                             "and value");
  }
  while (stmt.step()) {
    ChangeRow row;
    row.id = stmt.column_int64(id_col);
    if (stmt.column_type(collection_col) == ColumnType::TEXT) {
      row.collection = stmt.column_text(collection_col);
    }
    row.action = stmt.column_text(action_col);
    row.value_is_text = stmt.column_type(value_col) == ColumnType::TEXT;
    row.value = stmt.column_text(value_col);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

TolvoDatabaseChangeMonitor::TolvoDatabaseChangeMonitor(const DatabaseConfig& temp_db,
                                                       Callback callback, double interval)
    : _tmp_db(temp_db.name()),
      _tmp_collection(temp_db.collection()),
      _callback(std::move(callback)),
      _interval(interval) {
  _thread = std::thread(&TolvoDatabaseChangeMonitor::_monitor, this);
}

TolvoDatabaseChangeMonitor::~TolvoDatabaseChangeMonitor() {
  if (_thread.get_id() == std::this_thread::get_id()) {
    // Joining here would wait for this very thread.
    TLOG_FATAL("TolvoDatabaseChangeMonitor destroyed from inside its own callback");
    std::fputs("TolvoDatabaseChangeMonitor destroyed from inside its own callback\n", stderr);
    std::abort();
  }
  {
    std::lock_guard<std::mutex> lock(_pause_mutex);
    if (_quit.exchange(true)) return;
  }
  _pause.notify_all();
  if (_thread.joinable()) _thread.join();
}

void TolvoDatabaseChangeMonitor::_monitor() noexcept {
  try {
    // The name is written into the statements unquoted, as every table name of the store.
    if (!is_plain_identifier(_tmp_collection)) {
      TLOG_ERROR("Invalid change table name " + _tmp_collection + ": not a plain identifier");
      return;
    }
    SqliteConnection conn;
    try {
      conn = open_connection(_tmp_db);
    } catch (const std::exception& e) {
      TLOG_ERROR("Cannot open the change database " + _tmp_db + ": " + e.what());
      return;
    }
    std::vector<PendingChange> pending;
    int failed_deliveries = 0;  // callbacks that threw, in a row
    const std::string select = "SELECT * FROM " + _tmp_collection + " ORDER BY id ASC";
    const std::string remove = "DELETE FROM " + _tmp_collection + " WHERE id <= ?";
    // Clock ticks hold about 292 years: a longer (or infinite) interval is taken as a day, the
    // stop cuts it short anyway; not-a-number and negative intervals give no pause.
    constexpr double kLongestPause = 86400.0;
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(_interval > 0 ? std::min(_interval, kLongestPause) : 0.0));
    while (!_quit.load()) {
      std::string current = select;
      try {
        std::vector<ChangeRow> rows = read_rows(conn, select);
        if (!rows.empty()) {
          // Exactly the rows read go: rows added after the read have larger ids and stay for
          // the next cycle. The removal is committed before any row is processed.
          current = remove;
          SqliteStatement del = conn.prepare(remove);
          del.bind(1, rows.back().id);
          // In a transaction, so that a schema changed meanwhile by another session does not
          // make the delete give up the write lock it waited for.
          conn.begin();
          del.run();
          conn.commit();
          TLOG_DEBUG("get " + std::to_string(rows.size()) + " updates");
          for (const ChangeRow& row : rows) {
            // A bad row is logged and skipped; the rows after it are processed as usual.
            try {
              fold_row(row, pending);
            } catch (const std::exception& e) {
              TLOG_ERROR("wrong row format: " + row_text(row));
              TLOG_ERROR(e.what());
            }
          }
          std::vector<DatabaseRowUpdate> updates;
          updates.reserve(pending.size());
          for (const PendingChange& change : pending) updates.push_back(to_record(change));
          bool delivered = false;
          try {
            _callback(std::move(updates));
            delivered = true;
          } catch (const std::exception& e) {
            TLOG_ERROR(e.what());
          } catch (...) {
            TLOG_ERROR("unknown error in the change monitor");
          }
          if (delivered) {
            pending.clear();
            failed_deliveries = 0;
          } else if (++failed_deliveries >= kMaxFailedDeliveries) {
            Json ids = Json::array();
            for (const PendingChange& change : pending) ids.push_back(change.id);
            TLOG_ERROR("dropped " + std::to_string(pending.size()) + " pending changes after " +
                       std::to_string(failed_deliveries) + " failed deliveries in a row: " +
                       write_json(ids));
            pending.clear();
            failed_deliveries = 0;
          }
        }
      } catch (const SqliteError& e) {
        TLOG_ERROR("'" + current + "'");
        TLOG_ERROR(e.printed());
      } catch (const std::exception& e) {
        TLOG_ERROR(e.what());
      } catch (...) {
        TLOG_ERROR("unknown error in the change monitor");
      }
      conn.rollback();  // a failed delete leaves its transaction open
      std::unique_lock<std::mutex> lock(_pause_mutex);
      _pause.wait_for(lock, pause, [this] { return _quit.load(); });
    }
  } catch (...) {
    // Nothing may leave the thread body; the logger itself does not throw.
  }
}

}  // namespace tolvo::core
