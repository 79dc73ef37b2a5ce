#include "tolvo/core/store/tolvo_database_sqlite.h"

#include <filesystem>
#include <system_error>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/filter_translation.h"
#include "tolvo/core/store/kept_connection.h"
#include "tolvo/core/store/projection.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/store/update_translation.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

namespace {

// Stored documents keep their keys in order and their non-ASCII characters as UTF-8.
const JsonTextOptions& document_text_options() {
  static const JsonTextOptions options{", ", ": ", -1, false};
  return options;
}

std::string document_text(const Json& doc) { return write_json(doc, document_text_options()); }

// The one bound parameter of an insert as a log line writes it: ('<text>',) with backslashes
// and single quotes escaped. Secrets are left out.
std::string printed_parameters(const Json& doc) {
  const std::string text = write_json(redact_credentials(doc), document_text_options());
  std::string out = "('";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "',)";
  return out;
}

// Rethrows what the store does not catch: only operational failures are logged and reported.
void require_operational(const SqliteError& e) {
  if (!e.is_operational()) throw;
}

}  // namespace

TolvoDatabaseSqlite::TolvoDatabaseSqlite(const std::string& db_name,
                                         const std::string& db_collection,
                                         std::optional<std::string> db_view, bool create)
    : TolvoDatabase(db_name, db_collection, std::move(db_view), create),
      _column(db_collection + "_data") {
  _construct();
}

SqliteConnection TolvoDatabaseSqlite::connect() const { return open_connection(_db_name); }

void TolvoDatabaseSqlite::commit(SqliteConnection& conn) { conn.commit(); }

void TolvoDatabaseSqlite::close(SqliteConnection& conn) { conn.close(); }

// ---------------------------------------------------------------------------------------------
// Construction checks

bool TolvoDatabaseSqlite::_collection_exists(const std::string& db_name,
                                             const std::string& collection_name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_name, ec)) return false;
  // Such a name can never be a table this store writes to; no statement for it.
  if (!is_plain_identifier(collection_name)) return false;
  ConnectionLease lease(db_name);
  SqliteConnection& conn = *lease;
  bool found = false;
  try {
    SqliteStatement stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
    stmt.bind(1, collection_name);
    found = stmt.step();
  } catch (const SqliteError& e) {
    require_operational(e);
    TLOG_ERROR("SELECT name FROM sqlite_master WHERE type='table' AND name=" + collection_name);
    TLOG_ERROR(e.printed());
    found = false;
  }
  commit(conn);
  return found;
}

bool TolvoDatabaseSqlite::view_exists(const std::string& view_name) {
  // View names are written into SQL unquoted elsewhere, so only plain identifiers can name one.
  if (!is_plain_identifier(view_name)) return false;
  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  const std::string sql =
      "SELECT name FROM sqlite_master WHERE type='view' AND name=" + sql_text_literal(view_name);
  bool found = false;
  try {
    SqliteStatement stmt = conn.prepare(sql);
    found = stmt.step();
  } catch (const SqliteError& e) {
    require_operational(e);
    TLOG_ERROR("SQLite3 error: " + sql);
    TLOG_ERROR(e.printed());
    return false;
  }
  commit(conn);
  return found;
}

