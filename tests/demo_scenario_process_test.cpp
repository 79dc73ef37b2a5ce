// The main job's scenario on the built programs: the service host on 20087 (engine endpoint on
// an ephemeral port), the demo engine registered through the host's console and started on the
// config.json it got, and the scripted front end driving the bridge through a dataset and a
// three-step task to FINISHED. Every program ends with status 0 and no process is left.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/demo_engine_child_test_support.h"
#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::test_support {
namespace {

namespace fs = std::filesystem;
using core::ChildExit;
using core::ChildProcess;
using namespace std::chrono_literals;

const std::string kHost = std::string(TOLVO_BINARY_DIR) + "/tools/service_host/service_host";
const std::string kBridge = std::string(TOLVO_BINARY_DIR) + "/tolvo/bridge/tolvo_client_ipc";
const std::string kFrontend = std::string(TOLVO_BINARY_DIR) + "/tools/frontend/frontend";

using process_test::descendants;

bool alive(pid_t pid) { return process_test::process_alive(pid); }

int exit_status(const ChildExit& e) { return e.exited ? e.code : 128 + e.signal; }

class DemoScenario : public ::testing::Test {
 protected:
  void TearDown() override { fs::current_path(cwd); }

  // Reads the host's output until `part` shows, within `bound`.
  bool host_says(const std::string& part, std::chrono::seconds bound = 60s) {
    host->read_until([&](const std::string& out, const std::string& err) {
      return out.find(part) != std::string::npos || err.find(part) != std::string::npos;
    }, Clock::now() + bound);
    return host->out().find(part) != std::string::npos || host->err().find(part) != std::string::npos;
  }
  // Keeps the host's pipes drained and notes every process of the run meanwhile.
  void pump(std::chrono::milliseconds d) {
    host->read_until([](const std::string&, const std::string&) { return false; }, Clock::now() + d);
    for (pid_t p : descendants(getpid())) seen.insert(p);
  }

  using Clock = std::chrono::steady_clock;
  fs::path cwd = fs::current_path();
  core::test_support::TempDir dir;
  std::unique_ptr<ChildProcess> host;
  std::set<pid_t> seen;
};

TEST_F(DemoScenario, FrontEndThroughBridgeHostAndDemoEngine) {
  // The host in a folder of its own; its console is its standard input.
  fs::current_path(dir.path);
  core::ChildStart started = ChildProcess::start(kHost, {"--engine-port", "0"});
  fs::current_path(cwd);
  ASSERT_TRUE(started.child) << started.error;
  host = std::move(started.child);
  ASSERT_TRUE(host_says("Service ready")) << host->err();

  // Registered through the console from a copy in the run's folder (console paths hold no blank).
  const fs::path schema = dir.path / "tolvo_demo_steps.py";
  fs::copy_file(demo_schema_file(), schema);
  ASSERT_TRUE(host->write_input("em reg " + schema.string() + "\n", Clock::now() + 10s).ok());
  fs::path config;
  for (const auto deadline = Clock::now() + 60s; config.empty() && Clock::now() < deadline;) {
    pump(100ms);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path / "tolvo-work" / "engines", ec))
      if (fs::exists(e.path() / "config.json")) config = e.path() / "config.json";
  }
  ASSERT_FALSE(config.empty()) << host->err();
  const std::string engine_id = config.parent_path().filename().string();
  ASSERT_TRUE(host->write_input("em list\n", Clock::now() + 10s).ok());
  ASSERT_TRUE(host_says(engine_id)) << host->out();

  DemoEngineChild engine(config.string(), (dir.path / "engine.log").string());
  ASSERT_TRUE(engine.started());

  started = ChildProcess::start(kFrontend, {"--bridge", kBridge, "--log-dir", dir.path.string(), "--timeout", "60"});
  ASSERT_TRUE(started.child) << started.error;
  std::unique_ptr<ChildProcess> frontend = std::move(started.child);
  for (const auto deadline = Clock::now() + 240s; !frontend->has_exited() && Clock::now() < deadline;) {
    frontend->read_until([](const std::string&, const std::string&) { return false; }, Clock::now() + 100ms);
    pump(10ms);
  }
  frontend->read_until([](const std::string&, const std::string&) { return false; }, Clock::now() + 200ms);
  const std::string said = frontend->out();
  const int frontend_status = exit_status(frontend->stop(5s));
  EXPECT_EQ(frontend_status, 0) << said << "\n--- engine\n" << engine.log() << "\n--- host\n" << host->err();
  EXPECT_NE(said.find("frontend: passed"), std::string::npos) << said;
  // The task's changes reached the front end as notifications, up to FINISHED.
  EXPECT_NE(said.find("notification: "), std::string::npos);
  EXPECT_NE(said.find(" state 12"), std::string::npos) << said;
  EXPECT_NE(said.find("progress 1.0"), std::string::npos) << said;
  // The printed run never shows the session token (64 hexadecimal digits).
  EXPECT_NE(said.find(R"("token": "***")"), std::string::npos) << said;
  EXPECT_FALSE(std::regex_search(said, std::regex("[0-9a-f]{64}"))) << said;
  EXPECT_TRUE(fs::exists(dir.path / "tolvo_client.log"));

  EXPECT_EQ(engine.terminate(), 0) << engine.log();
  host->close_input();  // the end of the console ends the host
  host->read_until([](const std::string&, const std::string&) { return false; }, Clock::now() + 30s);
  EXPECT_EQ(exit_status(host->stop(5s)), 0) << host->err();

  // Nothing of the run is left: the bridge, the schema worker and its children included.
  EXPECT_GE(seen.size(), 4u);  // host, schema worker, engine, front end (and the bridge)
  std::this_thread::sleep_for(500ms);
  for (pid_t p : seen) EXPECT_FALSE(alive(p)) << "process " << p << " is left";
}

}  // namespace
}  // namespace tolvo::test_support
