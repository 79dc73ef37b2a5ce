#pragma once
// Test helpers for task schemas: the demo engine's schema file and a log capture that also
// lets debug lines through.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/program_test_support.h"

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core::testing {

inline std::string demo_schema_path() {
  return std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py";
}

inline std::string demo_schema_text() {
  std::ifstream in(demo_schema_path(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A schema whose three records accept anything.
inline constexpr const char* kOpenSchema = R"(
class DatasetInput:
    def __init__(self, **kw): pass
class TaskParameters:
    def __init__(self, **kw): pass
class TaskSchema:
    def __init__(self, **kw): pass
)";

// A stand-in for the interpreter (SchemaRunnerSettings::python) for faults the real worker
// cannot show: it runs the real worker and writes, for each line the worker answers, the lines
// that the Python function `edit(line)` returns (`edit` is given as source text).
inline std::string write_editing_worker(const std::filesystem::path& dir, const std::string& edit) {
  const std::string path = (dir / "editing_worker").string();
  std::ofstream(path) << "#!/usr/bin/python3 -I\n"
                         "import json, os, subprocess, sys\n"
                      << edit
                      << "\nworker = subprocess.Popen(['/usr/bin/python3'] + sys.argv[1:], stdout=subprocess.PIPE)\n"
                         "for raw in worker.stdout:\n"
                         "    for line in edit(raw.decode().rstrip('\\n')):\n"
                         "        os.write(1, (line + '\\n').encode())\n";
  chmod(path.c_str(), 0755);
  return path;
}

// The live processes below this one (a zombie has ended: in the tests, which adopt orphans,
// the orphans' zombies wait for the fixture to reap them).
inline size_t live_descendants() {
  for (;;) {
    try {
      size_t n = 0;
      for (pid_t p : process_test::descendants(getpid())) n += process_test::process_alive(p);
      return n;
    } catch (const std::exception&) {
      // A process ended while its /proc entry was read: count again.
    }
  }
}

// Waits up to 3 s until at most `count` processes live below this one.
inline bool descendants_settle_at(size_t count) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (live_descendants() > count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits up to 3 s until no process of the group `pgid` exists, a zombie included.
inline bool group_gone(pid_t pgid) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Captures every line from debug level up while it lives.
class SchemaLogCapture : public LogCapture {
 public:
  SchemaLogCapture() : _old_level(logger().level()) { logger().set_level(DEBUG); }
  ~SchemaLogCapture() { logger().set_level(_old_level); }

 private:
  int _old_level;
};

}  // namespace tolvo::core::testing
