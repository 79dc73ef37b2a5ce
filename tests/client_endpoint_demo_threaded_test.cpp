// The client endpoint with a demo engine program logged in: dataset requests reach the engine and
// come back, a running task is aborted and deleted, and an independent client on Debian's Python
// gRPC drives the same road.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/program_test_support.h"
#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/service/client_endpoint_test_support.h"
#include "tolvo/core/util/child_process.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;
using process_test::demo_engine_command;
using process_test::Program;
using Stub = tolvo::client_api::ClientService::Stub;
using testing::Call;

// Drives the client endpoint while a demo engine, running as a separate process, is logged in to
// the service under test. The fixture starts that engine and waits for its login, so a test can
// create tasks at once. One test sends dataset requests, an abort and a delete through the stub
// and checks replies and the stored task; the other gives the service's port to a Python client
// and judges it by exit code and output.
constexpr int kRunning = static_cast<int>(TaskState::RUNNING);
constexpr int kAborted = static_cast<int>(TaskState::ABORTED);

// The engine needs the service and the config file of the base fixture, so the base comes up first
// and goes down last.
class DemoEngineEndpointTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    engine = std::make_unique<Program>(demo_engine_command({"--config", engine_config_path()}));
    ASSERT_TRUE(engine->running());
    // A running process is not yet a usable engine; the tests create tasks without waiting for the
    // login themselves.
    ASSERT_TRUE(wait_until([&] { return service->engine_manager()._get_engine(engine_id())->is_online(); }, 30s))
        << "the demo engine did not log in";
  }
  void TearDown() override {
    if (engine) {
      engine->signal(SIGTERM);
      // The clean exit is checked too: SIGTERM must end the engine with 0 within 15 s, while the
      // service is still up.
      EXPECT_EQ(engine->wait(15s), 0);
    }
    EndpointTest::TearDown();
  }
  template <typename F>
  static bool wait_until(F condition, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // The last check counts a condition that came true during the final 50 ms sleep, and gives a
    // zero timeout one try.
    return condition();
  }
  bool task_reaches(const std::string& id, int state) {
    return wait_until(
        [&] {
          const std::optional<Json> doc = stored_task(id);
          // A task that is not stored counts as not reached, and a missing state reads as 0. The
          // match is exact, so a state that passes between two polls is missed.
          return doc && doc->value("state", 0) == state;
        },
        30s);
  }

  std::unique_ptr<Program> engine;
};

TEST_F(DemoEngineEndpointTest, DatasetRequestsReachTheEngineAndARunningTaskIsAborted) {
  // This task must still be running at the abort, so it has to outlast the requests, one of which
  // is delayed by 6 s.
  const std::string id = create_demo_task(1000, 0.1);
  ASSERT_TRUE(task_reaches(id, kRunning));

  const Call answered = call(&Stub::request_dataset,
                             Json{{"dataset_id", "ds1"}, {"task_id", id}, {"request_body", {{"q", 1.0}}}});
  EXPECT_EQ(answered.response.code(), 0);
  EXPECT_EQ(answered.response.message(), "OK");
  EXPECT_EQ(answered.body(), (Json{{"dataset_id", "ds1"}, {"request_body", {{"q", 1.0}}}}));

  // Without a task id the request follows the dataset's origin task.
  ASSERT_TRUE(service->db_ds_dataset()->insert_one(
      Json{{"id", "ds_out"}, {"owner", ANONYMOUS_ACCOUNT_ID}, {"origin", id}, {"type", 0}, {"name", "out"}}));
  const Call by_origin = call(&Stub::request_dataset, Json{{"dataset_id", "ds_out"}, {"request_body", Json::object()}});
  EXPECT_EQ(by_origin.response.code(), 0) << by_origin.response.message();
  EXPECT_EQ(by_origin.body().at("dataset_id"), "ds_out");

  // An engine that answers too late: TIMEOUT with an empty body, and the next request gets its
  // own answer.
  const Call late = call(&Stub::request_dataset,
                         Json{{"dataset_id", "ds1"}, {"task_id", id}, {"request_body", {{"delay_seconds", 6.0}}}});
  EXPECT_EQ(late.response.code(), -1);
  EXPECT_EQ(late.response.message(), "TIMEOUT");
  // The body is present but an empty object, which has_body() tells apart from a reply without a
  // body.
  EXPECT_TRUE(late.has_body());
  EXPECT_TRUE(late.body().empty());
  // Asks for ds2, so that a leftover answer for ds1 would show in the dataset id.
  const Call next = call(&Stub::request_dataset,
                         Json{{"dataset_id", "ds2"}, {"task_id", id}, {"request_body", Json::object()}});
  EXPECT_EQ(next.body().value("dataset_id", ""), "ds2");

  const Call abort = call(&Stub::control_task, Json{{"task_id", id}, {"command", 4.0}});
  EXPECT_EQ(abort.response.code(), 0);
  EXPECT_EQ(abort.response.message(), "success");
  // The reply alone does not show that the task has ended, so the stored state is polled before
  // the delete.
  EXPECT_TRUE(task_reaches(id, kAborted));

  const Call deleted = call(&Stub::delete_task, Json{{"task_id", id}});
  EXPECT_EQ(deleted.response.code(), 0);
  EXPECT_EQ(deleted.response.message(), "success to delete task");
  EXPECT_FALSE(stored_task(id));
}

// Runs a program to its end within `timeout`; answers its exit and its output.
std::pair<ChildExit, std::string> run_to_end(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::seconds timeout) {
  ChildStart started = ChildProcess::start(program, args);
  if (!started.child) return {ChildExit{}, "cannot start " + program + ": " + started.error};
  ChildProcess& child = *started.child;
  // The predicate never holds, so no output ends the reading early and the deadline bounds it.
  child.read_until([](const std::string&, const std::string&) { return false; },
                   std::chrono::steady_clock::now() + timeout);
  const ChildExit exit = child.stop(5s);
  return {exit, child.out() + child.err()};
}

TEST_F(DemoEngineEndpointTest, AnIndependentPythonClientLogsInCreatesAbortsAndDeletes) {
  // Stubs from our own protocol file, by Debian's compiler and gRPC's Python plugin.
  const std::string stubs = dir.file("stubs");
  std::filesystem::create_directories(stubs);
  const std::string proto_dir = std::string(TOLVO_SOURCE_DIR) + "/tolvo/clientapi";
  const auto [protoc_exit, protoc_output] =
      run_to_end("/usr/bin/protoc",
                 {"-I" + proto_dir, "--python_out=" + stubs, "--grpc_out=" + stubs,
                  "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", proto_dir + "/client_api.proto"},
                 60s);
  // Fatal, because the client below is started on these stubs.
  ASSERT_TRUE(protoc_exit.exited && protoc_exit.code == 0) << protoc_exit.text() << "\n" << protoc_output;

  const auto [client_exit, client_output] =
      run_to_end("/usr/bin/python3",
                 {std::string(TOLVO_SOURCE_DIR) + "/tests/python/client_endpoint_client.py", stubs,
                  std::to_string(service->client_port())},
                 120s);
  EXPECT_TRUE(client_exit.exited && client_exit.code == 0) << client_exit.text() << "\n" << client_output;
  EXPECT_THAT(client_output, ::testing::HasSubstr("client: passed"));
}

}  // namespace
}  // namespace tolvo::core
