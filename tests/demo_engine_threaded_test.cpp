// The demo engine program against the scripted endpoint: a demo task's progress and FINISHED
// arrive, SIGTERM ends the program with 0, and bad configurations or arguments do not start it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_test_support.h"
#include "tolvo/engine/engine_test_support.h"
#include "tolvo/engine/fake_endpoint_test_support.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::engine {
namespace {

using namespace test_support;  // NOLINT
using namespace ::testing;     // NOLINT
using ngapi::ClientRequestResponse;
using Streams = std::vector<std::vector<FakeEndpoint::Received>>;
using tolvo::process_test::demo_engine_command;
using tolvo::process_test::Program;

// Runs the demo engine program as a child process against a fake service endpoint. The first test
// waits for the engine's first message, assigns a task, gathers state syncs until the task is
// finished, stops the program with SIGTERM and reads the task back from the engine's store. The
// second starts the program on unusable input and checks its exit status: 1 for a bad
// configuration file, 2 for bad arguments. sync_json() dereferences the conversion's result, so it
// needs a sync that converts.
Json sync_json(const ClientRequestResponse& m) { return *wire::struct_to_json(m.state_sync()); }

TEST(DemoEngineProgram, RunsADemoTaskToItsEndAndStopsOnSigterm) {
  ServiceLayout layout;
  FakeEndpoint endpoint;
  FakeServer server(endpoint);
  // The server comes before the configuration, which carries its port, and the file must be
  // written before the program starts.
  Json config = layout.config_json(server.port());
  config["task_schemas"] = {"tolvo_demo_steps"};
  layout.write_config(config);
  Program program(demo_engine_command({"--config", layout.config_path}));
  ASSERT_TRUE(program.running());
  ASSERT_TRUE(endpoint.wait_for([](const Streams& s) { return !s.empty() && !s[0].empty(); }, std::chrono::seconds(20)));

  Json task = task_json("D1", "tolvo_demo_steps");
  task["para"] = {{"steps", 3.0}, {"step_seconds", 0.05}};
  endpoint.send(assign_message(task));
  Json seen = Json::object();
  ASSERT_TRUE(endpoint.wait_for(
      [&](const Streams& s) {
        // The predicate can run many times and rereads the whole history on each run, so the merge
        // starts afresh.
        seen = Json::object();
        if (s.empty()) return false;
        // A loaded machine can make the engine log in again on a new stream; read them all.
        for (const auto& stream : s) {
          for (const auto& r : stream) {
            if (!r.message.has_state_sync()) continue;
            const Json sync = sync_json(r.message);
            // Syncs are flat objects with dotted keys and the later value wins: a state sent as 4
            // and then as 12 ends as 12.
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
  // The store is opened only after the program has ended, so this is the state it left behind.
  auto store = layout.engine_store();
  EXPECT_EQ((*store->find_one(Json{{"id", "D1"}}))["state"], 12);
}

TEST(DemoEngineProgram, RefusesBadConfigurationsAndArguments) {
  ServiceLayout layout;
  layout.write_text("{not json");
  {
    Program program(demo_engine_command({"--config", layout.config_path}));
    EXPECT_EQ(program.wait(std::chrono::seconds(15)), 1);
  }
  {
    Program program(demo_engine_command({"--config", layout.service_dir + "/missing.json"}));
    EXPECT_EQ(program.wait(std::chrono::seconds(15)), 1);
  }
  {
    // 100,000 levels: refused while it is parsed, before anything copies it.
    const std::string text = layout.config_json().dump();
    // The 99,999 brackets inside the outer object make 100,000 levels. substr(1) drops the opening
    // brace of the valid configuration, so its members follow the deep one in the same object.
    layout.write_text("{\"deep\": " + std::string(99999, '[') + std::string(99999, ']') + ", " + text.substr(1));
    const std::string output = layout.service_dir + "/deep.out";
    Program program(demo_engine_command({"--config", layout.config_path}), output);
    EXPECT_EQ(program.wait(std::chrono::seconds(15)), 1);
    std::ifstream in(output);
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(printed, "invalid configuration file: nested deeper than 1000 levels\n");
  }
  // The file still holds the deep configuration, which gives 1, so status 2 in the cases with
  // --config shows that bad arguments are refused first.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--max-tasks", "2"}, {"--config", layout.config_path, "--max-tasks", "x"},
        {"--config", layout.config_path, "--bogus"}}) {
    Program program(demo_engine_command(args));
    EXPECT_EQ(program.wait(std::chrono::seconds(15)), 2);
  }
}

}  // namespace
}  // namespace tolvo::engine
