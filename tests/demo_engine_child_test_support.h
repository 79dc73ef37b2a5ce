#pragma once
// The demo engine program as a child process of a test or a benchmark: registered on an engine
// manager from the demo schema file (which writes its config.json) and started on that file,
// with its output in a log file so that a long run never blocks on a full pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/manager/engine_manager.h"

namespace tolvo::test_support {

inline std::string demo_engine_program() { return TOLVO_DEMO_ENGINE; }

inline std::string demo_schema_file() { return std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py"; }

struct DemoRegistration {
  std::string engine_id;    // empty when nothing was registered
  std::string config_path;  // absolute
};

// Registers one demo engine on `em` (its managers attached, so that the schema runs) and answers
// the new engine's id and config.json.
inline DemoRegistration register_demo_engine(core::EngineManager& em) {
  std::set<std::string> before;
  for (const auto& e : *em.engines()) before.insert(e->id());
  em.register_engine(std::nullopt, {demo_schema_file()});
  for (const auto& e : *em.engines()) {
    if (before.count(e->id())) continue;
    const auto folder = std::filesystem::absolute(std::filesystem::path(em.work_dir()) / e->id());
    return {e->id(), (folder / "config.json").string()};
  }
  return {};
}

// A running demo_engine. It gets SIGKILL when the thread that started it ends, and the destructor
// kills and reaps it when the test did not end it: no engine outlives its test.
class DemoEngineChild {
 public:
  DemoEngineChild(const std::string& config_path, const std::string& log_path, int max_tasks = 1)
      : _log_path(log_path) {
    std::vector<std::string> args = {demo_engine_program(), "--config", config_path, "--max-tasks",
                                     std::to_string(max_tasks)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    _pid = fork();
    if (_pid == 0) {
      // Only async-signal-safe calls between fork and exec: the parent runs gRPC threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~DemoEngineChild() {
    if (_pid > 0 && !_reaped) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  DemoEngineChild(const DemoEngineChild&) = delete;
  DemoEngineChild& operator=(const DemoEngineChild&) = delete;

  bool started() const { return _pid > 0; }
  pid_t pid() const { return _pid; }
  void signal(int sig) {
    if (_pid > 0 && !_reaped) kill(_pid, sig);
  }
  // Whether it still runs (not yet ended and reaped).
  bool running() {
    if (_pid <= 0 || _reaped) return false;
    return !reap(WNOHANG);
  }
  // Its exit status once ended within `bound`; -1 when it did not end or was ended by a signal.
  int wait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!_reaped) {
      if (reap(WNOHANG)) break;
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return _status;
  }
  // SIGTERM, then the exit status as wait() gives it.
  int terminate(std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    signal(SIGTERM);
    return wait(bound);
  }
  // What it printed so far.
  std::string log() const {
    std::ifstream in(_log_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  bool reap(int flags) {
    int status = 0;
    if (waitpid(_pid, &status, flags) != _pid) return false;
    _reaped = true;
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  std::string _log_path;
  pid_t _pid = -1;
  bool _reaped = false;
  int _status = -1;
};

// Polls `condition` until it holds or `bound` has passed; answers its last value.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace tolvo::test_support
