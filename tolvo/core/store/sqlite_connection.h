#pragma once
// The one thin RAII wrapper over the SQLite C API for the whole project: a connection, a prepared
// statement and a transaction guard. Every connection is opened through open_connection(), which
// sets what the store relies on (the 5 s wait on a locked file and double-quoted string literals
// in DML and DDL).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::core {

// An SQLite failure with its result code. Mirrors the split the store relies on: "operational"
// failures are caught and logged by store operations, every other kind reaches the caller.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, int extended_code, const std::string& message);
  int code() const { return _code; }                    // primary result code
  int extended_code() const { return _extended_code; }  // extended result code
  // The message as SQLite reported it, without any prefix.
  const std::string& message() const { return _message; }
  // SQLITE_ERROR, PERM, ABORT, BUSY, LOCKED, READONLY, INTERRUPT, IOERR, FULL, CANTOPEN,
  // PROTOCOL, EMPTY and SCHEMA.
  bool is_operational() const;
  // "OperationalError" (or the kind of a non-operational failure) with the message in
  // parentheses and single quotes: OperationalError('no such table: x').
  std::string printed() const;

 private:
  int _code;
  int _extended_code;
  std::string _message;
};

// True for the result codes counted as operational failures.
bool is_operational_code(int code);

class SqliteStatement;

class SqliteConnection {
 public:
  SqliteConnection() = default;
  explicit SqliteConnection(sqlite3* db) : _db(db) {}
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  SqliteConnection(SqliteConnection&& other) noexcept : _db(other._db) { other._db = nullptr; }
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;

  sqlite3* handle() const { return _db; }
  bool is_open() const { return _db != nullptr; }

  // Prepares exactly one statement. Throws SqliteError; text holding a NUL character or more
  // than one statement is refused (SQLITE_MISUSE, not operational) so it can never be cut short.
  SqliteStatement prepare(std::string_view sql);
  // Runs one statement to completion, discarding rows.
  void execute(std::string_view sql);
  // Runs a script of several statements (schema set-up in tests and tools).
  void execute_script(const std::string& sql);

  // Opens a deferred transaction unless one is open already (data-changing statements).
  void begin();
  // Commits the open transaction, if any.
  void commit();
  // Rolls back the open transaction, if any. Never throws.
  void rollback() noexcept;
  bool in_transaction() const;

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // Closes the connection; an uncommitted transaction is discarded. Never throws.
  void close() noexcept;
  // Gives up the handle without closing it.
  sqlite3* release() noexcept { return std::exchange(_db, nullptr); }

  // Throws SqliteError built from this connection's last error.
  [[noreturn]] void raise(int rc) const;

 private:
  // Brings this connection's copy of the schema up to date with the file; false when the file
  // could not be read.
  bool refresh_schema() noexcept;
  sqlite3* _db = nullptr;
};

enum class ColumnType { INTEGER = SQLITE_INTEGER, FLOAT = SQLITE_FLOAT, TEXT = SQLITE_TEXT,
                        BLOB = SQLITE_BLOB, NUL = SQLITE_NULL };

// A compiled statement kept by a cache between calls, and lent to one SqliteStatement at a time.
struct StatementSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteConnection& conn, sqlite3_stmt* stmt) : _conn(&conn), _stmt(stmt) {}
  // A statement lent from a cache's slot: at its end it is reset and its bindings cleared, not
  // finalised, and the slot is free again. After a failed step it is finalised and the slot left
  // empty: SQLite recompiles a lent statement against the connection's copy of the schema, and
  // that copy may be the very cause of the failure.
  SqliteStatement(SqliteConnection& conn, StatementSlot& slot) : _conn(&conn), _stmt(slot.stmt), _slot(&slot) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;

  // Parameters are numbered from 1 as in SQL; names include their prefix (":id", "@v").
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqliteStatement& bind(int index, int64_t value);
  SqliteStatement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind_null(int index);
  template <typename T>
  SqliteStatement& bind(const std::string& name, T&& value) {
    return bind(parameter_index(name), std::forward<T>(value));
  }
  int parameter_index(const std::string& name) const;  // throws std::out_of_range
  int parameter_count() const;

  // One step: true when a row is ready, false when the statement is done. Throws SqliteError.
  bool step();
  // Steps to the end.
  void run();
  // Ready for another run with new bindings (bindings are kept until rebound).
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int index) const;
  int column_index(std::string_view name) const;  // throws std::out_of_range
  ColumnType column_type(int index) const;
  std::string column_text(int index) const;       // "" for NULL
  std::string_view column_text_view(int index) const;
  int64_t column_int64(int index) const;
  double column_double(int index) const;
  ColumnType column_type(std::string_view name) const { return column_type(column_index(name)); }
  std::string column_text(std::string_view name) const { return column_text(column_index(name)); }
  int64_t column_int64(std::string_view name) const { return column_int64(column_index(name)); }
  double column_double(std::string_view name) const { return column_double(column_index(name)); }

  std::string sql() const;
  sqlite3_stmt* handle() const { return _stmt; }
  // Gives up the handle without finalising it (a cache takes it over).
  sqlite3_stmt* disown() noexcept { _slot = nullptr; return std::exchange(_stmt, nullptr); }

 private:
  void check_bind(int rc);
  void release() noexcept;
  SqliteConnection* _conn;
  sqlite3_stmt* _stmt;
  StatementSlot* _slot = nullptr;
  bool _failed = false;
};

// Begins a deferred transaction; rolls it back on destruction unless commit() ran.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteConnection& conn);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void commit();

 private:
  SqliteConnection& _conn;
  bool _done = false;
};

// Wait on a locked database file before a statement fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// Runs of a transaction that another connection's schema change interrupted (SQLITE_SCHEMA)
// before the failure is reported.
constexpr int kSchemaChangeRetries = 20;

// Opens (creating when missing) the database file at `path` with the settings every connection
// of the system needs: the busy wait above, in which this process's writers of a file take the
// write lock in turn (write_queue.h), and double-quoted string literals switched on for DML
// and DDL (trigger bodies are compiled on the writing connection, so both matter). Throws
// SqliteError when the file cannot be opened.
SqliteConnection open_connection(const std::string& path);

// Reads a connection setting back (SQLITE_DBCONFIG_DQS_DML, ..._DDL): 1 on, 0 off.
int connection_db_config(const SqliteConnection& conn, int op);

}  // namespace tolvo::core
