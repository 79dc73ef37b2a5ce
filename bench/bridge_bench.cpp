// The bridge tolvo_client_ipc as the front end runs it, on real processes: the service host on
// port 20087 (so not in CI; the schema worker is warmed by the host's start) and the bridge
// logged in to it. Each part beside a baseline from the same run:
//
// 1. FramedDatasetMeta: a framed get_dataset_meta to its reply line, against the same call made
//    in this process on a session of its own plus a bare pipe round trip (through cat) of the
//    request frame's bytes. "ratio" is the bridge's median over the baseline's.
// 2. TaskWriteToNotification: a write to the `tasks` table of the service's database to the
//    bridge's notification line, against a bare change monitor at 1 s on the same file that sees
//    the same writes. The writes come at random phases of the one-second poll. The aim: a p99
//    within 50 ms of the bare monitor's.
// 3. CreateToRunningAndFinished: create_task (a demo task of one 1.5 s step) through the bridge
//    to the notifications of RUNNING and FINISHED, with the demo engine registered through the
//    host's console, against the sum of the path's timers: the scheduler's pass (0.5 s), the
//    engine's message interval (a read of 1 s, a heartbeat after 2 s idle), the handler's
//    one-second take, and the bridge's monitor (1 s).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "bench/process_bench_support.h"
#include "tests/demo_engine_child_test_support.h"
#include "tolvo/bridge/frames.h"
#include "tolvo/client/client_session.h"
#include "tolvo/core/store/change_monitor.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/child_process.h"

namespace tolvo::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::ChildProcess;
using core::Json;

const std::string kHost = std::string(TOLVO_BINARY_DIR) + "/tools/service_host/service_host";
const std::string kBridge = std::string(TOLVO_BINARY_DIR) + "/tolvo/bridge/tolvo_client_ipc";

bool never(const std::string&, const std::string&) { return false; }