bool TolvoDatabaseSqlite::_create(const std::string& db_name, const std::string& collection_name) {
  _column = collection_name + "_data";
  if (!is_plain_identifier(collection_name)) {
    TLOG_ERROR("Failed to create database and table " + sanitize_utf8(collection_name));
    TLOG_ERROR("Collection name is not a plain SQL identifier (letters, digits, underscore): " +
               write_json(Json(collection_name)));
    return false;
  }
  ConnectionLease lease(db_name);
  SqliteConnection& conn = *lease;
  try {
    // One transaction holding the write lock, as every schema change of the store.
    conn.execute("BEGIN IMMEDIATE");
    conn.execute("CREATE TABLE IF NOT EXISTS " + collection_name + std::string(25, ' ') +
                 "(id INTEGER PRIMARY KEY, " + _column + " JSON)");
    conn.execute("CREATE INDEX IF NOT EXISTS " + collection_name + "_id_index ON " +
                 collection_name + "((json_extract(" + _column + ", \"$.id\")))");
    commit(conn);
  } catch (const SqliteError& e) {
    conn.rollback();
    require_operational(e);
    TLOG_ERROR("Failed to create database and table " + collection_name);
    TLOG_ERROR(e.printed());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Translations

std::optional<std::string> TolvoDatabaseSqlite::_filter_to_where(const Json& filter,
                                                                 int64_t limit) const {
  return ::tolvo::core::_filter_to_where(_column, filter, limit);
}

std::string TolvoDatabaseSqlite::_projection_to_json_extract(const Json& projection) const {
  return ::tolvo::core::_projection_to_json_extract(_column, projection);
}

std::string TolvoDatabaseSqlite::mongodb_field_to_sqlite_field(const std::string& field) {
  return ::tolvo::core::mongodb_field_to_sqlite_field(field);
}

// ---------------------------------------------------------------------------------------------
// Finding

std::optional<Json> TolvoDatabaseSqlite::find_one(const Json& filter, const Json& projection) {
  std::optional<std::vector<Json>> found = _find(filter, projection, 1, false);
  if (!found || found->empty()) return std::nullopt;
  return std::move(found->front());
}

std::optional<std::vector<Json>> TolvoDatabaseSqlite::find_many(const Json& filter,
                                                                const Json& projection,
                                                                bool keep_order) {
  return _find(filter, projection, 0, keep_order);
}

std::optional<std::vector<Json>> TolvoDatabaseSqlite::_find(const Json& filter,
                                                            const Json& projection, int64_t limit,
                                                            bool keep_order) {
  // In SQL the limit follows the ordering, so an ordered read writes it after ORDER BY.
  const bool trailing_limit = keep_order && limit > 0;
  std::optional<SqlText> clause = bound_filter_to_where(_column, filter, trailing_limit ? 0 : limit);
  if (!clause) return std::nullopt;
  const std::string selected = _projection_to_json_extract(projection);
  // A single kept member comes back bare (text, number or NULL), not as JSON text.
  const bool bare_member = projection_included_count(projection) == 1;

  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  // Views carry the table's integer key as `id` but no rowid; ordering by it keeps insertion
  // order through a view too.
  std::string ordering;
  if (keep_order) ordering = _target == _collection ? "ORDER BY rowid" : "ORDER BY id";
  auto statement = [&](const std::string& where) {
    std::string sql = "SELECT " + selected + " FROM " + _target + " " + where + " " + ordering;
    if (trailing_limit) sql += " LIMIT " + std::to_string(limit);
    return sql;
  };
  const std::string sql = statement(clause->text);

  std::vector<Json> values;
  std::optional<std::string> parse_error;
  try {
    SqliteStatement stmt = lease.prepare(sql);
    bind_sql_params(stmt, clause->params);
    while (stmt.step()) {
      // Converted as fetched; a parse failure is reported once every row has been fetched.
      if (parse_error) continue;
      switch (stmt.column_type(0)) {
        case ColumnType::INTEGER:
          values.emplace_back(stmt.column_int64(0));
          break;
        case ColumnType::FLOAT:
          values.emplace_back(stmt.column_double(0));
          break;
        case ColumnType::NUL:
          values.emplace_back(nullptr);
          break;
        default: {
          std::string_view text = stmt.column_text_view(0);
          if (bare_member) {
            std::optional<Json> parsed = parse_json(text);
            if (parsed && (parsed->is_array() || parsed->is_object())) {
              values.push_back(std::move(*parsed));
            } else {
              values.emplace_back(std::string(text));
            }
            break;
          }
          // Not only syntax: a number beyond the range of doubles and a value nested too deep are
          // refused too.
          std::string error;
          if (std::optional<Json> parsed = parse_json(text, &error)) {
            values.push_back(std::move(*parsed));
          } else {
            parse_error = std::move(error);
          }
        }
      }
    }
  } catch (const SqliteError& e) {
    require_operational(e);
    TLOG_ERROR("SQLite3 error: " + statement(_filter_to_where(filter, trailing_limit ? 0 : limit).value_or("")));
    return std::nullopt;
  }
  commit(conn);
  if (parse_error) {
    TLOG_ERROR(*parse_error);
    return std::vector<Json>();
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Inserting

bool TolvoDatabaseSqlite::insert_one(const Json& doc) {
  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  const std::string sql = "INSERT INTO " + _collection + " (" + _column + ") VALUES (?)";
  try {
    SqliteStatement stmt = lease.prepare(sql);
    conn.begin();
    stmt.bind(1, document_text(doc));
    stmt.run();
    // The commit is guarded too: it fails on its own when another connection holds a read
    // transaction past the busy wait, or when the disk is full.
    commit(conn);
  } catch (const SqliteError& e) {
    conn.rollback();
    require_operational(e);
    TLOG_ERROR("SQLite3 error: INSERT INTO " + _collection + " (" + _column + ") VALUES " +
               printed_parameters(doc));
    TLOG_ERROR(e.printed());
    return false;  // rolled back: nothing stored
  }
  return true;
}

bool TolvoDatabaseSqlite::insert_many(const std::vector<Json>& docs) {
  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  const std::string sql = "INSERT INTO " + _collection + " (" + _column + ") VALUES (?)";
  try {
    SqliteStatement stmt = lease.prepare(sql);
    if (!docs.empty()) conn.begin();
    for (const Json& doc : docs) {
      stmt.bind(1, document_text(doc));
      stmt.run();
      stmt.reset();
    }
    commit(conn);  // guarded like the statements, as in insert_one
  } catch (const SqliteError& e) {
    conn.rollback();
    require_operational(e);
    std::string line = "SQLite3 error: INSERT INTO " + _collection + " (" + _column + ") VALUES ";
    for (size_t i = 0; i < docs.size(); ++i) {
      if (i > 0) line += ", ";
      line += printed_parameters(docs[i]);
    }
    TLOG_ERROR(line);
    return false;  // rolled back: nothing of the batch is stored
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Deleting

int64_t TolvoDatabaseSqlite::delete_one(const Json& filter) { return _delete(filter, 1); }

int64_t TolvoDatabaseSqlite::delete_many(const Json& filter) { return _delete(filter, 0); }

int64_t TolvoDatabaseSqlite::_delete(const Json& filter, int64_t limit) {
  std::optional<SqlText> clause = bound_filter_to_where(_column, filter, limit);
  if (!clause) return 0;
  ConnectionLease lease(_db_name);
  SqliteConnection& conn = *lease;
  int64_t result = 0;
  const std::string sql = "DELETE FROM " + _collection + " " + clause->text;
  try {
    SqliteStatement stmt = lease.prepare(sql);
    bind_sql_params(stmt, clause->params);
    conn.begin();
    stmt.run();
    // Counted only once committed: a failed commit deletes nothing.
    const int64_t deleted = conn.changes();
    commit(conn);
    result = deleted;
  } catch (const SqliteError& e) {
    // A failed statement has undone its own changes already; a failed commit is undone here.
    conn.rollback();
    require_operational(e);
    TLOG_ERROR("SQLite3 error: DELETE FROM " + _collection + " " + _filter_to_where(filter, limit).value_or(""));
    TLOG_ERROR(e.printed());
  }
  return result;
}

}  // namespace tolvo::core
