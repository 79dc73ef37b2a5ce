#pragma once
// Shared pieces of the benchmarks: their scratch folders and the bare SQLite side's open.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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

// Keeps the median time of each benchmark for the ratio table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        std::string name = r.run_name.str();
        medians[name.substr(0, name.find("/repeats:"))] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

// Initialises the library with the program's arguments and runs every registered benchmark with
// repetitions interleaved at random, so that load from elsewhere on the machine falls on both
// sides of a ratio alike; `reporter` keeps the medians.
inline void run_interleaved(int argc, char** argv, MedianReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace tolvo::bench