// The host on 20087 in a scratch folder, and a bridge logged in to it.
class Road {
 public:
  Road() : folder(make_bench_folder("bridge_bench")) {
    const fs::path cwd = fs::current_path();
    fs::current_path(folder);
    core::ChildStart started = ChildProcess::start(kHost, {"--engine-port", "0"});
    fs::current_path(cwd);
    if (!started.child) throw std::runtime_error("the host did not start: " + started.error);
    host = std::move(started.child);
    if (!host_says("Service ready")) throw std::runtime_error("the host is not ready: " + host->err());

    const Json config{{"verbose", {{"stream", "file"}, {"log_dir", folder}}}};
    started = ChildProcess::start(kBridge, {"--config", core::base64_encode(config.dump()), "--login",
                                            core::base64_encode("{}")});
    if (!started.child) throw std::runtime_error("the bridge did not start: " + started.error);
    bridge = std::move(started.child);
    const Json login = read_login();
    if (login.value("code", -1) != 0) throw std::runtime_error("the bridge did not log in: " + login.dump());
    token = login["body"]["token"];
  }
  ~Road() {
    engine.reset();
    if (bridge) bridge->stop(5s);
    if (host) {
      host->close_input();
      host->read_until(never, Clock::now() + 20s);
      host->stop(5s);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  bool host_says(const std::string& part, std::chrono::seconds bound = 60s) {
    auto has = [&](const std::string& out, const std::string& err) {
      return out.find(part) != std::string::npos || err.find(part) != std::string::npos;
    };
    host->read_until(has, Clock::now() + bound);
    return has(host->out(), host->err());
  }
  Json read_login() {
    const std::regex header("&&qx-chunk\\$([0-9]{10})");
    Json result;
    bridge->read_until(
        [&](const std::string& out, const std::string&) {
          std::smatch m;
          if (!std::regex_search(out, m, header)) return false;
          const size_t at = size_t(m.position(0)) + 21, length = std::stoul(m[1]);
          if (out.size() < at + length + 14) return false;
          result = Json::parse(out.substr(at, length), nullptr, false);
          bridge->out().erase(0, at + length + 14);
          return true;
        },
        Clock::now() + 60s);
    return result;
  }
  // Sends one request and answers its reply line.
  Json request(const std::string& name, const Json& args) {
    const Json r{{"session_token", token}, {"request", name}, {"args", args}};
    bridge->write_input(bridge::framed(r.dump()), Clock::now() + 10s);
    bridge->read_until([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                       Clock::now() + 60s);
    const size_t nl = bridge->out().find('\n');
    if (nl == std::string::npos) return Json();
    Json line = Json::parse(bridge->out().substr(0, nl), nullptr, false);
    bridge->out().erase(0, nl + 1);
    return line;
  }
  // Reads the bridge's standard error until a notification line holds `part`; when it came.
  std::optional<Clock::time_point> notified(const std::string& part, std::chrono::seconds bound = 30s) {
    std::optional<Clock::time_point> at;
    bridge->read_until(
        [&](const std::string&, const std::string& err) {
          if (err.find(part) == std::string::npos) return false;
          at = Clock::now();
          return true;
        },
        Clock::now() + bound);
    if (at) bridge->err().clear();
    return at;
  }
  std::string database() const { return folder + "/tolvo-work/tolvo_database.db"; }

  std::string folder;
  std::unique_ptr<ChildProcess> host;
  std::unique_ptr<ChildProcess> bridge;
  std::unique_ptr<test_support::DemoEngineChild> engine;
  std::string token;
};

void FramedDatasetMeta(benchmark::State& state) {
  Road road;
  const Json created = road.request("create_dataset", {{"dataset", {{"name", "bench"}}}});
  if (created.value("code", -1) != 0) {
    state.SkipWithError("no dataset");
    return;
  }
  const std::string ds = created["body"]["id"];
  client::ClientSessionOptions options;
  client::ClientSession session(core::ClientLoginInfo(Json::object()), options);
  core::ChildStart cat = ChildProcess::start("/bin/cat", {});
  if (!cat.child) {
    state.SkipWithError("no cat");
    return;
  }
  const Json request{{"session_token", road.token}, {"request", "get_dataset_meta"}, {"args", {{"dataset_id", ds}}}};
  const std::string bytes = bridge::framed(request.dump());
  int64_t failures = 0;
  run_alternating(
      state,
      Side{"bridge",
           [&](int64_t) {
             road.bridge->write_input(bytes, Clock::now() + 10s);
             road.bridge->read_until(
                 [](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                 Clock::now() + 10s);
             const size_t nl = road.bridge->out().find('\n');
             failures += nl == std::string::npos;
             road.bridge->out().erase(0, nl == std::string::npos ? 0 : nl + 1);
           }},
      Side{"call_and_pipe", [&](int64_t) {
             failures += session.get_dataset_meta(ds).value("code", -1) != 0;
             cat.child->write_input(bytes, Clock::now() + 10s);
             cat.child->read_until(
                 [&](const std::string& out, const std::string&) { return out.size() >= bytes.size(); },
                 Clock::now() + 10s);
             cat.child->out().clear();
           }});
  state.counters["failures"] = double(failures);
}
BENCHMARK(FramedDatasetMeta)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void TaskWriteToNotification(benchmark::State& state) {
  Road road;
  client::ClientSessionOptions options;
  client::ClientSession session(core::ClientLoginInfo(Json::object()), options);
  const std::string account = session.account_id();

  auto tasks = std::make_shared<core::TolvoDatabaseSqlite>(road.database(), "tasks");
  {
    sqlite3* db = bare_open(road.database());
    sqlite3_exec(db, (std::string("CREATE TABLE bench_changes") + core::kChangeTableColumns).c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_close_v2(db);
  }
  if (!tasks->add_monitor_trigger("bench_changes")) {
    state.SkipWithError("no triggers for the bare monitor");
    return;
  }
  std::mutex seen_mutex;
  std::map<std::string, Clock::time_point> bare_seen;  // name written -> when the bare monitor had it
  core::TolvoDatabaseChangeMonitor monitor(
      core::DatabaseConfig(Json{{"name", road.database()}, {"collection", "bench_changes"}}),
      [&](std::vector<core::DatabaseRowUpdate> updates) {
        const auto now = Clock::now();
        std::lock_guard lock(seen_mutex);
        for (const auto& u : updates)
          if (u.value().is_object() && u.value().contains("name") && u.value()["name"].is_string())
            bare_seen.emplace(u.value()["name"].get<std::string>(), now);
      },
      1.0);
  const std::string tid = "900000000000000000000001";
  tasks->insert_one(Json{{"id", tid}, {"owner", account}, {"schema_id", "tolvo_demo_steps"}, {"state", 2},
                         {"time_created", 1.0}, {"name", "start"}});
  road.notified(tid);

  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, 999);
  std::vector<double> ours, bare;
  int64_t k = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
    const std::string name = "write" + std::to_string(k++);
    const auto written = Clock::now();
    tasks->update_one(Json{{"id", tid}}, Json{{"$set", {{"name", name}}}});
    std::optional<Clock::time_point> at = road.notified("\"" + name + "\"");
    if (!at) {
      state.SkipWithError("no notification");
      return;
    }
    ours.push_back(ms_between(written, *at));
    std::optional<Clock::time_point> bare_at;
    for (const auto until = Clock::now() + 5s; !bare_at && Clock::now() < until;) {
      {
        std::lock_guard lock(seen_mutex);
        auto it = bare_seen.find(name);
        if (it != bare_seen.end()) bare_at = it->second;
      }
      if (!bare_at) std::this_thread::sleep_for(5ms);
    }
    if (bare_at) bare.push_back(ms_between(written, *bare_at));
  }
  tasks->remove_monitor_trigger("bench_changes");
  state.counters["bridge_median_ms"] = percentile(ours, 0.5);
  state.counters["bridge_p99_ms"] = percentile(ours, 0.99);
  state.counters["bare_median_ms"] = percentile(bare, 0.5);
  state.counters["bare_p99_ms"] = percentile(bare, 0.99);
  state.counters["p99_over_bare_ms"] = percentile(ours, 0.99) - percentile(bare, 0.99);
}
BENCHMARK(TaskWriteToNotification)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void CreateToRunningAndFinished(benchmark::State& state) {
  Road road;
  const fs::path schema = fs::path(road.folder) / "tolvo_demo_steps.py";
  fs::copy_file(test_support::demo_schema_file(), schema);
  road.host->write_input("em reg " + schema.string() + "\n", Clock::now() + 10s);
  fs::path config;
  for (const auto until = Clock::now() + 60s; config.empty() && Clock::now() < until;) {
    road.host->read_until(never, Clock::now() + 100ms);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(road.folder) / "tolvo-work" / "engines", ec))
      if (fs::exists(e.path() / "config.json")) config = e.path() / "config.json";
  }
  if (config.empty()) {
    state.SkipWithError("the demo engine was not registered");
    return;
  }
  road.engine = std::make_unique<test_support::DemoEngineChild>(config.string(), road.folder + "/engine.log");
  std::this_thread::sleep_for(3s);  // its login

  std::vector<double> to_running, to_finished;
  for (auto _ : state) {
    const auto sent = Clock::now();
    const Json created = road.request(
        "create_task", {{"task", {{"schema_id", "tolvo_demo_steps"}, {"state", -1}, {"para", {{"steps", 1}, {"step_seconds", 1.5}}}}}});
    if (created.value("code", -1) != 0) {
      state.SkipWithError(("create_task failed: " + created.dump()).c_str());
      return;
    }
    const std::string tid = created["body"]["id"];
    std::optional<Clock::time_point> running, finished;
    for (const auto until = Clock::now() + 60s; !finished && Clock::now() < until;) {
      road.bridge->read_until(never, Clock::now() + 20ms);
      std::string& err = road.bridge->err();
      for (size_t nl; (nl = err.find('\n')) != std::string::npos; err.erase(0, nl + 1)) {
        const Json line = Json::parse(err.substr(0, nl), nullptr, false);
        if (!line.is_object() || !line.contains("body") || !line["body"].contains("update")) continue;
        for (const Json& change : line["body"]["update"]) {
          if (change.value("id", "") != tid || !change.contains("value") || !change["value"].contains("state")) continue;
          const double s = change["value"]["state"].get<double>();
          if (s == 4 && !running) running = Clock::now();
          if (s == 12 && !finished) finished = Clock::now();
        }
      }
    }
    if (!finished) {
      state.SkipWithError("the task did not finish");
      return;
    }
    if (running) to_running.push_back(ms_between(sent, *running));
    to_finished.push_back(ms_between(sent, *finished));
  }
  state.counters["to_running_median_ms"] = percentile(to_running, 0.5);
  state.counters["to_running_max_ms"] = percentile(to_running, 1.0);
  state.counters["to_finished_median_ms"] = percentile(to_finished, 0.5);
  state.counters["to_finished_max_ms"] = percentile(to_finished, 1.0);
  state.counters["running_seen"] = double(to_running.size());
  // The timers on the way to RUNNING: a scheduler pass, the engine's next message (idle: a
  // heartbeat after 2 s plus a 1 s read), the one-second take, the engine's report at its next
  // read, the bridge's monitor.
  state.counters["timers_to_running_ms"] = 500 + 3000 + 1000 + 1000 + 1000;
  state.counters["timers_to_finished_ms"] = 500 + 3000 + 1000 + 1500 + 1000 + 1000;
}
BENCHMARK(CreateToRunningAndFinished)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvo::bench

int main(int argc, char** argv) { return tolvo::bench::run_logging_to_file(argc, argv, "bridge_bench"); }
