// Updates, views, clean-up and change triggers of the SQLite store.
//
// SQLite refuses every write to a collection while one of its change triggers names a missing
// view or change table (the trigger cannot even be prepared). So every operation here that drops
// or replaces such an object does it inside one BEGIN IMMEDIATE transaction: other connections
// never meet the gap, and a failure leaves the file as it was.
#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/filter_translation.h"
#include "tolvo/core/store/kept_connection.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/store/update_translation.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {
namespace {

// The statements of one guarded call; remembers the one under way for the failure line.
class Statements {
 public:
  explicit Statements(ConnectionLease& lease) : _lease(lease), _conn(*lease) {}
  void execute(const std::string& sql) {
    _current = sql;
    _conn.execute(sql);
  }
  // Data statements, kept compiled by the connection for the next call of the same shape.
  void run(const SqlText& sql) {
    _current = sql.text;
    SqliteStatement stmt = _lease.prepare(sql.text);
    bind_sql_params(stmt, sql.params);
    stmt.run();
  }
  SqliteConnection& conn() { return _conn; }
  ConnectionLease& lease() { return _lease; }
  const std::string& current() const { return _current; }

 private:
  ConnectionLease& _lease;
  SqliteConnection& _conn;
  std::string _current;
};

// A statement's text for its failure line: the filter's operands written in, as a filter's
// clause always shows them (the update's own values stay out). `bound_where` is the clause as
// the statement ends with it; `literal_where` gives the clause with the operands written in.
template <typename Literal>
std::string with_literal_where(const std::string& sql, const std::string& bound_where, Literal&& literal_where) {
  if (bound_where.empty() || !sql.ends_with(bound_where)) return sql;
  return sql.substr(0, sql.size() - bound_where.size()) + literal_where();
}

enum class ErrorForm { PRINTED, MESSAGE };

// Runs `body(statements)` in one transaction opened by `begin` and commits it; a body that
// returns false gives up (rolled back). An operational failure is logged as two lines, the
// `statement_line` of the statement under way and the error (printed form or SQLite's bare
// message), then rolled back, and reported as false. Other failures propagate.
//
// A schema changed by another connection in the middle (SQLITE_SCHEMA, as when sessions log in
// side by side) is no failure of the operation: the whole transaction runs again.
// A body that has done what it must not do twice (called a caller's function) sets
// `*once_done`; from then on a failure is reported, not retried.
template <typename Line, typename Body>
bool guarded_transaction(const char* func, ConnectionLease& lease, const char* begin,
                         ErrorForm form, Line&& statement_line, Body&& body, const bool* once_done = nullptr) {
  SqliteConnection& conn = *lease;
  for (int attempt = 1;; ++attempt) {
    Statements statements(lease);
    try {
      statements.execute(begin);
      if (!body(statements)) {
        conn.rollback();
        return false;
      }
      statements.execute("COMMIT");
      return true;
    } catch (const SqliteError& e) {
      if (!e.is_operational()) throw;
      conn.rollback();
      if (e.code() == SQLITE_SCHEMA && attempt < kSchemaChangeRetries && !(once_done && *once_done)) continue;
      TLOG_ERROR_AS(func, statement_line(statements.current()));
      TLOG_ERROR_AS(func, form == ErrorForm::PRINTED ? e.printed() : e.message());
      return false;
    }
  }
}

std::string as_is(const std::string& statement) { return statement; }

// Runs the statements of one update inside the caller's transaction; the number of rows changed.
int64_t run_update_plan(Statements& run, const UpdatePlan& plan) {
  if (!plan.pinned) {
    run.run(plan.updates.front());
    return run.conn().changes();
  }
  run.execute(plan.pin_create);
  run.run(SqlText{plan.pin_rows, plan.pin_rows_params});
  const int64_t changed = run.conn().changes();
  for (const SqlText& sql : plan.updates) run.run(sql);
  run.execute(plan.pin_drop);
  return changed;
}

// A name SQLite reads as one identifier whatever it holds: double quotes, inner ones doubled.
std::string quoted_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// True when `sql` holds `name` as a whole word, compared without case as SQL compares
// identifiers. Also matches inside literals and quoted names: for refusing a drop, a false alarm
// is harmless, a miss is not.
bool sql_names(const std::string& sql, const std::string& name) {
  if (name.empty() || sql.size() < name.size()) return false;
  for (size_t i = 0; i + name.size() <= sql.size(); ++i) {
    bool equal = true;
    for (size_t k = 0; k < name.size() && equal; ++k) {
      equal = std::tolower(static_cast<unsigned char>(sql[i + k])) ==
              std::tolower(static_cast<unsigned char>(name[k]));
    }
    if (!equal) continue;
    const bool start_ok = i == 0 || !is_identifier_char(sql[i - 1]);
    const size_t end = i + name.size();
    const bool end_ok = end == sql.size() || !is_identifier_char(sql[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

// Dotted member names whose "$." path SQLite reads in full: no empty component and none of
// the characters that open an array index, a quoted key or end the text.
bool is_member_path_name(const std::string& field) {
  if (field.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = field.find('.', start);
    const size_t end = dot == std::string::npos ? field.size() : dot;
    if (end == start) return false;
    for (size_t i = start; i < end; ++i) {
      const char c = field[i];
      if (c == '[' || c == ']' || c == '"' || c == '\0') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// The name of a trigger of the file whose text names `view_name`, or empty when none does.
std::string trigger_naming(SqliteConnection& conn, const std::string& view_name) {
  SqliteStatement stmt = conn.prepare("SELECT name, sql FROM sqlite_master WHERE type='trigger'");
  while (stmt.step()) {
    if (sql_names(stmt.column_text(1), view_name)) return stmt.column_text(0);
  }
  return "";
}

// The statement that created the view `view_name` as the schema table keeps it, or "".
std::string view_statement(SqliteConnection& conn, const std::string& view_name) {
  SqliteStatement stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE type='view' AND name=?");
  stmt.bind(1, view_name);
  return stmt.step() ? stmt.column_text(0) : "";
}

// `sql` as the schema table keeps a statement: without its closing semicolon and blanks.
std::string kept_statement_form(std::string sql) {
  while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) sql.pop_back();
  return sql;
}

std::string names_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// Deletes the schema rows of `names`, all triggers, in one statement inside the caller's write
// transaction. Each DROP TRIGGER scans the whole schema table, which has no index on the name:
// thousands of sessions' triggers took minutes to drop one by one. A trigger owns no pages, so
// its row is all there is of it. False, with nothing changed, where the library refuses to write
// the schema table (a defensive build); the caller then drops them one by one.
bool delete_trigger_rows(SqliteConnection& conn, const std::vector<std::string>& names) {
  int64_t version = 0;
  {
    SqliteStatement stmt = conn.prepare("PRAGMA schema_version");
    if (!stmt.step()) return false;
    version = stmt.column_int64(0);
  }
  Json list = Json::array();
  for (const std::string& name : names) list.push_back(name);
  try {
    conn.execute("PRAGMA writable_schema=ON");
    SqliteStatement del = conn.prepare(
        "DELETE FROM sqlite_master WHERE type='trigger' AND name IN (SELECT value FROM json_each(?))");
    del.bind(1, write_json(list));
    del.run();
    conn.execute("PRAGMA writable_schema=OFF");
  } catch (const SqliteError&) {
    conn.execute("PRAGMA writable_schema=OFF");
    return false;
  }
  // A new schema version makes every connection, this one included, read the schema again.
  conn.execute("PRAGMA schema_version=" + std::to_string(version + 1));
  return true;
}

// Compacts the file when more than half of its pages are free, as after dropping the change
// tables of many sessions. Another process reading the file makes it wait out the busy wait and
// give up: the file stays as it is, which is only a matter of size.
void compact_if_mostly_free(SqliteConnection& conn) {
  auto pragma = [&](const char* sql) {
    SqliteStatement stmt = conn.prepare(sql);
    return stmt.step() ? stmt.column_int64(0) : 0;
  };
  const int64_t free_pages = pragma("PRAGMA freelist_count");
  if (free_pages * 2 <= pragma("PRAGMA page_count")) return;
  try {
    conn.execute("VACUUM");
  } catch (const SqliteError& e) {
    if (!e.is_operational()) throw;
    TLOG_WARNING_AS("CleanupDatabase", "The database was not compacted: " + e.printed());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Updates

int64_t TolvoDatabaseSqlite::update_one(const Json& filter, const Json& update) {
  return _update(filter, update, 1);
}

int64_t TolvoDatabaseSqlite::update_many(const Json& filter, const Json& update) {
  return _update(filter, update, 0);
}

std::optional<Json> TolvoDatabaseSqlite::_update_to_json_ops(const Json& update) const {
  auto ops = translate_update(update, ValueBinding::LITERAL);
  if (!ops) return std::nullopt;
  auto texts = [&](const std::vector<UpdatePair>& pairs) {
    Json list = Json::array();
    for (const UpdatePair& pair : pairs) list.push_back(pair_text(pair, _column));
    return list;
  };
  return Json{{"set", texts(ops->set)},
              {"insert", texts(ops->insert)},
              {"remove", texts(ops->remove)},
              {"separated", Json::array()}};
}

int64_t TolvoDatabaseSqlite::_update(const Json& filter, const Json& update, int64_t limit) {
  const std::optional<SqlText> where = bound_filter_to_where(_column, filter, limit);
  if (!where) return -1;
  std::optional<UpdateOps> ops = translate_update(update, ValueBinding::BOUND);
  if (!ops || ops->empty()) {
    // Also an update with nothing to do ({}, {"$set": {}}, an empty $each): it is refused
    // rather than reported as done.
    TLOG_ERROR("Invalid update operation: " + log_text_without_credentials(update));
    return -1;
  }
  const UpdatePlan plan = compose_update(_collection, _column, *where, std::move(*ops));

  ConnectionLease lease(_db_name);
  int64_t changed = 0;
  auto statement_line = [&](const std::string& sql) {
    return "SQLite3 error: " + with_literal_where(sql, where->text, [&] { return _filter_to_where(filter, limit).value_or(""); });
  };
  // Several statements pin the matching rows and their stored text first, so every statement
  // changes the rows that matched at the start and arithmetic reads the value as stored before
  // the update.
  const bool ok = guarded_transaction(
      "_update", lease, plan.pinned ? "BEGIN IMMEDIATE" : "BEGIN", ErrorForm::PRINTED,
      statement_line, [&](Statements& run) {
        changed = run_update_plan(run, plan);
        return true;
      });
  return ok ? changed : -1;
}

int64_t TolvoDatabaseSqlite::modify_one(const Json& filter, const Modification& modify) {
  const std::optional<SqlText> where = bound_filter_to_where(_column, filter, 1);
  if (!where) return -1;
  const std::string select = "SELECT " + _projection_to_json_extract(nullptr) + " FROM " + _target + " " + where->text;

  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  int64_t changed = 0;
  bool refused = false;
  bool modified = false;  // the caller's function ran: callers keep what it saw
  auto statement_line = [&](const std::string& sql) {
    return "SQLite3 error: " + with_literal_where(sql, where->text, [&] { return _filter_to_where(filter, 1).value_or(""); });
  };
  bool ok = false;
  try {
    // BEGIN IMMEDIATE takes the write lock before the read: a second writer of the same document
    // waits until this one has committed, and then reads what it wrote.
    ok = guarded_transaction(
        "modify_one", lease, "BEGIN IMMEDIATE", ErrorForm::PRINTED, statement_line, [&](Statements& run) {
          std::optional<Json> document;
          {
            SqliteStatement stmt = lease.prepare(select);
            bind_sql_params(stmt, where->params);
            if (stmt.step()) {
              const std::string_view text = stmt.column_text_view(0);
              std::optional<Json> parsed = parse_json(text);
              if (!parsed) {
                TLOG_ERROR("modify_one: the stored document is no JSON");
                refused = true;
                return false;
              }
              document = std::move(*parsed);
            }
          }
          if (!document) return true;
          modified = true;
          std::optional<Json> set = modify(*document);
          if (!set) return true;
          std::optional<UpdateOps> ops = translate_update(Json{{"$set", *set}}, ValueBinding::BOUND);
          if (!ops || ops->empty()) {
            TLOG_ERROR("Invalid update operation: " + log_text_without_credentials(Json{{"$set", *set}}));
            refused = true;
            return false;
          }
          changed = run_update_plan(run, compose_update(_collection, _column, *where, std::move(*ops)));
          return true;
        },
        &modified);
  } catch (...) {
    conn.rollback();
    throw;
  }
  return ok && !refused ? changed : -1;
}

// ---------------------------------------------------------------------------------------------
// Views

bool TolvoDatabaseSqlite::create_view(const std::string& view_name, const Json& pipeline) {
  if (view_name.empty()) return false;
  if (!is_plain_identifier(view_name)) {
    TLOG_ERROR("Invalid view name " + view_name + ": not a plain identifier");
    return false;
  }
  if (!pipeline.is_array()) return false;

  std::vector<std::string> conditions;
  for (const Json& stage : pipeline) {
    const Json* filter = &stage;
    if (stage.is_object()) {
      auto project = stage.find("$project");
      if (project != stage.end() && json_truth(*project)) break;
      auto match = stage.find("$match");
      if (match != stage.end() && json_truth(*match)) filter = &*match;
    }
    const std::optional<std::string> where = _filter_to_where(*filter, 0);
    if (!where) return false;
    conditions.push_back(*where);
  }
  if (conditions.empty()) return false;

  std::string condition;
  if (conditions.size() == 1) {
    condition = conditions.front();
  } else {
    // A filter that gives no condition restricts nothing: it adds no term to the join.
    std::string joined;
    for (const std::string& text : conditions) {
      std::string_view c = text;
      if (c.starts_with("WHERE ")) c.remove_prefix(6);
      while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
      while (!c.empty() && c.back() == ' ') c.remove_suffix(1);
      if (c.empty()) continue;
      if (!joined.empty()) joined += " AND ";
      joined += "(" + std::string(c) + ")";
    }
    if (!joined.empty()) condition = "WHERE " + joined;
  }

  std::string select = "*";
  const Json& last = pipeline.back();
  if (last.is_object()) {
    auto project = last.find("$project");
    if (project != last.end() && json_truth(*project)) {
      select = _projection_to_json_extract(*project);
    }
  }

  const std::string drop = "DROP VIEW IF EXISTS " + view_name + ";";
  const std::string create = "CREATE VIEW " + view_name + " AS SELECT " + select + " FROM " +
                             _collection + " " + condition + ";";
  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  // One transaction: other connections never meet the view missing (writes that fire a trigger
  // naming it would fail), and a failed creation keeps the old view.
  return guarded_transaction(
      "create_view", lease, "BEGIN IMMEDIATE", ErrorForm::MESSAGE,
      [&](const std::string&) { return create; },
      [&](Statements& run) {
        // A view with a projection has no id column, and a trigger that tests visibility
        // through the view would then stop every write to the collection.
        if (select != "*") {
          const std::string trigger = trigger_naming(conn, view_name);
          if (!trigger.empty()) {
            TLOG_ERROR_AS("create_view", "Cannot replace view " + view_name + " by a projection: the trigger " +
                                             trigger + " uses it");
            return false;
          }
        }
        // The same view again, as every login of an account asks for: rebuilt, it would be the
        // same view at the cost of a write to disk.
        if (view_statement(conn, view_name) == kept_statement_form(create)) return true;
        run.execute(drop);
        run.execute(create);
        return true;
      });
}

bool TolvoDatabaseSqlite::drop_view(const std::string& view_name) {
  if (!is_plain_identifier(view_name)) {
    TLOG_ERROR("Invalid view name " + view_name + ": not a plain identifier");
    return false;
  }
  const std::string drop = "DROP VIEW " + view_name + ";";
  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  // The trigger check and the drop share one write transaction, so no trigger naming the view
  // can appear in between.
  return guarded_transaction(
      "drop_view", lease, "BEGIN IMMEDIATE", ErrorForm::MESSAGE,
      [&](const std::string&) { return drop; },
      [&](Statements& run) {
        const std::string trigger = trigger_naming(conn, view_name);
        if (!trigger.empty()) {
          TLOG_ERROR_AS("drop_view", "Cannot drop view " + view_name + ": the trigger " + trigger +
                                         " uses it");
          return false;
        }
        run.execute(drop);
        return true;
      });
}

void TolvoDatabaseSqlite::CleanupDatabase(const std::string& bd_name) {
  std::error_code ec;
  if (!std::filesystem::exists(bd_name, ec)) return;
  // A connection of its own, not the thread's kept one: the schema is edited by hand below, and
  // this connection ends with the call.
  SqliteConnection conn = open_connection(bd_name);
  // Errors reach the caller; closing the connection discards the unfinished transaction.
  conn.execute("BEGIN IMMEDIATE");
  auto tmp_names = [&](const char* list_sql) {
    std::vector<std::string> names;
    SqliteStatement stmt = conn.prepare(list_sql);
    while (stmt.step()) {
      std::string name = stmt.column_text(0);
      if (name.starts_with("tmp_")) names.push_back(std::move(name));  // exact case
    }
    return names;
  };
  // Triggers first: a trigger whose change table is gone makes every write to its collection
  // fail. A change trigger's name begins with its change table's name, so every trigger that
  // writes into a table dropped here is dropped with it.
  const std::vector<std::string> triggers = tmp_names("SELECT name FROM sqlite_master WHERE type='trigger';");
  if (!triggers.empty() && !delete_trigger_rows(conn, triggers)) {
    for (const std::string& name : triggers) conn.execute("DROP TRIGGER " + quoted_identifier(name) + ";");
  }
  for (const std::string& name : tmp_names("SELECT name FROM sqlite_master WHERE type='table';")) {
    conn.execute("DROP TABLE " + quoted_identifier(name) + ";");
  }
  conn.commit();
  compact_if_mostly_free(conn);
}

// ---------------------------------------------------------------------------------------------
// Change triggers

bool TolvoDatabaseSqlite::add_monitor_trigger(const std::string& monitor_db_collection_name,
                                              const std::vector<std::string>& ignore_fields) {
  const std::string& table = monitor_db_collection_name;
  if (!is_plain_identifier(table)) {
    TLOG_ERROR("Invalid monitor collection name " + table + ": not a plain identifier");
    return false;
  }
  const std::string trigger_base_name = table + _collection;

  std::string paths;
  for (const std::string& field : ignore_fields) {
    // SQLite reports a malformed path only once a document holds the member it names, and
    // inside a trigger that failure would stop the write: such names are refused up front.
    if (!is_member_path_name(field)) {
      TLOG_ERROR("Unsupported ignored field name: " + field);
      return false;
    }
    paths += ", " + sql_text_literal("$." + field);
  }
  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  // The column names of a table or view, in order; nullopt after a logged database error.
  auto column_names = [&](const std::string& name) -> std::optional<std::vector<std::string>> {
    const std::string pragma = "PRAGMA table_info(" + name + ")";
    std::vector<std::string> columns;
    try {
      SqliteStatement stmt = conn.prepare(pragma);
      while (stmt.step()) columns.push_back(stmt.column_text(1));
    } catch (const SqliteError& e) {
      if (!e.is_operational()) throw;
      TLOG_ERROR("SQLite3 error: " + pragma);
      TLOG_ERROR(e.printed());
      return std::nullopt;
    }
    return columns;
  };
  const auto columns = column_names(table);
  if (!columns) return false;
  for (const char* needed : {"action", "value", "collection"}) {
    if (std::find(columns->begin(), columns->end(), needed) == columns->end()) {
      TLOG_ERROR("Invalid monitor collection: " + table + ":" + names_list_text(*columns));
      return false;
    }
  }
  if (_target != _collection) {
    // The triggers test visibility by the view's id column; a view with a projection has none,
    // and triggers naming it would stop every write to the collection.
    const auto target_columns = column_names(_target);
    if (!target_columns) return false;
    if (std::find(target_columns->begin(), target_columns->end(), "id") == target_columns->end()) {
      TLOG_ERROR("Invalid monitor target: " + _target + " has no id column");
      return false;
    }
  }

  const std::string collection_literal = sql_text_literal(_collection);
  auto creation = [&](const std::string& name, const char* timing, const char* row,
                      const char* action, const std::string& value) {
    return "CREATE TRIGGER " + name + " " + timing + " ON " + _collection +
           " FOR EACH ROW WHEN EXISTS (SELECT * FROM " + _target + " WHERE id = " + row +
           ".id LIMIT 1) BEGIN INSERT INTO " + table +
           " (collection, action, value) VALUES (" + collection_literal + ", '" + action + "', " +
           value + "); END;";
  };
  const std::string update_value = "json_object(\"id\", json_extract(OLD." + _column +
                                   ", \"$.id\"), \"old\", json_remove(OLD." + _column + paths +
                                   "), \"new\", json_remove(NEW." + _column + paths + "))";
  const std::vector<std::string> statements = {
      "DROP TRIGGER IF EXISTS " + trigger_base_name + "_insert",
      creation(trigger_base_name + "_insert", "AFTER INSERT", "NEW", "insert",
               "json(NEW." + _column + ")"),
      "DROP TRIGGER IF EXISTS " + trigger_base_name + "_delete",
      creation(trigger_base_name + "_delete", "BEFORE DELETE", "OLD", "delete",
               "json(OLD." + _column + ")"),
      "DROP TRIGGER IF EXISTS " + trigger_base_name + "_update",
      creation(trigger_base_name + "_update", "AFTER UPDATE", "NEW", "update", update_value),
  };

  // All or nothing: a half-made set of triggers could name a missing object and stop every
  // write to the collection, and a failed replacement keeps the earlier triggers.
  const bool ok = guarded_transaction(
      "add_monitor_trigger", lease, "BEGIN IMMEDIATE", ErrorForm::PRINTED, as_is,
      [&](Statements& run) {
        for (const std::string& sql : statements) run.execute(sql);
        return true;
      });
  if (!ok) return false;
  std::lock_guard<std::mutex> lock(_triggers_mutex);
  _triggers.push_back(trigger_base_name);
  return true;
}

std::optional<bool> TolvoDatabaseSqlite::remove_monitor_trigger(
    const std::string& monitor_db_collection_name) {
  const std::string trigger_base_name = monitor_db_collection_name + _collection;
  {
    // Only accepted (plain) names are ever recorded, so a recorded name is safe in SQL.
    std::lock_guard<std::mutex> lock(_triggers_mutex);
    if (std::find(_triggers.begin(), _triggers.end(), trigger_base_name) == _triggers.end()) {
      return std::nullopt;
    }
  }
  ConnectionLease lease(_db_name);
  const bool ok = guarded_transaction(
      "remove_monitor_trigger", lease, "BEGIN IMMEDIATE", ErrorForm::PRINTED, as_is,
      [&](Statements& run) {
        for (const char* suffix : {"_insert", "_delete", "_update"}) {
          run.execute("DROP TRIGGER IF EXISTS " + trigger_base_name + suffix);
        }
        return true;
      });
  if (!ok) return false;
  std::lock_guard<std::mutex> lock(_triggers_mutex);
  auto it = std::find(_triggers.begin(), _triggers.end(), trigger_base_name);
  if (it != _triggers.end()) _triggers.erase(it);
  return true;
}

}  // namespace tolvo::core
