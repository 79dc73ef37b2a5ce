#include "tolvo/core/store/sqlite_connection.h"

#include "tolvo/core/store/write_queue.h"

#include <cctype>
#include <utility>

namespace tolvo::core {

namespace {

const char* error_kind(int code) {
  if (is_operational_code(code)) return "OperationalError";
  switch (code) {
    case SQLITE_CONSTRAINT:
      return "IntegrityError";
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return "DataError";
    case SQLITE_MISUSE:
      return "ProgrammingError";
    case SQLITE_NOMEM:
      return "MemoryError";
    default:
      return "DatabaseError";
  }
}

// Only blanks and comments may follow the one statement of a prepare.
bool only_trivia(const char* p, const char* end) {
  while (p < end) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      ++p;
    } else if (p + 1 < end && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (p + 1 < end && p[0] == '/' && p[1] == '*') {
      p += 2;
      while (p + 1 < end && !(p[0] == '*' && p[1] == '/')) ++p;
      p = (p + 1 < end) ? p + 2 : end;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

SqliteError::SqliteError(int code, int extended_code, const std::string& message)
    : std::runtime_error(message), _code(code), _extended_code(extended_code), _message(message) {}

bool is_operational_code(int code) {
  switch (code & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

bool SqliteError::is_operational() const { return is_operational_code(_code); }

std::string SqliteError::printed() const {
  return std::string(error_kind(_code)) + "('" + _message + "')";
}

// ---------------------------------------------------------------------------------------------

SqliteConnection::~SqliteConnection() { close(); }

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    _db = std::exchange(other._db, nullptr);
  }
  return *this;
}

void SqliteConnection::raise(int rc) const {
  if (_db == nullptr) throw SqliteError(rc & 0xff, rc, sqlite3_errstr(rc));
  int ext = sqlite3_extended_errcode(_db);
  if (ext == SQLITE_OK) ext = rc;
  throw SqliteError(ext & 0xff, ext, sqlite3_errmsg(_db));
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
  if (_db == nullptr) throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "Cannot operate on a closed database.");
  if (sql.find('\0') != std::string_view::npos) {
    throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "the query contains a null character");
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK && (rc & 0xff) == SQLITE_ERROR) {
    // The statement was compiled against this connection's copy of the schema, which another
    // connection may have changed since: a trigger that named a missing table then, repaired
    // now, would otherwise fail this connection's statements for good. Compiled again on the
    // schema as it stands, it fails only for a cause that still holds; the first failure is
    // the one reported when the schema cannot be read again (a locked file) or nothing changed.
    int ext = sqlite3_extended_errcode(_db);
    if (ext == SQLITE_OK) ext = rc;
    const SqliteError first(ext & 0xff, ext, sqlite3_errmsg(_db));
    sqlite3_finalize(stmt);
    stmt = nullptr;
    if (!refresh_schema()) throw first;
    rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK && (rc & 0xff) == SQLITE_ERROR) {
      sqlite3_finalize(stmt);
      throw first;
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    raise(rc);
  }
  if (tail != nullptr && !only_trivia(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "You can only execute one statement at a time.");
  }
  return SqliteStatement(*this, stmt);
}

bool SqliteConnection::refresh_schema() noexcept {
  // Any statement that reads the file compares the file's schema version with the copy's, and
  // reads the schema again when they differ.
  return sqlite3_exec(_db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void SqliteConnection::execute(std::string_view sql) { prepare(sql).run(); }

void SqliteConnection::execute_script(const std::string& sql) {
  if (sql.find('\0') != std::string::npos) {
    throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "the query contains a null character");
  }
  char* err = nullptr;
  int rc = sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(rc & 0xff, rc, message);
  }
}

bool SqliteConnection::in_transaction() const {
  return _db != nullptr && sqlite3_get_autocommit(_db) == 0;
}

void SqliteConnection::begin() {
  if (!in_transaction()) execute("BEGIN");
}

void SqliteConnection::commit() {
  if (in_transaction()) execute("COMMIT");
}

void SqliteConnection::rollback() noexcept {
  if (in_transaction()) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t SqliteConnection::changes() const { return _db ? sqlite3_changes64(_db) : 0; }

int64_t SqliteConnection::last_insert_rowid() const {
  return _db ? sqlite3_last_insert_rowid(_db) : 0;
}

void SqliteConnection::close() noexcept {
  if (_db != nullptr) {
    // close_v2 defers the close until stray statements are finalised; an open transaction is
    // rolled back by SQLite itself.
    sqlite3_close_v2(_db);
    _db = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------

void SqliteStatement::release() noexcept {
  if (_stmt == nullptr) return;
  if (_slot != nullptr && !_failed) {
    // Reset, so that it holds no lock of the file while it waits in the cache.
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  } else {
    sqlite3_finalize(_stmt);
    if (_slot != nullptr) _slot->stmt = nullptr;
  }
  if (_slot != nullptr) _slot->in_use = false;
  _stmt = nullptr;
  _slot = nullptr;
}

SqliteStatement::~SqliteStatement() { release(); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : _conn(other._conn),
      _stmt(std::exchange(other._stmt, nullptr)),
      _slot(std::exchange(other._slot, nullptr)),
      _failed(other._failed) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    release();
    _conn = other._conn;
    _stmt = std::exchange(other._stmt, nullptr);
    _slot = std::exchange(other._slot, nullptr);
    _failed = other._failed;
  }
  return *this;
}

void SqliteStatement::check_bind(int rc) {
  if (rc != SQLITE_OK) _conn->raise(rc);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty view is the empty text.
  check_bind(sqlite3_bind_text64(_stmt, index, text.data() ? text.data() : "", text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(_stmt, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(_stmt, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  check_bind(sqlite3_bind_null(_stmt, index));
  return *this;
}

int SqliteStatement::parameter_index(const std::string& name) const {
  int index = sqlite3_bind_parameter_index(_stmt, name.c_str());
  if (index == 0) throw std::out_of_range("no parameter named " + name);
  return index;
}

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(_stmt); }

bool SqliteStatement::step() {
  int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable; the error stays readable on the connection until then.
  _failed = true;
  int ext = sqlite3_extended_errcode(_conn->handle());
  std::string message = sqlite3_errmsg(_conn->handle());
  sqlite3_reset(_stmt);
  if (ext == SQLITE_OK) ext = rc;
  throw SqliteError(ext & 0xff, ext, message);
}

void SqliteStatement::run() {
  while (step()) {
  }
}

void SqliteStatement::reset() { sqlite3_reset(_stmt); }

void SqliteStatement::clear_bindings() { sqlite3_clear_bindings(_stmt); }

int SqliteStatement::column_count() const { return sqlite3_column_count(_stmt); }

std::string SqliteStatement::column_name(int index) const {
  const char* name = sqlite3_column_name(_stmt, index);
  return name ? name : "";
}

int SqliteStatement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(_stmt, i);
    if (c != nullptr && name == c) return i;
  }
  throw std::out_of_range("no column named " + std::string(name));
}

ColumnType SqliteStatement::column_type(int index) const {
  return static_cast<ColumnType>(sqlite3_column_type(_stmt, index));
}

std::string_view SqliteStatement::column_text_view(int index) const {
  const unsigned char* text = sqlite3_column_text(_stmt, index);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(_stmt, index)));
}

std::string SqliteStatement::column_text(int index) const {
  return std::string(column_text_view(index));
}

int64_t SqliteStatement::column_int64(int index) const { return sqlite3_column_int64(_stmt, index); }

double SqliteStatement::column_double(int index) const { return sqlite3_column_double(_stmt, index); }

std::string SqliteStatement::sql() const {
  const char* text = sqlite3_sql(_stmt);
  return text ? text : "";
}

// ---------------------------------------------------------------------------------------------

SqliteTransaction::SqliteTransaction(SqliteConnection& conn) : _conn(conn) { _conn.begin(); }

SqliteTransaction::~SqliteTransaction() {
  if (!_done) _conn.rollback();
}

void SqliteTransaction::commit() {
  _conn.commit();
  _done = true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Once, before the library's first use: SQLite's memory statistics take one process-wide mutex
// on every allocation of every connection, so threads reading side by side would queue on it.
// Too late (the library already started by someone else) only loses the gain.
void configure_library() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

SqliteConnection open_connection(const std::string& path) {
  configure_library();
  // This SQLite build reads names beginning "file:" as URIs (with options such as mode=memory),
  // and ":memory:" as a database of the connection alone; a database name is always a file path
  // here, so the next connection of the store sees the same file.
  const bool special = path.rfind("file:", 0) == 0 || path == ":memory:";
  const std::string name = special ? "./" + path : path;
  // The C API reads the name up to its first NUL: it would open some other file.
  if (name.find('\0') != std::string::npos) {
    throw SqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, "the database name contains a null character");
  }
  // An empty name opens a private temporary database that no later connection sees.
  if (name.empty()) throw SqliteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, "the database name is empty");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, write_queue_vfs_name());
  SqliteConnection conn(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    if (raw == nullptr) throw SqliteError(rc & 0xff, rc, sqlite3_errstr(rc));
    conn.raise(rc);
  }
  sqlite3_extended_result_codes(raw, 1);
  install_write_queue_wait(raw, kBusyTimeoutMs);
  int out = 0;
  if ((rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 1, &out)) != SQLITE_OK) conn.raise(rc);
  if ((rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DDL, 1, &out)) != SQLITE_OK) conn.raise(rc);
  // A write of a watched collection changes one page of every subscribed session's change
  // table. The default cache (2 MiB, some 460 pages) would overflow inside the transaction once
  // a few hundred sessions are subscribed, and each overflow costs an extra sync of the journal.
  // The cache holds only pages that were used, so this is a bound, not an allocation.
  sqlite3_exec(raw, "PRAGMA cache_size=-16384", nullptr, nullptr, nullptr);
  return conn;
}

int connection_db_config(const SqliteConnection& conn, int op) {
  int value = -1;
  sqlite3_db_config(conn.handle(), op, -1, &value);
  return value;
}

}  // namespace tolvo::core
