#pragma once
// The demo engine program as a child process of a test or a benchmark: registered on an engine
// manager from the demo schema file (which writes its config.json) and started on that file,
// with its output in a log file so that a long run never blocks on a full pipe.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_test_support.h"
#include "tolvo/core/manager/engine_manager.h"

namespace tolvo::test_support {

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

// A running demo_engine, its output in a log file. It gets SIGKILL when the thread that started
// it ends, and is killed and reaped when the test did not end it: no engine outlives its test.
class DemoEngineChild : public process_test::Program {
 public:
  DemoEngineChild(const std::string& config_path, const std::string& log_path, int max_tasks = 1)
      : Program(process_test::demo_engine_command({"--config", config_path, "--max-tasks", std::to_string(max_tasks)}),
                log_path),
        _log_path(log_path),
        _engine_log_path((std::filesystem::path(config_path).parent_path() / "logs" / "tolvo_engine.log").string()) {}

  bool started() const { return running(); }
  // SIGTERM, then the exit status as wait() gives it.
  int terminate(std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    signal(SIGTERM);
    return wait(bound);
  }
  // What it printed so far, then the engine's log file beside its config.json (shared by every
  // program started on that file).
  std::string log() const { return read(_log_path) + read(_engine_log_path); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string _log_path;
  std::string _engine_log_path;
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
