// The scheduler's pass body, timed without its half-second sleep, against the store reads that
// stand beneath it:
//  1. queued tasks over 4 schemas with an assigner that takes every task: the pass's cost per task
//     against one find_one by id on the same store, timed in the same run (ratio printed);
//  2. tasks parked on BUILDING datasets: the whole pass against one bare SQLite read per parked
//     task (the pass reads each distinct dataset once), aiming at most 0.1 s.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace {

using namespace tolvo::core;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The folder is made on the first call and shared by both benchmarks; main removes it once they
// have run.
std::string& bench_dir() {
  static std::string dir = tolvo::bench::make_bench_folder("tolvo_scheduler_bench");
  return dir;
}

// One set of stores and managers over a single database file, with each collection in its own
// store object. The member order matters: the task manager is given raw pointers to the engine and
// dataset managers, so it is declared after them and destroyed before them.
struct Managers {
  std::shared_ptr<TolvoDatabaseSqlite> engines, tasks, datasets, items;
  std::unique_ptr<DatasetManager> dm;
  std::unique_ptr<EngineManager> em;
  std::unique_ptr<TaskManager> tm;
  std::string db;

  // The name picks the database file, so each benchmark and task count fills its own file; the
  // work folders beside it are common to all.
  explicit Managers(const std::string& name) {
    db = bench_dir() + "/" + name + ".db";
    engines = std::make_shared<TolvoDatabaseSqlite>(db, "engines", std::string(), true);
    tasks = std::make_shared<TolvoDatabaseSqlite>(db, "tasks", std::string(), true);
    datasets = std::make_shared<TolvoDatabaseSqlite>(db, "datasets", std::string(), true);
    items = std::make_shared<TolvoDatabaseSqlite>(db, "data_items", std::string(), true);
    dm = std::make_unique<DatasetManager>(DatasetManager::StorePair{datasets, items}, bench_dir() + "/ds", false);
    em = std::make_unique<EngineManager>(engines, bench_dir() + "/engines");
    tm = std::make_unique<TaskManager>(em.get(), dm.get(), tasks, bench_dir() + "/tasks");
  }
};

// Builds the document of task `i`. The large base keeps every id at 18 digits. For example, i = 5
// gives id "100000000000000005", schema_1, priority 2 and time_created 5.0.
Json task_doc(int64_t i, TaskState state, Json dataset_in = Json::array()) {
  return Json{{"id", std::to_string(100000000000000000LL + i)},
              {"schema_id", "schema_" + std::to_string(i % 4)},
              {"state", static_cast<int>(state)},
              {"priority", i % 3},
              {"time_created", static_cast<double>(i)},
              {"dataset_in", std::move(dataset_in)},
              {"para", {{"alpha", i}, {"label", "task parameters of some length"}}}};
}

// Puts the same tasks in the store and in memory: the stored documents serve the find_one side,
// the Task objects are what the pass schedules.
void queued_pass(benchmark::State& state) {
  const int64_t n = state.range(0);
  Managers m("queued_" + std::to_string(n));
  std::vector<Json> docs;
  for (int64_t i = 0; i < n; ++i) docs.push_back(task_doc(i, TaskState::QUEUING));
  if (!m.tasks->insert_many(docs)) throw std::runtime_error("fill failed");
  std::vector<std::shared_ptr<Task>> tasks;
  for (const Json& d : docs) tasks.push_back(std::make_shared<Task>(TaskProperties(d), m.tm.get()));
  m.tm->_set_assigner([](const std::shared_ptr<Task>&) { return AssignOutcome::ASSIGNED; });

  double pass_s = 0, find_s = 0;
  for (auto _ : state) {
    // The queues are filled again for each iteration, before the clock starts, so the cost of
    // queueing stays out of the pass time.
    for (const auto& t : tasks) m.tm->_queue_put(t->schema_id(), t);
    auto start = Clock::now();
    m.tm->_schedule_pass();
    const double pass = seconds_since(start);
    start = Clock::now();
    for (const auto& t : tasks) benchmark::DoNotOptimize(m.tasks->find_one(Json{{"id", t->id()}}));
    const double find = seconds_since(start);
    // Only the pass counts as the benchmark's own time; the reads appear just in the counters and
    // the printed line.
    state.SetIterationTime(pass);
    pass_s += pass;
    find_s += find;
  }
  // The sums cover all iterations, so they are divided by iterations times tasks: 0.03 s over 3
  // passes of 1000 tasks is 10 us per task.
  const double per_task_us = pass_s / static_cast<double>(state.iterations() * n) * 1e6;
  const double find_us = find_s / static_cast<double>(state.iterations() * n) * 1e6;
  state.counters["task_us"] = per_task_us;
  state.counters["find_one_us"] = find_us;
  state.counters["ratio"] = per_task_us / find_us;
  std::printf("queued pass, %lld tasks: %.1f us per task, find_one by id %.1f us, ratio %.3f\n",
              static_cast<long long>(n), per_task_us, find_us, per_task_us / find_us);
}

