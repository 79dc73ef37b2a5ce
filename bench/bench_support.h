#pragma once
// Shared pieces of the benchmarks: their scratch folders, the bare SQLite side's open, paired
// measurements with the sides alternating, and a reporter that keeps each run's figures.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// One side of a paired measurement: run(k) makes the k-th call.
struct Side {
  std::string name;
  std::function<void(int64_t)> run;
};

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Each iteration makes one call of each side, alternating which goes first, and times each call
// on its own; load from elsewhere on the machine then falls on both alike. `prepare(k)` runs
// untimed before the k-th pair, `after()` untimed after each call. Counters: "<name>_us", the
// median of each side, and "ratio", the first side's median over the second's.
inline void run_alternating(benchmark::State& state, const Side& first, const Side& second,
                            const std::function<void(int64_t)>& prepare = nullptr,
                            const std::function<void()>& after = nullptr) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> first_us, second_us;
  int64_t k = 0;
  for (auto _ : state) {
    if (prepare) {
      state.PauseTiming();
      prepare(k);
      state.ResumeTiming();
    }
    for (int turn = 0; turn < 2; ++turn) {
      const bool first_now = (turn == 0) == (k % 2 == 0);
      const auto start = Clock::now();
      (first_now ? first.run : second.run)(k);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      (first_now ? first_us : second_us).push_back(us);
      if (after) {
        state.PauseTiming();
        after();
        state.ResumeTiming();
      }
    }
    ++k;
  }
  const double a = median_of(first_us);
  const double b = median_of(second_us);
  state.counters[first.name + "_us"] = a;
  state.counters[second.name + "_us"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0.0;
}

// The console table, and each benchmark's figures for the tables printed after it, keyed by the
// run name without "/repeats:N". Under repetitions the single runs and their aggregates share
// that name: the median aggregate is kept, the other aggregates are not.
class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double time = 0;  // in the benchmark's own time unit
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      std::string name = r.run_name.str();
      name = name.substr(0, name.find("/repeats:"));
      if (!aggregate && _from_median.count(name) > 0) continue;
      if (aggregate) _from_median.insert({name, true});
      Figures& f = figures[name];
      f.time = r.GetAdjustedRealTime();
      f.counters.clear();
      for (const auto& [key, counter] : r.counters) f.counters[key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A counter of the named benchmark, 0 when there is none.
  double counter(const std::string& name, const std::string& key) const {
    auto it = figures.find(name);
    if (it == figures.end()) return 0.0;
    auto c = it->second.counters.find(key);
    return c == it->second.counters.end() ? 0.0 : c->second;
  }
  double time(const std::string& name) const {
    auto it = figures.find(name);
    return it == figures.end() ? 0.0 : it->second.time;
  }

  std::map<std::string, Figures> figures;

 private:
  std::map<std::string, bool> _from_median;
};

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
