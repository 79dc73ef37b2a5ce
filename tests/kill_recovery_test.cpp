// Crash recovery with the real programs: the service host, the demo engine and the bridge,
// killed with SIGKILL at the worst moments and started again. Tasks are made through the bridge. States are read from the database
// files; after each kill the checks of check_after_kill hold.
#include "tests/recovery_test_support.h"
#include "tolvo/core/service/accounts.h"

namespace tolvo::recovery_test {
namespace {

constexpr int kAssigning = 3, kRunning = 4, kFinished = 12, kInterrupted = 13, kLostEngine = 16;
constexpr int kWaitingForDataset = 19, kTaskCorrupted = 100;
constexpr int kBuilding = 10, kComplete = 12, kCorrupted = 13;

class RecoveryKill : public RecoveryRun {
 protected:
  // A folder of `n` copies of a fixture image: enough ExifTool batches for a build of seconds.
  fs::path image_folder(int n) {
    const fs::path folder = dir.path / "images";
    fs::create_directories(folder);
    const fs::path source = fs::path(TOLVO_SOURCE_DIR) / "tests" / "fixtures" / "images" / "GPS.jpg";
    for (int i = 0; i < n; ++i) fs::copy_file(source, folder / ("img" + std::to_string(i) + ".jpg"));
    return folder;
  }
  std::map<std::string, Json> datasets() const { return documents(database(), "datasets"); }
  Json dataset(const std::string& id) const {
    auto all = datasets();
    auto it = all.find(id);
    return it == all.end() ? Json() : it->second;
  }
  // True once the dataset is BUILDING with some of its items appended.
  bool building_partly(const std::string& id, int total) const {
    const Json doc = dataset(id);
    return doc.is_object() && doc.value("state", -1) == kBuilding && doc.value("count", 0) > 0 &&
           doc.value("count", 0) < total;
  }
};

// Killed between the ASSIGNING write and the engine's first report: the stopped engine never read
// the assignment. Restarted, the engine's login shows it does not hold the task, which is queued
// again and finishes once.
TEST_F(RecoveryKill, ServiceAndEngineBetweenAssigningAndTheFirstReport) {
  Program* host = &start_host();
  const std::string config = register_engine(*host);
  Program* engine = &start_engine(config);
  ASSERT_TRUE(eventually([&] { return engine_logged_in(); })) << read_file(dir.path / "service.log");
  engine->signal(SIGSTOP);
  const std::string id = create_task(2, 0.2);
  ASSERT_TRUE(eventually([&] {
    const Json doc = tasks()[id];
    return doc.value("state", 0) == kAssigning && doc.value("engine_id", "") == engine_id;
  })) << tasks()[id].dump();
  note_children(*host);
  host->kill_now();
  engine->kill_now();
  EXPECT_EQ(task_state(id), kAssigning);  // what the kill leaves

  host = &start_host();
  engine = &start_engine(config);
  ASSERT_TRUE(eventually([&] { return task_state(id) == kFinished; })) << tasks()[id].dump();
  // Once: the engine holds one record of it, and the service queued it again only once.
  const std::map<std::string, Json> held = documents(engine_store().string(), "tasks");
  ASSERT_EQ(held.count(id), 1u);
  EXPECT_EQ(held.at(id)["state"], kFinished);
  const std::string log = read_file(dir.path / "service.log");
  size_t requeued = 0;
  for (size_t at = log.find("Task " + id + " never reached engine"); at != std::string::npos;
       at = log.find("Task " + id + " never reached engine", at + 1))
    ++requeued;
  EXPECT_EQ(requeued, 1u);
  check_after_kill({{id, {kFinished}}}, true);
}

// The service killed while a task runs: the engine logs in again, the task finishes, and a new
// bridge sees it FINISHED.
TEST_F(RecoveryKill, ServiceWhileATaskRuns) {
  Program* host = &start_host();
  const std::string config = register_engine(*host);
  start_engine(config);
  ASSERT_TRUE(eventually([&] { return engine_logged_in(); }));
  const std::string id = create_task(6, 1.0);
  ASSERT_TRUE(eventually([&] { return task_state(id) == kRunning; })) << tasks()[id].dump();
  note_children(*host);
  host->kill_now();
  EXPECT_EQ(task_state(id), kRunning);

  host = &start_host();
  ASSERT_TRUE(eventually([&] { return engine_logged_in(2); }, 60s)) << read_file(dir.path / "service.log");
  ASSERT_TRUE(eventually([&] { return task_state(id) == kFinished; })) << tasks()[id].dump();
  check_after_kill({{id, {kFinished}}}, true);

  // A new bridge reads the task as finished.
  Bridge bridge = start_bridge();
  const Json reply = bridge_request(bridge, "get_task_by_id", {{"task_id", id}},
                                    [&](const Json& r) { return r["body"].is_object() && r["body"].value("id", "") == id; });
  EXPECT_EQ(reply["body"]["state"], kFinished) << reply.dump();
  bridge.program->close_input();  // the end of its input is its logout
  EXPECT_EQ(bridge.program->wait(30s), 0);
}

// The engine killed while a task runs. Restarted on its own store, it reports the task
// INTERRUPTED; restarted on a wiped store, it no longer holds the task, which becomes LOST_ENGINE.
TEST_F(RecoveryKill, EngineWhileATaskRuns) {
  Program& host = start_host();
  const std::string config = register_engine(host);
  Program* engine = &start_engine(config);
  ASSERT_TRUE(eventually([&] { return engine_logged_in(); }));
  const std::string kept = create_task(30, 1.0);
  ASSERT_TRUE(eventually([&] { return task_state(kept) == kRunning; })) << tasks()[kept].dump();
  engine->kill_now();
  EXPECT_EQ(task_state(kept), kRunning);
  engine = &start_engine(config);
  ASSERT_TRUE(eventually([&] { return task_state(kept) == kInterrupted; })) << tasks()[kept].dump();
  check_after_kill({{kept, {kInterrupted}}}, true);

  const std::string wiped = create_task(30, 1.0);
  ASSERT_TRUE(eventually([&] { return task_state(wiped) == kRunning; })) << tasks()[wiped].dump();
  engine->kill_now();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(engine_store().string() + suffix);
  engine = &start_engine(config);
  ASSERT_TRUE(eventually([&] { return task_state(wiped) == kLostEngine; })) << tasks()[wiped].dump();
  EXPECT_EQ(tasks()[wiped]["engine_id"], engine_id);
  check_after_kill({{kept, {kInterrupted}}, {wiped, {kLostEngine}}}, true);
}

// The service host killed while its own manager builds an image set: nothing can finish that
// build, and the next start closes it CORRUPTED (its builder's lock is free), and the task that
// waited for the set takes the CORRUPTED road.
TEST_F(RecoveryKill, HostDuringAnImageSetBuild) {
  constexpr int kImages = 1600;
  const fs::path images = image_folder(kImages);
  Program* host = &start_host();
  register_engine(*host);  // the task's schema; no engine runs
  host->write_line("dm create " + images.string());
  std::string id;
  ASSERT_TRUE(eventually([&] {
    std::smatch m;
    const std::string log = read_file(dir.path / "service.log");
    static const std::regex created("created dataset ([0-9a-f]{32})");
    if (std::regex_search(log, m, created)) id = m[1];
    return !id.empty();
  })) << read_file(dir.path / "service.log");

  // The console makes datasets of no account; this one is handed to the bridge's account (by
  // hand, one statement beside the builder's) so that its task may read it.
  {
    core::SqliteConnection conn = core::open_connection(database());
    conn.prepare("UPDATE datasets SET datasets_data = json_set(datasets_data, '$.owner', '" +
                 std::string(core::ANONYMOUS_ACCOUNT_ID) + "') WHERE json_extract(datasets_data, '$.id') = '" + id + "'")
        .step();
  }
  Bridge bridge = start_bridge();
  const Json task = {{"name", "waits"}, {"schema_id", "tolvo_demo_steps"}, {"state", -1},
                     {"dataset_in", {id}}, {"complete_dataset_in", true},
                     {"para", {{"steps", 1}, {"step_seconds", 0.1}}}};
  const Json reply = bridge_request(bridge, "create_task", {{"task", task}}, [](const Json&) { return true; });
  ASSERT_EQ(reply.value("code", -1), 0) << reply.dump() << read_file(dir.path / "service.log");
  const std::string waiting = reply["body"].value("id", "");
  ASSERT_FALSE(waiting.empty()) << reply.dump();
  bridge.program->close_input();
  EXPECT_EQ(bridge.program->wait(30s), 0);
  EXPECT_EQ(task_state(waiting), kWaitingForDataset);

  ASSERT_TRUE(eventually([&] { return building_partly(id, kImages); })) << dataset(id).dump();
  note_children(*host);
  host->kill_now();
  EXPECT_EQ(dataset(id).value("state", -1), kBuilding);  // what the kill leaves

  host = &start_host();
  EXPECT_EQ(dataset(id).value("state", -1), kCorrupted);
  EXPECT_NE(read_file(dir.path / "service.log").find("dataset " + id + " build was interrupted"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return task_state(waiting) == kTaskCorrupted; })) << tasks()[waiting].dump();
}

// A build in a live bridge outlives a restart of the service: the new service sees its builder's
// lock held and leaves the set alone, and the bridge finishes it.
TEST_F(RecoveryKill, ServiceRestartWhileABridgeBuilds) {
  constexpr int kImages = 1600;
  const fs::path images = image_folder(kImages);
  Program* host = &start_host();
  Bridge bridge = start_bridge();
  const Json made = bridge_request(
      bridge, "create_dataset",
      {{"dataset", {{"type", 10}, {"name", "outlives"}}},
       {"options", {{"build_after_creation", true}, {"source", {{"type", 1}, {"uri", images.string()}}}}}},
      [](const Json& r) { return r["body"].is_object() && r["body"].value("name", "") == "outlives"; });
  const std::string id = made["body"].value("id", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  ASSERT_TRUE(eventually([&] { return building_partly(id, kImages); })) << dataset(id).dump();

  note_children(*host);
  host->kill_now();
  host = &start_host();
  EXPECT_EQ(read_file(dir.path / "service.log").find("dataset " + id + " build was interrupted"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return dataset(id).value("state", -1) != kBuilding; }, 120s)) << dataset(id).dump();
  EXPECT_EQ(dataset(id).value("state", -1), kComplete);
  EXPECT_EQ(dataset(id).value("count", -1), kImages);
  EXPECT_FALSE(fs::exists(work() / "datasets" / id / "build.lock"));
  bridge.program->close_input();
  EXPECT_EQ(bridge.program->wait(30s), 0);
}

// The bridge killed while subscribed leaves its change table and triggers; the service's next
// start drops them, and nothing else changes.
TEST_F(RecoveryKill, BridgeWhileSubscribed) {
  Program* host = &start_host();
  Bridge bridge = start_bridge();
  auto count = [&](const std::string& type) {
    core::SqliteConnection conn = core::open_connection(database());
    core::SqliteStatement stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = '" + type + "'");
    return stmt.step() ? std::stoi(stmt.column_text(0)) : -1;
  };
  ASSERT_TRUE(eventually([&] { return count("trigger") > 0; }));
  const int tables_before = count("table");
  const auto datasets_before = documents(database(), "datasets");
  const auto tasks_before = tasks();
  bridge.program->kill_now();
  EXPECT_GT(count("trigger"), 0);  // what the kill leaves

  EXPECT_EQ(host->stop(15s), 0);
  host = &start_host();
  EXPECT_EQ(count("trigger"), 0);
  EXPECT_LT(count("table"), tables_before);  // the change table is gone
  EXPECT_EQ(documents(database(), "datasets"), datasets_before);
  EXPECT_EQ(tasks(), tasks_before);
  check_after_kill({}, false);
}

}  // namespace
}  // namespace tolvo::recovery_test
