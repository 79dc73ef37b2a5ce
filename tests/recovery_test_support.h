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

#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/temp_dir_test_support.h"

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

// The ids of every live process whose parent is `pid`, and theirs (read from /proc).
inline std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// A live process that is not a zombie.
inline bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One started program: its standard output and error go to `log`, its standard input is a pipe
// (the service host's console). It dies with the test process.
class Program {
 public:
  Program(const std::string& executable, const std::vector<std::string>& args, const fs::path& cwd,
          const fs::path& log) {
    std::vector<std::string> all{executable};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd_text = cwd.string(), log_text = log.string();
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    const int out = open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    _pid = fork();
    if (_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(cwd_text.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out);
    _input = in[1];
  }
  ~Program() {
    if (_input >= 0) close(_input);
    kill_now();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return _pid; }
  bool write_raw(const std::string& text) {
    return _input >= 0 && ::write(_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool write_line(const std::string& line) { return write_raw(line + "\n"); }
  void close_input() {
    if (_input >= 0) close(_input);
    _input = -1;
  }
  void signal(int sig) {
    if (_pid > 0 && !_reaped) kill(_pid, sig);
  }
  // The exit status (128 + signal when killed), or -1 when it did not end within `bound`.
  int wait(std::chrono::milliseconds bound = 30s) {
    if (_reaped) return _status;
    const auto end = Clock::now() + bound;
    do {
      int status = 0;
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _reaped = true;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return _status;
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return -1;
  }
  // SIGKILL (also to a stopped process) and reap.
  void kill_now() {
    if (_pid <= 0 || _reaped) return;
    kill(_pid, SIGKILL);
    wait(10s);
  }
  // SIGTERM, then SIGKILL after the grace.
  int stop(std::chrono::milliseconds grace = 15s) {
    if (_pid <= 0) return -1;
    if (_reaped) return _status;
    close_input();
    signal(SIGTERM);
    const int status = wait(grace);
    if (status != -1) return status;
    kill_now();
    return -1;
  }

 private:
  pid_t _pid = -1;
  int _input = -1;
  bool _reaped = false;
  int _status = -1;
};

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

  Program& launch(const std::string& executable, const std::vector<std::string>& args, const std::string& log) {
    programs.push_back(std::make_unique<Program>(executable, args, dir.path, dir.path / log));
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
      const bool ready = eventually([&] { return host_log_starts() > before || host.wait(0ms) != -1; }) &&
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

  // A demo task made through the service console; answers its id.
  std::string create_task(Program& host, int steps, double step_seconds) {
    std::set<std::string> before;
    for (const auto& [id, doc] : tasks()) before.insert(id);
    std::ostringstream line;
    line << "tm create tolvo_demo_steps none {\"steps\":" << steps << ",\"step_seconds\":" << step_seconds << "}";
    host.write_line(line.str());
    std::string made;
    EXPECT_TRUE(eventually([&] {
      for (const auto& [id, doc] : tasks())
        if (!before.count(id)) made = id;
      return !made.empty();
    })) << read_file(dir.path / "service.log");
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
};

}  // namespace tolvo::recovery_test
