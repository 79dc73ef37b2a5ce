// The engine endpoint with the real demo engine program as its child: registration writes the
// config.json the program runs on; login, a task from creation to FINISHED, abort, dataset
// answers in time and late, a login refused, acceptance by a manager reloaded from the store, a
// second process superseding a stopped one, a stopped engine logged out while another runs its
// tasks, and unregistering during a live stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/demo_engine_child_test_support.h"
#include "tolvo/core/manager/manager_test_support.h"
#include "tolvo/core/manager/schema_test_support.h"

namespace tolvo::core::testing {
namespace {

using namespace std::chrono_literals;
using test_support::DemoEngineChild;
using test_support::DemoRegistration;
using test_support::eventually;

constexpr const char* kDemo = "tolvo_demo_steps";

class DemoEngineEndpoint : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    start_managers(0);
    registration = test_support::register_demo_engine(*em);
    ASSERT_FALSE(registration.engine_id.empty());
  }
  void TearDown() override {
    children.clear();
    if (tm) tm->quit();
    if (em) em->quit();
    ManagerFixture::TearDown();
  }
  void start_managers(int port) {
    EngineEndpointSettings settings;
    settings.port = port;
    build_managers(settings);
    ASSERT_TRUE(em->start(tm.get(), dm.get()));
    ASSERT_NE(em->port(), 0);
  }
  DemoEngineChild& start_child(const std::string& config_path) {
    children.push_back(std::make_unique<DemoEngineChild>(
        config_path, tmp.file("engine" + std::to_string(children.size()) + ".log")));
    EXPECT_TRUE(children.back()->started());
    return *children.back();
  }
  bool online() {
    auto engine = em->_get_engine(registration.engine_id);
    return engine && engine->is_online();
  }
  std::shared_ptr<Task> create_demo_task(int steps, double step_seconds) {
    return tm->create_task(
        TaskPropertiesNew(Json{{"schema_id", kDemo}, {"para", {{"steps", steps}, {"step_seconds", step_seconds}}}}));
  }
  // A task of the demo engine that runs until the test ends.
  std::string running_task() {
    tm->start();
    std::shared_ptr<Task> task = create_demo_task(1000, 1.0);
    EXPECT_TRUE(task);
    if (!task) return "";
    EXPECT_TRUE(eventually([&] { return stored_state(task->id()) == int(TaskState::RUNNING); }))
        << stored_task(task->id());
    return task->id();
  }
  bool logged(const std::string& part) {
    for (const std::string& m : log.messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  std::string service_log() {
    std::string all;
    for (const std::string& m : log.messages()) all += m + "\n";
    return all;
  }
  std::string child_logs() {
    std::string all;
    for (auto& c : children) all += c->log();
    return all;
  }

  SchemaLogCapture log;
  DemoRegistration registration;
  std::vector<std::unique_ptr<DemoEngineChild>> children;
};

TEST_F(DemoEngineEndpoint, RunsATaskFromCreationToFinished) {
  auto& child = start_child(registration.config_path);
  ASSERT_TRUE(eventually(([&] { return online(); }))) << child.log();
  tm->start();
  std::shared_ptr<Task> task = create_demo_task(3, 0.2);
  ASSERT_TRUE(task);
  ASSERT_TRUE(eventually([&] { return stored_state(task->id()) == int(TaskState::FINISHED); }))
      << stored_task(task->id()) << child.log();
  const Json stored = stored_task(task->id());
  EXPECT_EQ(stored["engine_id"], registration.engine_id);
  EXPECT_EQ(stored["progress"]["total"], 1.0);
  EXPECT_EQ(stored["progress"]["stages"]["steps"]["progress"], 1.0);
  // The slot comes back with the final report.
  EXPECT_TRUE(eventually([&] { return em->_get_engine(registration.engine_id)->state().free_slots() == 1; }));

  // The program's end logs the engine out.
  EXPECT_EQ(child.terminate(), 0);
  EXPECT_TRUE(eventually([&] { return !online(); }));
}

TEST_F(DemoEngineEndpoint, RefusedWithAnotherCredentialAcceptedByAReloadedManager) {
  // The same configuration with another credential is refused at every attempt.
  Json config = Json::parse(std::ifstream(registration.config_path));
  config["registration"]["credential"] = "not-the-credential";
  const std::string wrong_path = registration.config_path + ".wrong.json";
  std::ofstream(wrong_path) << config.dump();
  auto& wrong = start_child(wrong_path);
  EXPECT_TRUE(eventually([&] { return wrong.log().find("EM rejected log-in") != std::string::npos; })) << wrong.log();
  std::this_thread::sleep_for(3s);  // and a later attempt
  EXPECT_FALSE(online());
  EXPECT_TRUE(wrong.alive());
  EXPECT_EQ(wrong.terminate(), 0);

  auto& right = start_child(registration.config_path);
  ASSERT_TRUE(eventually([&] { return online(); })) << right.log();

  // A manager built again from the store, on the same port, takes the engine back: the digest of
  // its credential was stored at registration.
  const int port = em->port();
  tm->quit();
  em->quit();
  tm.reset();
  em.reset();
  start_managers(port);
  ASSERT_EQ(em->port(), port);
  EXPECT_TRUE(eventually([&] { return online(); })) << right.log();
}

TEST_F(DemoEngineEndpoint, AbortEndsARunningTask) {
  start_child(registration.config_path);
  ASSERT_TRUE(eventually([&] { return online(); })) << child_logs();
  const std::string tid = running_task();
  ASSERT_FALSE(tid.empty());
  EXPECT_EQ(tm->abort_task(tid).code, 0);
  EXPECT_TRUE(eventually([&] { return stored_state(tid) == int(TaskState::ABORTED); })) << stored_task(tid);
  EXPECT_TRUE(eventually([&] { return em->_get_engine(registration.engine_id)->state().free_slots() == 1; }));
}

TEST_F(DemoEngineEndpoint, DatasetAnswersInTimeAndLate) {
  start_child(registration.config_path);
  ASSERT_TRUE(eventually([&] { return online(); })) << child_logs();
  const std::string tid = running_task();
  ASSERT_FALSE(tid.empty());
  const std::string ds = seed_dataset(DatasetState::COMPLETE);
  auto request = [&](Json body) {
    return em->request_dataset(DatasetRequest(Json{{"dataset_id", ds}, {"task_id", tid}, {"request_body", body}}));
  };

  DatasetResponse answer = request({{"n", 1}});
  EXPECT_EQ(answer.code(), 0);
  EXPECT_EQ(answer.message(), "OK");
  EXPECT_EQ(answer.body(), (Json{{"dataset_id", ds}, {"request_body", {{"n", 1}}}}));

  // Past the endpoint's 5 s: TIMEOUT, and the late answer never reaches the next request.
  DatasetResponse late = request({{"n", 2}, {"delay_seconds", 6}});
  EXPECT_EQ(late.code(), -1);
  EXPECT_EQ(late.message(), "TIMEOUT");
  ASSERT_TRUE(eventually([&] { return logged("Dropped a late dataset answer of engine ("); }));
  EXPECT_FALSE(logged("No response from engine"));  // busy with the answer, not silent
  DatasetResponse next = request({{"n", 3}});
  EXPECT_EQ(next.code(), 0);
  EXPECT_EQ(next.body()["request_body"], (Json{{"n", 3}}));
}

TEST_F(DemoEngineEndpoint, ASecondProcessSupersedesAStoppedOne) {
  auto& first = start_child(registration.config_path);
  ASSERT_TRUE(eventually([&] { return online(); })) << first.log();
  // Stopped, its stream stays open without a message.
  first.signal(SIGSTOP);
  auto& second = start_child(registration.config_path);
  // (A start slower than 5 s finds the stopped one logged out for its silence already.)
  ASSERT_TRUE(eventually([&] { return logged("is logged in already") || (logged("No response from engine") && online()); },
                         30s))
      << second.log();
  // The older stream's end does not log the newer one out.
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(10s), -1);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(online());
  tm->start();
  std::shared_ptr<Task> task = create_demo_task(2, 0.1);
  ASSERT_TRUE(task);
  EXPECT_TRUE(eventually([&] { return stored_state(task->id()) == int(TaskState::FINISHED); }))
      << stored_task(task->id()) << second.log();
}

TEST_F(DemoEngineEndpoint, AStoppedEngineIsLoggedOutAndItsTasksRunElsewhere) {
  // The stopped engine is first in the list; the second one has two free slots.
  const DemoRegistration other = test_support::register_demo_engine(*em);
  ASSERT_FALSE(other.engine_id.empty());
  auto& first = start_child(registration.config_path);
  children.push_back(std::make_unique<DemoEngineChild>(other.config_path, tmp.file("other.log"), 2));
  auto& second = *children.back();
  auto other_online = [&] { return em->_get_engine(other.engine_id)->is_online(); };
  ASSERT_TRUE(eventually([&] { return online() && other_online(); })) << child_logs();

  first.signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  // What the engine sent before it stopped has arrived by now; from here on it sends nothing.
  std::this_thread::sleep_for(1s);
  tm->start();
  std::shared_ptr<Task> a = create_demo_task(2, 0.1);
  std::shared_ptr<Task> b = create_demo_task(2, 0.1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([&] { return !online(); }, 15s));
  const double offline_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  std::cout << "stopped engine offline after " << offline_after << " s\n";
  EXPECT_LT(offline_after, 7.0);
  EXPECT_TRUE(logged("No response from engine (" + registration.engine_id +
                     ") for over 4 sec, please check engine side. Logout engine from EM"))
      << (first.alive() ? "" : "the stopped engine has ended\n") << service_log();
  for (const auto& task : {a, b}) {
    EXPECT_TRUE(eventually([&] { return stored_state(task->id()) == int(TaskState::FINISHED); }))
        << stored_task(task->id()) << second.log();
    EXPECT_EQ(stored_task(task->id())["engine_id"], other.engine_id);
  }
  EXPECT_EQ(em->_get_engine(registration.engine_id)->_mq.size(), 0u);

  // Woken, it logs in again.
  first.signal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return online(); }, 30s)) << (first.alive() ? "" : "it has ended\n") << first.log();
}

TEST_F(DemoEngineEndpoint, UnregisterDuringALiveStream) {
  auto& child = start_child(registration.config_path);
  ASSERT_TRUE(eventually([&] { return online(); })) << child.log();
  em->unregister_engine(registration.engine_id);
  EXPECT_EQ(em->_get_engine(registration.engine_id), nullptr);
  // The stream goes on until the program ends; its logout finds no engine.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(child.terminate(), 0);
  // Started again, the program is refused.
  auto& again = start_child(registration.config_path);
  EXPECT_TRUE(eventually([&] { return again.log().find("EM rejected log-in") != std::string::npos; })) << again.log();
  EXPECT_TRUE(again.alive());
  EXPECT_EQ(em->engine_count(), 0);
}

}  // namespace
}  // namespace tolvo::core::testing
