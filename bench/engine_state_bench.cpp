// State synchronisation against the limit beneath it: one progress change through
// update_task_state (engine bookkeeping, the engine store's update, the pending merge) next to the
// store's bare update_one of the same $set on engine_data.db, both measured in one run and
// printed as a ratio. Then how long _init_state_sync holds the engine lock with 1,000 active tasks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tolvo/core/model/engine_configuration.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/engine/engine.h"
#include "tolvo/engine/engine_task.h"

namespace {

using tolvo::core::Json;
using tolvo::core::TolvoDatabaseSqlite;
using tolvo::engine::Engine;
using tolvo::engine::EngineTask;

// One id names the engine's folder, goes into the config as assigned_id and is passed to
// seal_access, so the three stay in step.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kSchema = "tolvo_bench_schema";
constexpr int kSnapshotTasks = 1000;

// Adds no work of its own: it inherits the constructors and answers properties() with the base's.
class BenchTask : public EngineTask {
 public:
  using EngineTask::EngineTask;
  tolvo::core::EngineTaskProperties properties() override { return properties_base(); }
};

// A service folder with the shared database, and an engine over it without its login loop.
struct Setup {
  // Members initialise in declaration order, so root must stay above engine_dir, which is built
  // from it.
  std::string root = tolvo::bench::make_bench_folder("tolvo_engine_bench");
  std::string engine_dir = root + "/engines/" + kId;
  std::unique_ptr<Engine> engine;

  explicit Setup(int64_t max_tasks) {
    std::filesystem::create_directories(engine_dir);
    const std::string db = root + "/tolvo_database.db";
    for (const char* c : {"tasks", "datasets", "data_items"}) TolvoDatabaseSqlite(db, c, std::string(), true);
    const Json access = {{"task_db", {{"name", db}, {"collection", "tasks"}}},
                         {"dataset_db", {{"name", db}, {"collection", "datasets"}}},
                         {"item_db", {{"name", db}, {"collection", "data_items"}}},
                         {"dm_work_dir", root + "/datasets"}};
    const Json config = {{"registration", {{"server_addr", "127.0.0.1"}, {"server_port", 1}, {"assigned_id", kId}}},
                         {"work_dir", engine_dir},
                         {"access", *tolvo::core::seal_access(tolvo::core::EngineAccess(access), kId).value},
                         {"task_schemas", {kSchema}}};
    // The unnamed stream ends with this statement, which flushes and closes the file before the
    // Engine constructor is given its path.
    std::ofstream(engine_dir + "/config.json") << tolvo::core::engine_configuration_text(tolvo::core::EngineConfiguration(config));
    tolvo::engine::EngineOptions options;
    options.start_daemon = false;
    std::vector<tolvo::engine::TaskSchemaEntry> schemas = {
        {std::string(kSchema), [](const tolvo::core::EngineTaskProperties& p, Engine& e) {
           return std::make_shared<BenchTask>(p, e);
         }}};
    engine = std::make_unique<Engine>(engine_dir + "/config.json", max_tasks, "", schemas, std::nullopt, options);
  }
  ~Setup() {
    // The engine goes first, while its work folder still exists; left to member destruction, it
    // would outlive the remove_all below. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::shared_ptr<EngineTask> add_task(const std::string& id) {
    engine->_create_task(tolvo::core::EngineTaskProperties(Json{{"id", id}, {"schema_id", kSchema}}));
    return engine->_get_task_from_id(id);
  }
};

Setup& update_setup() {
  // Built on first use and kept until exit, so both progress benchmarks and their repetitions work
  // on one engine and one database.
  static Setup setup(1);
  return setup;
}

void progress_ours(benchmark::State& state) {
  Setup& s = update_setup();
  // Static because the library calls this function many times: the task is added once and, being
  // constructed after the setup, is released before it.
  static std::shared_ptr<EngineTask> task = s.add_task("bench_task");
  int n = 0;
  // The total steps through 0.001, 0.002 up to 0.999, then 0.0 at the 1000th pass, so successive
  // passes of the loop carry different values.
  for (auto _ : state) s.engine->update_task_state(*task, std::nullopt, Json{{"total", double(++n % 1000) / 1000}});
}

void progress_bare(benchmark::State& state) {
  Setup& s = update_setup();
  TolvoDatabaseSqlite& store = s.engine->task_store();
  int n = 0;
  // The dotted key changes only total inside progress, with the same sequence of values as the
  // other side.
  for (auto _ : state)
    store.update_one(Json{{"id", "bench_task"}}, Json{{"$set", {{"progress.total", double(++n % 1000) / 1000}}}});
}

void snapshot_lock(benchmark::State& state) {
  // Room for all the tasks; creating and filling them happens before the loop, so it stays out of
  // the measured time.
  Setup s(kSnapshotTasks);
  for (int i = 0; i < kSnapshotTasks; ++i) {
    auto t = s.add_task("t" + std::to_string(i));
    t->set_state(tolvo::core::EngineTaskState::RUNNING);
    t->set_progress(tolvo::core::TaskProgress(
        Json{{"total", 0.5}, {"stages", {{"steps", {{"stage_name", "steps"}, {"progress", 0.5}}}}}}));
  }
  std::vector<double> lock_us;
  for (auto _ : state) {
    // The benchmark times the whole call; the lock's share is read back straight after it, before
    // the next call. Division by 1000 turns a count of 25000 into 25.0 microseconds.
    benchmark::DoNotOptimize(s.engine->_init_state_sync());
    lock_us.push_back(double(s.engine->last_snapshot_lock_time().count()) / 1000.0);
  }
  std::sort(lock_us.begin(), lock_us.end());
  // Upper middle of the sorted samples: with 200 runs, index 100, the 101st value.
  state.counters["lock_median_us"] = lock_us[lock_us.size() / 2];
  state.counters["lock_max_us"] = lock_us.back();
  std::printf("\n_init_state_sync with %d active tasks holds the engine lock: median %.1f us, max %.1f us (%zu runs)\n",
              kSnapshotTasks, lock_us[lock_us.size() / 2], lock_us.back(), lock_us.size());
}

}  // namespace

int main(int argc, char** argv) {
  tolvo::core::create_logger("tolvo_engine", "", false);  // no log file, no console
  // The first element spells out the pair type so that the list's element type can be deduced. The
  // names built here must match the keys read from reporter.medians below.
  for (const auto& [side, fn] : {std::pair<const char*, void (*)(benchmark::State&)>{"ours", progress_ours},
                                 {"bare", progress_bare}}) {
    benchmark::RegisterBenchmark((std::string("progress_change/") + side).c_str(), fn)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
  }
  benchmark::RegisterBenchmark("init_state_sync_1000_tasks", snapshot_lock)->Unit(benchmark::kMicrosecond)->Iterations(200);

  // The ratios use the medians of interleaved repetitions.
  tolvo::bench::MedianReporter reporter;
  tolvo::bench::run_interleaved(argc, argv, reporter);
  const double ours = reporter.medians["progress_change/ours"];
  const double bare = reporter.medians["progress_change/bare"];
  // Both medians must be positive, which guards the division: 11.0 us against 10.0 us prints
  // 1.100.
  if (ours > 0 && bare > 0)
    std::printf("\nprogress change: update_task_state %.1f us, bare update_one %.1f us, ours/bare %.3f (aim <= 1.1)\n",
                ours, bare, ours / bare);
  benchmark::Shutdown();
  return 0;
}
