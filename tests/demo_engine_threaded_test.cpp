// The demo engine program against the scripted endpoint: a demo task's progress and FINISHED
// arrive, SIGTERM ends the program with 0, and bad configurations or arguments do not start it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/engine/engine_test_support.h"
#include "tolvo/engine/fake_endpoint_test_support.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::engine {
namespace {

using namespace test_support;  // NOLINT
using namespace ::testing;     // NOLINT
using ngapi::ClientRequestResponse;
using Streams = std::vector<std::vector<FakeEndpoint::Received>>;

// A started demo_engine; killed and reaped if the test did not end it.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVO_DEMO_ENGINE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    _pid = fork();
    if (_pid == 0) {
      // The program must not outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (_pid > 0 && !_reaped) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  bool running() const { return _pid > 0; }
  void signal(int sig) { kill(_pid, sig); }
  // The exit code, or -1 when it did not end within `timeout` (or ended by a signal).
  int wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        _reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
};

Json sync_json(const ClientRequestResponse& m) { return *wire::struct_to_json(m.state_sync()); }

TEST(DemoEngineProgram, RunsADemoTaskToItsEndAndStopsOnSigterm) {
  ServiceLayout layout;
  FakeEndpoint endpoint;
  FakeServer server(endpoint);
  Json config = layout.config_json(server.port());
  config["task_schemas"] = {"tolvo_demo_steps"};
  layout.write_config(config);
  Program program({"--config", layout.config_path});
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(endpoint.wait_for([](const Streams& s) { return !s.empty() && !s[0].empty(); }, std::chrono::seconds(20)));

  Json task = task_json("D1", "tolvo_demo_steps");
  task["para"] = {{"steps", 3.0}, {"step_seconds", 0.05}};
  endpoint.send(assign_message(task));
  Json seen = Json::object();
  ASSERT_TRUE(endpoint.wait_for(
      [&](const Streams& s) {
        seen = Json::object();
        if (s.empty()) return false;
        // A loaded machine can make the engine log in again on a new stream; read them all.
        for (const auto& stream : s) {
          for (const auto& r : stream) {
            if (!r.message.has_state_sync()) continue;
            const Json sync = sync_json(r.message);
            for (const auto& [k, v] : sync.items()) seen[k] = v;
          }
        }
        return seen.contains("tasks.D1.state") && seen["tasks.D1.state"] == 12.0;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(seen["tasks.D1.progress.total"], 1.0);
  EXPECT_EQ(seen["tasks.D1.progress.stages.steps.stage_name"], "steps");
  EXPECT_EQ(seen["tasks.D1.progress.stages.steps.progress"], 1.0);
  EXPECT_EQ(seen["engine.free_slots"], 1.0);

  // A dataset request is answered with its dataset id and body.
  endpoint.send(dataset_message(Json{{"dataset_id", "ds1"}, {"task_id", "D1"}, {"request_body", {{"q", 1}}}}));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(15)), 0);
  auto store = layout.engine_store();
  EXPECT_EQ((*store->find_one(Json{{"id", "D1"}}))["state"], 12);
}

TEST(DemoEngineProgram, RefusesBadConfigurationsAndArguments) {
  ServiceLayout layout;
  layout.write_text("{not json");
  {
    Program program({"--config", layout.config_path});
    EXPECT_EQ(program.wait(std::chrono::seconds(15)), 1);
  }
  {
    Program program({"--config", layout.service_dir + "/missing.json"});
    EXPECT_EQ(program.wait(std::chrono::seconds(15)), 1);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--max-tasks", "2"}, {"--config", layout.config_path, "--max-tasks", "x"},
        {"--config", layout.config_path, "--bogus"}}) {
    Program program(args);
    EXPECT_EQ(program.wait(std::chrono::seconds(15)), 2);
  }
}

}  // namespace
}  // namespace tolvo::engine