// Parks the tasks once, before the loop, since nothing here moves a dataset out of BUILDING and
// each pass meets the same waiting tasks.
void parked_pass(benchmark::State& state) {
  const int64_t n = state.range(0);
  constexpr int kDatasets = 100;
  Managers m("parked_" + std::to_string(n));
  std::vector<std::string> ds_ids;
  std::vector<Json> ds_docs;
  for (int i = 0; i < kDatasets; ++i) {
    ds_ids.push_back("dataset_" + std::to_string(i));
    ds_docs.push_back(Json{{"id", ds_ids.back()}, {"type", 0}, {"state", static_cast<int>(DatasetState::BUILDING)}});
  }
  if (!m.datasets->insert_many(ds_docs)) throw std::runtime_error("fill failed");
  for (int64_t i = 0; i < n; ++i) {
    // Tasks are dealt round the datasets in turn: task 250 waits for dataset_50, and 10000 tasks
    // make 100 per dataset.
    Json doc = task_doc(i, TaskState::WAITING_FOR_DATASET, Json::array({ds_ids[static_cast<size_t>(i % kDatasets)]}));
    m.tm->_park_task(std::make_shared<Task>(TaskProperties(doc), m.tm.get()));
  }
  // The bare side: one read of the parked task's dataset per task, each on its own connection as
  // the store does it.
  const std::string sql = "SELECT datasets_data FROM datasets WHERE json_extract(datasets_data, '$.id') = ?";
  double pass_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    m.tm->_schedule_pass();
    const double pass = seconds_since(start);
    start = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
      sqlite3* db = tolvo::bench::bare_open(m.db);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      const std::string& id = ds_ids[static_cast<size_t>(i % kDatasets)];
      // SQLITE_STATIC makes SQLite use the string without copying it, which holds because ds_ids
      // outlives the statement.
      sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
      // The text belongs to the statement and is valid only until the next step or finalize, so it
      // is parsed inside the loop.
      while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(Json::parse(
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
      sqlite3_finalize(stmt);
      sqlite3_close_v2(db);
    }
    const double bare = seconds_since(start);
    state.SetIterationTime(pass);
    pass_s += pass;
    bare_s += bare;
  }
  // These are seconds per whole pass, not per task, to compare with the 0.1 s aim; the bare figure
  // covers all `n` reads. A ratio below 1 means the pass costs less than those reads.
  const double pass_avg = pass_s / static_cast<double>(state.iterations());
  const double bare_avg = bare_s / static_cast<double>(state.iterations());
  state.counters["pass_s"] = pass_avg;
  state.counters["bare_s"] = bare_avg;
  std::printf("parked pass, %lld tasks on %d BUILDING datasets: %.4f s (aim <= 0.1 s); one bare read per task "
              "%.4f s; ratio %.3f\n",
              static_cast<long long>(n), kDatasets, pass_avg, bare_avg, pass_avg / bare_avg);
}

}  // namespace

int main(int argc, char** argv) {
  logger().set_level(ERROR);  // the per-task info lines are not what is measured
  // Each Arg becomes state.range(0), the task count. UseManualTime is what makes the library take
  // the times given to SetIterationTime.
  benchmark::RegisterBenchmark("scheduler/queued_pass", queued_pass)
      ->Arg(1000)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("scheduler/parked_pass", parked_pass)
      ->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // With an error code, a failed removal does not throw and the program still exits with 0.
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
