// Writers of one database file side by side, each transaction holding the write lock for a
// while: the store's connections, whose writers take the lock in turn, against connections with
// SQLite's own busy wait (bare_open), which polls. Reported per run: writes that failed with
// "database is locked", the longest and the 99th-percentile wait for the lock, and writes per
// second. The failures and the longest wait are the figures that matter: under steady load the
// polling wait lets a writer lose round after round until its 5 s run out.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tolvo/core/store/sqlite_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWritesPerWriter = 40;
constexpr auto kHold = std::chrono::milliseconds(5);

// One writer's connection, either side.
class Writer {
 public:
  Writer(const std::string& path, bool queued) {
    if (queued) {
      _ours = tolvo::core::open_connection(path);
      _db = _ours.handle();
    } else {
      _bare = tolvo::bench::bare_open(path);
      _db = _bare;
    }
  }
  ~Writer() {
    if (_bare) sqlite3_close_v2(_bare);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  bool exec(const char* sql) { return sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  tolvo::core::SqliteConnection _ours;
  sqlite3* _bare = nullptr;
  sqlite3* _db = nullptr;
};

void contended_writes(benchmark::State& state, bool queued) {
  const int writers = static_cast<int>(state.range(0));
  const std::string folder = tolvo::bench::make_bench_folder("tolvo_contention");
  const std::string path = folder + "/a.db";
  { Writer(path, queued).exec("CREATE TABLE t (v)"); }
  std::vector<double> waits;
  int failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&] {
        Writer writer(path, queued);
        std::vector<double> mine;
        int my_failures = 0;
        for (int i = 0; i < kWritesPerWriter; ++i) {
          const Clock::time_point asked = Clock::now();
          if (!writer.exec("BEGIN IMMEDIATE")) {
            ++my_failures;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
          writer.exec("INSERT INTO t VALUES (1)");
          std::this_thread::sleep_for(kHold);
          if (!writer.exec("COMMIT")) {
            writer.exec("ROLLBACK");
            ++my_failures;
          }
        }
        std::lock_guard lock(mutex);
        waits.insert(waits.end(), mine.begin(), mine.end());
        failed += my_failures;
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::sort(waits.begin(), waits.end());
  state.counters["failed"] = failed;
  state.counters["wait_max_ms"] = waits.empty() ? 0 : waits.back();
  state.counters["wait_p99_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  state.counters["writes_per_s"] = seconds > 0 ? static_cast<double>(waits.size()) / seconds : 0;
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  for (const bool queued : {true, false}) {
    benchmark::RegisterBenchmark(queued ? "contended_writes/queued" : "contended_writes/polling",
                                 [queued](benchmark::State& s) { contended_writes(s, queued); })
        ->Arg(4)
        ->Arg(8)
        ->Arg(16)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
