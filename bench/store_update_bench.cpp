// Updates against the limit beneath them: update_one by id with $set of 1, 10 and 100 flattened
// keys and $push with $each of 100 items, next to the same statement through the bare SQLite C
// API (the same open, transaction, bound values, commit and close per call). Both sides work on
// one file, one call each per iteration, alternating which goes first. Then the change latency:
// writes at random moments from another connection, timed until the monitor's callback sees
// them, at the monitor's default interval.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "tolvo/core/store/change_monitor.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/store/update_translation.h"

namespace {

using tolvo::core::Json;
using tolvo::core::TolvoDatabaseSqlite;
using Clock = std::chrono::steady_clock;

constexpr int kDocs = 1000;

const std::string& work_dir() {
  static const std::string dir = tolvo::bench::make_bench_folder("tolvo_update_bench");
  return dir;
}

// A fresh collection of kDocs task-like documents for one side of one benchmark.
std::string fresh_database(const std::string& name) {
  const std::string path = work_dir() + "/" + name + ".db";
  std::filesystem::remove(path);
  TolvoDatabaseSqlite store(path, "tasks", std::string(), true);
  std::vector<Json> docs;
  for (int i = 0; i < kDocs; ++i) {
    docs.push_back(Json{{"id", "t" + std::to_string(i)}, {"state", 1}, {"owner", "account_1"},
                        {"progress", {{"total", 0.0}, {"stages", Json::object()}}},
                        {"items", Json::array()}});
  }
  if (!store.insert_many(docs)) throw std::runtime_error("fill failed");
  return path;
}

Json set_update(int keys, int round) {
  Json set = Json::object();
  for (int k = 0; k < keys; ++k) set["progress.stages.s" + std::to_string(k)] = round + k;
  return Json{{"$set", set}};
}

Json push_update(int items) {
  Json each = Json::array();
  for (int i = 0; i < items; ++i) each.push_back("item-" + std::to_string(i));
  return Json{{"$push", {{"items", {{"$each", each}}}}}};
}

// The statement our store runs for `update` on the document "t<i>", with its bound values.
tolvo::core::SqlText statement_for(const Json& update, int i) {
  auto ops = tolvo::core::translate_update(update, tolvo::core::ValueBinding::BOUND);
  const std::string where = "WHERE json_extract(tasks_data, \"$.id\") = 't" + std::to_string(i) + "' LIMIT 1";
  return tolvo::core::compose_update("tasks", "tasks_data", where, *ops).updates.front();
}

// ---- the bare side ----------------------------------------------------------------------------

void ok(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

int64_t bare_update(const std::string& path, const tolvo::core::SqlText& sql) {
  sqlite3* db = tolvo::bench::bare_open(path);
  ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* stmt = nullptr;
  ok(sqlite3_prepare_v2(db, sql.text.c_str(), static_cast<int>(sql.text.size()), &stmt, nullptr), db);
  int index = 1;
  for (const Json& p : sql.params) {
    if (p.is_string()) {
      const std::string& s = p.get_ref<const std::string&>();
      sqlite3_bind_text64(stmt, index++, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (p.is_number_integer()) {
      sqlite3_bind_int64(stmt, index++, p.get<int64_t>());
    } else {
      sqlite3_bind_double(stmt, index++, p.get<double>());
    }
  }
  ok(sqlite3_step(stmt), db);
  const int64_t changed = sqlite3_changes64(db);
  sqlite3_finalize(stmt);
  ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
  return changed;
}

// ---- updates ----------------------------------------------------------------------------------
//
// Ours updates the even documents and bare the odd ones, so neither side meets the other's
// changes; the update document and the bare side's statement are built untimed before each pair.

// The documents of the k-th pair: ours "t<2j>", bare "t<2j+1>".
int ours_doc(int64_t k) { return static_cast<int>(2 * (k % (kDocs / 2))); }
int bare_doc(int64_t k) { return ours_doc(k) + 1; }

void update_pair(benchmark::State& state, const std::string& path,
                 const std::function<Json(int64_t)>& update_of, bool empty_arrays_each_round) {
  TolvoDatabaseSqlite store(path, "tasks");
  Json update;
  tolvo::core::SqlText statement;
  auto check = [&](int64_t changed) {
    if (changed != 1) state.SkipWithError("update failed");
  };
  tolvo::bench::run_alternating(
      state,
      {"ours", [&](int64_t k) { check(store.update_one(Json{{"id", "t" + std::to_string(ours_doc(k))}}, update)); }},
      {"bare", [&](int64_t) { check(bare_update(path, statement)); }},
      [&](int64_t k) {
        // Appends start again from empty arrays at every round of the collection, so both
        // sides append to arrays of the same sizes.
        if (empty_arrays_each_round && k > 0 && ours_doc(k) == 0) {
          store.update_many(nullptr, Json{{"$set", {{"items", Json::array()}}}});
        }
        update = update_of(k);
        statement = statement_for(update, bare_doc(k));
      });
}

void update_set_keys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  update_pair(state, fresh_database("set_" + std::to_string(keys)),
              [keys](int64_t k) { return set_update(keys, static_cast<int>(k)); }, false);
}

void update_push_each(benchmark::State& state) {
  const Json update = push_update(static_cast<int>(state.range(0)));
  update_pair(state, fresh_database("push"), [update](int64_t) { return update; }, true);
}

// ---- change latency ---------------------------------------------------------------------------

// Writes at random moments (0 to 2 intervals apart) from the store's own connection; the
// latency of a change runs from the commit of its write to the callback that carries it.
void change_latency(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const double interval = 0.2;
  const std::string path = fresh_database("latency");
  const std::string table = "tmp_update_bench";
  {
    TolvoDatabaseSqlite setup(path, "tasks");
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const std::string sql = "CREATE TABLE " + table +
                            " (id INTEGER PRIMARY KEY AUTOINCREMENT, collection, action TEXT, value JSON)";
    ok(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
    sqlite3_close_v2(db);
    if (!setup.add_monitor_trigger(table)) throw std::runtime_error("triggers failed");
  }
  std::mutex mutex;
  std::condition_variable seen_all;
  std::map<std::string, Clock::time_point> seen;
  std::vector<double> latencies_ms, write_ms;
  for (auto _ : state) {
    std::map<std::string, Clock::time_point> written;
    {
      tolvo::core::TolvoDatabaseChangeMonitor monitor(
          tolvo::core::DatabaseConfig(Json{{"name", path}, {"collection", table}}),
          [&](std::vector<tolvo::core::DatabaseRowUpdate> updates) {
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& u : updates) seen.emplace(u.id(), now);
            seen_all.notify_all();
          },
          interval);
      TolvoDatabaseSqlite writer(path, "tasks");
      std::mt19937 random(7);
      std::uniform_int_distribution<int> pause_ms(0, static_cast<int>(2000 * interval));
      for (int s = 0; s < samples; ++s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        const std::string id = "t" + std::to_string(s % kDocs);
        const auto before = Clock::now();
        writer.update_one(Json{{"id", id}}, Json{{"$set", {{"state", s + 2}}}});
        written[id] = Clock::now();  // committed: the change exists from here on
        write_ms.push_back(std::chrono::duration<double, std::milli>(written[id] - before).count());
        std::unique_lock<std::mutex> lock(mutex);
        seen_all.wait_for(lock, std::chrono::seconds(5), [&] { return seen.count(id) > 0; });
        if (seen.count(id) == 0) state.SkipWithError("a change never arrived");
        // A cycle can read the row before update_one has returned: that counts as no wait.
        latencies_ms.push_back(
            std::max(0.0, std::chrono::duration<double, std::milli>(seen[id] - written[id]).count()));
        seen.erase(id);
      }
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<size_t>(q * (latencies_ms.size() - 1) + 0.5))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies_ms.back();
  std::sort(write_ms.begin(), write_ms.end());
  std::printf("\nchange latency at interval %.0f ms over %zu writes, from the commit to the callback:"
              " median %.1f ms, p99 %.1f ms, max %.1f ms (aim: p99 <= %.0f ms); the write itself:"
              " median %.1f ms, max %.1f ms\n",
              interval * 1000, latencies_ms.size(), at(0.5), at(0.99), latencies_ms.back(),
              interval * 1000 + 20, write_ms[write_ms.size() / 2], write_ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, int> pairs[] = {
      {"update_set_keys", 1}, {"update_set_keys", 10}, {"update_set_keys", 100}, {"update_push_each", 100}};
  benchmark::RegisterBenchmark("update_set_keys", update_set_keys)
      ->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("update_push_each", update_push_each)
      ->Arg(100)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("change_latency", change_latency)
      ->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  tolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Medians over the repetitions of each pair's medians.
  std::printf("\n%-18s %6s %12s %12s %10s\n", "operation", "size", "ours (us)", "bare (us)", "ours/bare");
  for (const auto& [name, arg] : pairs) {
    const std::string key = std::string(name) + "/" + std::to_string(arg);
    const double ours = reporter.counter(key, "ours_us");
    const double bare = reporter.counter(key, "bare_us");
    if (ours > 0 && bare > 0) {
      std::printf("%-18s %6d %12.1f %12.1f %10.3f\n", name, arg, ours, bare, reporter.counter(key, "ratio"));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(work_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
