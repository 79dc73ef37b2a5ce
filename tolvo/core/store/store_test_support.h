#pragma once
// Test helpers of the store: a temporary folder, a log capture, raw SQLite access and change
// tables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core::testing {

// One captured log line: the calling function's name and the message.
struct LogLine {
  std::string func;
  std::string message;
};

class CaptureHandler : public LogHandler {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(_lines_mutex);
    return _lines;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lines_mutex);
    _lines.clear();
  }

 protected:
  void emit(const std::string& line) override {
    std::string body = line.substr(0, line.size() - 1);  // without the final "\n"
    size_t bar = body.find('|');
    std::lock_guard<std::mutex> lock(_lines_mutex);
    _lines.push_back({body.substr(0, bar), body.substr(bar + 1)});
  }

 private:
  std::mutex _lines_mutex;
  std::vector<LogLine> _lines;
};

// Captures the lines of the process logger for the life of the object.
class LogCapture {
 public:
  // Lines below `level` are not captured.
  explicit LogCapture(int level = DEBUG) : _handler(std::make_shared<CaptureHandler>()) {
    _handler->set_format("%(funcName)s|%(message)s");
    _handler->set_level(level);
    logger().add_handler(_handler);
  }
  // Only its own handler: another capture, or a handler of the code under test, keeps its lines.
  ~LogCapture() { logger().remove_handler(_handler); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> messages() { return _handler->messages(); }
  std::vector<LogLine> lines() { return _handler->lines(); }
  void clear() { _handler->clear(); }

 private:
  std::shared_ptr<CaptureHandler> _handler;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvo_store_XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    _path = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  std::string file(const std::string& name) const { return (_path / name).string(); }
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

// All rows of a one-column query as text, through a connection of its own.
inline std::vector<std::string> query_texts(const std::string& db, const std::string& sql) {
  SqliteConnection conn = open_connection(db);
  SqliteStatement stmt = conn.prepare(sql);
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

inline void execute_sql(const std::string& db, const std::string& sql) {
  SqliteConnection conn = open_connection(db);
  conn.execute_script(sql);
}

// Another connection (a sqlite3 shell, another process) holding a read transaction for its
// life: a writer's COMMIT waits out the busy wait and fails with SQLITE_BUSY.
class ReadTransaction {
 public:
  explicit ReadTransaction(const std::string& db) : _conn(open_connection(db)) {
    _conn.execute("BEGIN");
    _conn.execute("SELECT count(*) FROM sqlite_master");
  }
  ~ReadTransaction() { _conn.rollback(); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  SqliteConnection _conn;
};

using ::tolvo::core::kChangeTableColumns;

inline void create_change_table(const std::string& db, const std::string& name) {
  execute_sql(db, "CREATE TABLE " + name + kChangeTableColumns);
}

// Replaces a database file by bytes that are no database: any statement run on it fails with
// a non-operational error, so a call that returns normally ran none.
inline void spoil_database_file(const std::string& db) {
  std::ofstream out(db, std::ios::binary | std::ios::trunc);
  out << std::string(8192, 'x');
}

}  // namespace tolvo::core::testing
