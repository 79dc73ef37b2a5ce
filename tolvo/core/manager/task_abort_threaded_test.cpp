// abort_task and delete_task against a scripted engine over the real endpoint (loopback, port 0):
// what reaches the engine, what is stored first, and that deletion does not wait for the engine.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tolvo/core/manager/fake_engine_test_support.h"
#include "tolvo/core/manager/manager_test_support.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kTaskCommand = 2;

std::string tid(int n) { return "8" + std::string(21, '0') + std::to_string(100 + n); }

class TaskAbortTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    seed_engines({engine_doc("eng1", {{"schema_a", "x = 1"}}), engine_doc("eng_off", {{"schema_a", "x = 1"}})});
    EngineEndpointSettings settings;
    settings.port = 0;
    settings.first_message_timeout = 500ms;
    settings.request_timeout = 1000ms;
    build_managers(settings);
    ASSERT_TRUE(em->start(tm.get(), dm.get()));
    engine = std::make_unique<FakeEngine>(em->port());
    ASSERT_EQ(engine->login("eng1", engine_full_state(1)).first, 0);
  }
  void TearDown() override {
    engine.reset();
    if (tm) tm->quit();
    if (em) em->quit();
    ManagerFixture::TearDown();
  }
  // A stored task run by `eid`, with its folder.
  std::string seed_task(int n, TaskState state, const std::string& eid = "eng1") {
    const std::string id = tid(n);
    const fs::path folder = fs::path(tm->work_dir()) / id;
    seed_tasks({task_doc(id, state, "schema_a", {{"engine_id", eid}, {"work_dir", folder.string()}})});
    fs::create_directories(folder);
    std::ofstream(folder / "partial.out") << "p";
    return id;
  }
  // The next request the engine gets within `bound`, heartbeating so that the stream takes turns.
  std::optional<ngapi::ServerRequestResponse> next_request(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      engine->heartbeat();
      std::optional<ngapi::ServerRequestResponse> m = engine->read(200ms);
      if (m && m->has_request()) return m;
    }
    return std::nullopt;
  }
  static void expect_abort_of(const ngapi::ServerRequestResponse& m, const std::string& id) {
    EXPECT_EQ(m.request().request_type(), kTaskCommand);
    EXPECT_FALSE(m.request().require_response());
    EXPECT_EQ(FakeEngine::body_of(m), (Json{{"command", 4.0}, {"task_id", id}}));
  }

  std::unique_ptr<FakeEngine> engine;
};

TEST_F(TaskAbortTest, AbortOfARunningTaskReachesItsEngine) {
  for (TaskState state : {TaskState::RUNNING, TaskState::PAUSED}) {
    const std::string id = seed_task(static_cast<int>(state), state);
    auto reply = std::async(std::launch::async, [&] { return tm->abort_task(id); });
    std::optional<ngapi::ServerRequestResponse> request = next_request(10s);
    ASSERT_TRUE(request);
    // Recorded before the command was queued.
    EXPECT_EQ(stored_state(id), static_cast<int>(TaskState::ABORTING));
    expect_abort_of(*request, id);
    EXPECT_EQ(reply.get(), (CodeMessage{0, "success"}));
  }
}

TEST_F(TaskAbortTest, AbortWithItsEngineOfflineOrGone) {
  const std::string offline = seed_task(1, TaskState::RUNNING, "eng_off");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tm->abort_task(offline), (CodeMessage{-1, "queue timeout"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stored_state(offline), static_cast<int>(TaskState::ABORTING));
  // Never sent later, once the engine logs in.
  FakeEngine late(em->port());
  ASSERT_EQ(late.login("eng_off", engine_full_state(1)).first, 0);
  late.heartbeat();
  std::optional<ngapi::ServerRequestResponse> m = late.read(1500ms);
  EXPECT_FALSE(m && m->has_request());

  // An engine unregistered since: nothing is written.
  const std::string orphan = seed_task(2, TaskState::RUNNING, "eng_gone");
  EXPECT_EQ(tm->abort_task(orphan), (CodeMessage{-1, "engine not found"}));
  EXPECT_EQ(stored_state(orphan), static_cast<int>(TaskState::RUNNING));
}

TEST_F(TaskAbortTest, DeletingARunningOrAssigningTaskSendsTheAbortWithoutWaiting) {
  for (TaskState state : {TaskState::RUNNING, TaskState::ASSIGNING}) {
    SCOPED_TRACE(enum_text(state));
    const std::string id = seed_task(static_cast<int>(state), state);
    auto reply = std::async(std::launch::async, [&] { return tm->delete_task(id); });
    std::optional<ngapi::ServerRequestResponse> request = next_request(10s);
    ASSERT_TRUE(request);
    expect_abort_of(*request, id);
    // The engine has not reported anything: the task is gone all the same.
    EXPECT_EQ(reply.get(), (CodeMessage{0, "success to delete task"}));
    EXPECT_EQ(tm->get_task_by_id(id), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::path(tm->work_dir()) / id));
    // A later report of the engine changes nothing in the store.
    engine->send_state(Json{{"tasks." + id + ".state", 11}});
    engine->heartbeat();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tm->get_task_by_id(id), std::nullopt);
  }
  // An ASSIGNING task with no engine recorded: there is nobody to tell.
  const std::string unassigned = seed_task(1, TaskState::ASSIGNING, "");
  EXPECT_EQ(tm->delete_task(unassigned), (CodeMessage{0, "success to delete task"}));
  EXPECT_FALSE(next_request(1000ms));
}

TEST_F(TaskAbortTest, DeletingOtherStatesSendsNothing) {
  int n = 0;
  for (TaskState state : {TaskState::PAUSING, TaskState::RESUMING, TaskState::SUSPENDING, TaskState::RESTORING,
                          TaskState::QUEUING, TaskState::WAITING_FOR_DATASET, TaskState::FINISHED}) {
    const std::string id = seed_task(n++, state);
    EXPECT_EQ(tm->delete_task(id), (CodeMessage{0, "success to delete task"})) << enum_text(state);
  }
  EXPECT_FALSE(next_request(1500ms));
}

}  // namespace
}  // namespace tolvo::core::testing
