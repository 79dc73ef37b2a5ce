#pragma once
// The collection table of the store targets: an in-memory database made as the store makes a
// collection, with a few documents of different shapes for the statements to read and change.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"

#include "tolvo/core/store/sqlite_connection.h"

namespace tolvo::fuzz {

inline constexpr const char* kCollection = "docs";
inline constexpr const char* kColumn = "docs_data";

// open_connection takes every name as a file path, so the in-memory database is opened here,
// with the setting the store's statements rely on (double-quoted text literals).
inline core::SqliteConnection collection_database() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(":memory:", &raw);
  core::SqliteConnection conn(raw);
  if (rc != SQLITE_OK) conn.raise(rc);
  int out = 0;
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 1, &out);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 1, &out);
  conn.execute_script(
      "CREATE TABLE docs (id INTEGER PRIMARY KEY, docs_data JSON);"
      "CREATE INDEX docs_id_index ON docs((json_extract(docs_data, \"$.id\")));"
      "INSERT INTO docs (docs_data) VALUES "
      "('{\"id\": \"a\", \"n\": 1, \"x\": 2.5, \"s\": \"text\", \"b\": true, \"z\": null}'),"
      "('{\"id\": \"b\", \"list\": [1, \"two\", {\"k\": 3}], \"o\": {\"p\": {\"q\": [4]}}}'),"
      "('{\"id\": \"c\", \"n\": \"1\", \"o\": 7, \"list\": {}, \"a.b\": 1}'),"
      "('{}');");
  return conn;
}

// Prepares `sql`, which must be exactly one statement that SQLite accepts: nothing but blanks
// may follow it. Uses the bare API, so the check does not lean on the wrapper's own refusal.
inline sqlite3_stmt* prepare_one(core::SqliteConnection& conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, &tail);
  if (rc != SQLITE_OK || stmt == nullptr)
    fail(std::string("a translated statement does not prepare: ") + sqlite3_errmsg(conn.handle()), sql);
  std::string_view rest(tail, sql.c_str() + sql.size() - tail);
  if (rest.find_first_not_of(" \t\n") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    fail("a translated statement is followed by more SQL", sql);
  }
  return stmt;
}

}  // namespace tolvo::fuzz
