#pragma once
// Support of the crash-recovery tests: the built programs started in one temporary run folder,
// as scripts/demo starts them, each writing its output to a log file there; kills by the ids the
// test started; and the checks made after every kill, read from the database files.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/bridge/frames.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/temp_dir_test_support.h"
#include "tests/program_test_support.h"

namespace tolvo::recovery_test {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline const std::string kHost = std::string(TOLVO_BINARY_DIR) + "/tools/service_host/service_host";
inline const std::string kEngine = std::string(TOLVO_BINARY_DIR) + "/tools/demo_engine/demo_engine";
inline const std::string kBridge = std::string(TOLVO_BINARY_DIR) + "/tolvo/bridge/tolvo_client_ipc";
inline const std::string kDemoSchema = std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py";

// Waits (bounded) until the condition holds.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "ok" when SQLite finds the file sound.
inline std::string integrity(const std::string& file) {
  core::SqliteConnection conn = core::open_connection(file);
  core::SqliteStatement stmt = conn.prepare("PRAGMA integrity_check");
  return stmt.step() ? stmt.column_text(0) : std::string("no answer");
}

// Every document of a collection by id (none when the file does not exist).
inline std::map<std::string, Json> documents(const std::string& file, const std::string& collection) {
  std::map<std::string, Json> out;
  if (!fs::exists(file)) return out;
  core::TolvoDatabaseSqlite store(file, collection, std::string(), true);
  std::optional<std::vector<Json>> docs = store.find_many(Json::object());
  if (!docs) return out;
  for (const Json& d : *docs)
    if (d.is_object() && d.contains("id") && d["id"].is_string()) out[d["id"].get<std::string>()] = d;
  return out;
}

using process_test::descendants;
using process_test::Program;
using process_test::ProgramOptions;
inline bool alive(pid_t pid) { return process_test::process_alive(pid); }

// The frame of one request to the bridge.
inline std::string bridge_frame(const Json& request) {
  return bridge::framed(request.dump());
}

// The states of the service's task store in which a task is on an engine.
inline const std::set<int> kHeldStates = {3, 4, 5, 6, 7, 8, 10, 15};
// The engine's own task states in which it holds a task (running, paused, creating, ready).
inline const std::set<int> kEngineActiveStates = {4, 6, 101, 100};

// A run folder with the service host, the demo engine and bridges, as scripts/demo starts them.
class RecoveryRun : public ::testing::Test {
 protected:
  // A write to the console of a host that was killed must not end the test.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    for (auto& p : programs) {
      if (p) p->stop(5s);
    }
    // No process of the test is left: neither those it started nor theirs.
    for (pid_t pid : started) {
      EXPECT_TRUE(eventually([&] { return !alive(pid); }, 15s)) << "process " << pid << " is left";
    }
    programs.clear();
  }

  fs::path work() const { return dir.path / "tolvo-work"; }
  std::string database() const { return (work() / "tolvo_database.db").string(); }

  Program& launch(const std::string& executable, std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), executable);
    programs.push_back(std::make_unique<Program>(
        std::move(args), ProgramOptions{(dir.path / log).string(), dir.path.string(), true}));
    Program& p = *programs.back();
    EXPECT_GT(p.pid(), 0);
    started.insert(p.pid());
    return p;
  }
  // Records the process's children too, so that the check at the end covers them.
  void note_children(const Program& p) {
    for (pid_t c : descendants(p.pid())) started.insert(c);
  }

  // The service host; the first start takes a free engine port, later ones keep it.
  // Other test runs on this machine may hold port 20087 for a while: a start that finds it
  // taken is tried again.
  Program& start_host() {
    Program* started_host = nullptr;
    const auto deadline = Clock::now() + 120s;
    for (;;) {
      const size_t before = host_log_starts();
      Program& host = launch(kHost, {"--engine-port", std::to_string(engine_port)}, "service.log");
      const bool ready = eventually([&] { return host_log_starts() > before || !host.alive(); }) &&
                         host_log_starts() > before;
      if (ready || Clock::now() > deadline) {
        EXPECT_TRUE(ready) << read_file(dir.path / "service.log");
        started_host = &host;
        break;
      }
      host.stop(5s);
      std::this_thread::sleep_for(1s);
    }
    Program& host = *started_host;
    if (engine_port == 0) {
      std::smatch m;
      const std::string log = read_file(dir.path / "service.log");
      static const std::regex ready("Service ready: client endpoint [^,]+, engine endpoint [^:]+:([0-9]+)");
      if (std::regex_search(log, m, ready)) engine_port = std::stoi(m[1]);
      EXPECT_NE(engine_port, 0) << log;
    }
    return host;
  }
  size_t host_log_starts() const {
    const std::string log = read_file(dir.path / "service.log");
    size_t n = 0;
    for (size_t at = log.find("Service ready"); at != std::string::npos; at = log.find("Service ready", at + 1)) ++n;
    return n;
  }
  // Registers the demo engine through the service console; answers its config.json.
  std::string register_engine(Program& host) {
    fs::copy_file(kDemoSchema, dir.path / "tolvo_demo_steps.py", fs::copy_options::overwrite_existing);
    host.write_line("em reg " + (dir.path / "tolvo_demo_steps.py").string());
    std::string config;
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(work() / "engines", ec)) {
        if (fs::exists(e.path() / "config.json")) config = (e.path() / "config.json").string();
      }
      return !config.empty();
    }));
    engine_id = fs::path(config).parent_path().filename().string();
    return config;
  }
  Program& start_engine(const std::string& config) {
    return launch(kEngine, {"--config", config}, "engine.log");
  }
  fs::path engine_store() const { return work() / "engines" / engine_id / "engine_data.db"; }
  bool engine_logged_in(size_t times = 1) const {
    const std::string log = read_file(dir.path / "service.log");
    const std::string line = "engine (" + engine_id + ") is log in with full state";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n >= times;
  }

  // A bridge logged in as the anonymous account, its token, and the log it writes to.
  struct Bridge {
    Program* program = nullptr;
    std::string token;
    fs::path log;
  };
  Bridge start_bridge() {
    Bridge b;
    const std::string name = "bridge" + std::to_string(++bridges) + ".log";
    b.log = dir.path / name;
    b.program = &launch(kBridge, {"--login", "e30="}, name);  // "{}": anonymous
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out = read_file(b.log);
      return out.find("&&qx-chunk-end") != std::string::npos;
    })) << out;
    std::smatch m;
    static const std::regex token("\"token\": \"([^\"]+)\"");
    if (std::regex_search(out, m, token)) b.token = m[1].str();
    EXPECT_FALSE(b.token.empty()) << out;
    return b;
  }
  // Sends one request and answers the first reply line that `match` accepts.
  Json bridge_request(Bridge& b, const std::string& request, const Json& args,
                      const std::function<bool(const Json&)>& match) {
    EXPECT_TRUE(b.program->write_raw(bridge_frame({{"session_token", b.token}, {"request", request}, {"args", args}})));
    Json found;
    EXPECT_TRUE(eventually([&] {
      std::istringstream lines(read_file(b.log));
      for (std::string line; std::getline(lines, line);) {
        // The first reply follows the login frame on its line.
        const size_t frame_end = line.rfind("&&qx-chunk-end");
        if (frame_end != std::string::npos) line.erase(0, frame_end + 14);
        const Json reply = Json::parse(line, nullptr, false);
        if (reply.is_object() && reply.contains("code") && match(reply)) found = reply;
      }
      return !found.is_null();
    })) << read_file(b.log);
    return found;
  }

  // A demo task made through the bridge (the client endpoint), as the front end makes it;
  // answers its id. The bridge logs out afterwards.
  std::string create_task(int steps, double step_seconds) {
    Bridge b = start_bridge();
    const Json task = {{"name", "recovery"}, {"schema_id", "tolvo_demo_steps"}, {"state", -1},
                       {"para", {{"steps", steps}, {"step_seconds", step_seconds}}}};
    const Json reply = bridge_request(b, "create_task", {{"task", task}}, [&](const Json& r) {
      return r["body"].is_object() && r["body"].value("name", "") == "recovery" && !created.count(r["body"].value("id", ""));
    });
    EXPECT_EQ(reply.value("code", -1), 0) << reply.dump();
    const std::string made = reply["body"].value("id", "");
    EXPECT_FALSE(made.empty()) << reply.dump();
    b.program->close_input();
    EXPECT_EQ(b.program->wait(30s), 0) << read_file(b.log);
    created.insert(made);
    return made;
  }

  // Every stored task document by id (read from the database file).
  std::map<std::string, Json> tasks() const { return documents(database(), "tasks"); }
  int task_state(const std::string& id) const {
    auto all = tasks();
    auto it = all.find(id);
    return it == all.end() || !it->second.contains("state") ? -1000 : it->second["state"].get<int>();
  }

  // The checks after every kill, once the programs have settled: the database is sound, no task
  // is held by an engine that does not hold it, and every created task is found in one of the
  // states the test allows for it.
  void check_after_kill(const std::map<std::string, std::set<int>>& allowed, bool engine_running) {
    EXPECT_EQ(integrity(database()), "ok");
    std::map<std::string, Json> engine_tasks;
    if (fs::exists(engine_store())) {
      EXPECT_EQ(integrity(engine_store().string()), "ok");
      engine_tasks = documents(engine_store().string(), "tasks");
    }
    const std::map<std::string, Json> all = tasks();
    for (const auto& [id, doc] : all) {
      const int state = doc.value("state", -1000);
      if (!kHeldStates.count(state)) continue;
      auto held = engine_tasks.find(id);
      const bool holds = engine_running && doc.value("engine_id", "") == engine_id && held != engine_tasks.end() &&
                         kEngineActiveStates.count(held->second.value("state", -1000)) > 0;
      EXPECT_TRUE(holds) << "ghost task " << doc.dump();
    }
    for (const std::string& id : created) {
      auto it = all.find(id);
      ASSERT_NE(it, all.end()) << "task " << id << " is gone";
      auto want = allowed.find(id);
      if (want != allowed.end()) {
        EXPECT_TRUE(want->second.count(it->second.value("state", -1000))) << it->second.dump();
      }
    }
  }

  core::test_support::TempDir dir;
  int engine_port = 0;
  std::string engine_id;
  std::set<std::string> created;
  std::vector<std::unique_ptr<Program>> programs;
  std::set<pid_t> started;
  int bridges = 0;
};

}  // namespace tolvo::recovery_test
