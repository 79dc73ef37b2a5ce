#pragma once
// Shared pieces of the benchmarks: their scratch folders and the bare SQLite side's open.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tolvo::bench {

// A fresh folder under the system's temporary folder whose name starts with `prefix`.
inline std::string make_bench_folder(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Opens `path` as our store opens it (busy timeout, double-quoted strings allowed), without
// anything of the store on top.
inline sqlite3* bare_open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw std::runtime_error(message);
  }
  sqlite3_busy_timeout(db, 5000);
  int out = 0;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 1, &out);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 1, &out);
  return db;
}

}  // namespace tolvo::bench
