// The client session's remote operations against the real service: an in-process service
// manager with both endpoints on ephemeral ports and the demo engine program as its engine.
// Replies of every remote operation, owners forced to the session's account, tasks read back
// by id and as a list, and dataset requests to a running demo task, also past the service's 5 s.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/demo_engine_child_test_support.h"
#include "tolvo/client/client_test_support.h"

namespace tolvo::client::testing {
namespace {

using namespace std::chrono_literals;
using test_support::DemoEngineChild;
using test_support::eventually;

constexpr int kRunning = 4;
constexpr int kAborted = 11;
constexpr int kFinished = 12;

class ClientRemoteTest : public ClientSessionTest {
 protected:
  void SetUp() override {
    session = login();
    ASSERT_TRUE(session);
    registration = test_support::register_demo_engine(service->engine_manager());
    ASSERT_FALSE(registration.engine_id.empty());
    // Two slots: a task that runs through the test and short ones beside it.
    engine = std::make_unique<DemoEngineChild>(registration.config_path, dir.file("engine.log"), 2);
    ASSERT_TRUE(eventually([&] { return service->engine_manager()._get_engine(registration.engine_id)->is_online(); }))
        << engine->log();
  }
  void TearDown() override {
    session.reset();
    engine.reset();
    ClientSessionTest::TearDown();
  }
  // A demo task created through the session; its id, or "" when the reply was no success.
  std::string create_demo_task(int steps, double step_seconds) {
    Json reply = session->create_task(
        Json{{"schema_id", "tolvo_demo_steps"}, {"state", -1}, {"para", {{"steps", steps}, {"step_seconds", step_seconds}}}});
    EXPECT_EQ(reply["code"], 0) << reply;
    return reply["code"] == 0 ? reply["body"]["id"].get<std::string>() : "";
  }
  // The task's state as the session reads it from the shared store.
  int state_of(const std::string& tid) {
    Json reply = session->get_task_by_id(tid);
    const Json& body = reply["body"];
    return body.is_object() && body.contains("state") ? body["state"].get<int>() : -1000;
  }
  bool reaches(const std::string& tid, int state) {
    return eventually([&] { return state_of(tid) == state; }, 30s);
  }

  test_support::DemoRegistration registration;
  std::unique_ptr<DemoEngineChild> engine;
  std::unique_ptr<ClientSession> session;
};

// Compares a reply with its expected code and message and, unless `body` is "absent", its body
// (as parsed JSON: remote bodies carry doubles).
void expect_reply(const Json& reply, int code, const std::string& message, const Json& body, const std::string& name) {
  EXPECT_EQ(reply["code"], code) << name << ": " << reply;
  EXPECT_EQ(reply["message"], message) << name << ": " << reply;
  if (body == "absent") {
    EXPECT_FALSE(reply.contains("body")) << name << ": " << reply;
  } else {
    EXPECT_EQ(reply["body"], body) << name << ": " << reply;
  }
}

TEST_F(ClientRemoteTest, RemoteReplies) {
  const std::string running = create_demo_task(1000, 1.0);
  const std::string finished = create_demo_task(1, 0.05);
  ASSERT_FALSE(running.empty());
  ASSERT_FALSE(finished.empty());
  ASSERT_TRUE(reaches(running, kRunning)) << engine->log();
  ASSERT_TRUE(reaches(finished, kFinished)) << engine->log();
  Json dataset = session->create_dataset(Json{{"name", "requested"}});
  ASSERT_EQ(dataset["code"], 0) << dataset;
  const std::string ds = dataset["body"]["id"];
  auto dataset_request = [&](const std::string& tid, Json body) {
    return Json{{"dataset_id", ds}, {"task_id", tid}, {"request_body", std::move(body)}};
  };

  struct Case {
    std::string name;
    std::function<Json()> call;
    int code;
    std::string message;
    Json body;  // "absent" for none
  };
  // In order: the abort comes after the requests to the running task.
  const std::vector<Case> cases = {
      {"create_task of an unknown schema", [&] { return session->create_task(Json{{"schema_id", "no_such_schema"}, {"state", -1}}); },
       -1, "Fail to create task", "absent"},
      {"delete_task of an unknown task", [&] { return session->delete_task("999"); }, -1, "task not found", "absent"},
      {"control_task of an unknown task", [&] { return session->control_task(Json{{"task_id", "999"}, {"command", 4}}); },
       -1, "invalid task properties", Json::object()},
      {"request_dataset answered by the engine",
       [&] { return session->request_dataset(dataset_request(running, {{"n", 1}})); }, 0, "Success",
       Json{{"dataset_id", ds}, {"request_body", {{"n", 1.0}}}}},
      {"request_dataset past the service's 5 s",
       [&] { return session->request_dataset(dataset_request(running, {{"n", 2}, {"delay_seconds", 6}})); }, -1,
       "TIMEOUT", Json::object()},
      {"request_dataset after the late answer",
       [&] { return session->request_dataset(dataset_request(running, {{"n", 3}})); }, 0, "Success",
       Json{{"dataset_id", ds}, {"request_body", {{"n", 3.0}}}}},
      // Routed to the engine that ran it, which answers itself.
      {"request_dataset to a task that does not run any more",
       [&] { return session->request_dataset(dataset_request(finished, {{"n", 4}})); }, -1,
       "There is no task with tid (" + finished + ")", Json::object()},
      {"control_task abort of the running task",
       [&] { return session->control_task(Json{{"task_id", running}, {"command", 4}}); }, 0, "Success",
       Json::object()},
      {"delete_task of the finished task", [&] { return session->delete_task(finished); }, 0, "Success",
       Json::object()},
  };
  for (const Case& c : cases) {
    expect_reply(c.call(), c.code, c.message, c.body, c.name);
    // The late answer is dropped before the next request goes out.
    if (c.name == "request_dataset past the service's 5 s") std::this_thread::sleep_for(2s);
  }
  // The refused creation reached the service (its text is also the no-reply one).
  bool refused_by_the_service = false;
  for (const std::string& m : log.messages())
    refused_by_the_service = refused_by_the_service || m.find("Invalid schema id: no_such_schema") != std::string::npos;
  EXPECT_TRUE(refused_by_the_service);
  EXPECT_TRUE(reaches(running, kAborted));
  EXPECT_TRUE(eventually([&] { return session->get_task_by_id(finished)["body"].is_null(); }));
}

TEST_F(ClientRemoteTest, OwnersAreTheSessionsAccount) {
  Json task = session->create_task(Json{{"schema_id", "tolvo_demo_steps"}, {"owner", "intruder"}, {"state", -1},
                                        {"para", {{"steps", 1}, {"step_seconds", 0.05}}}});
  ASSERT_EQ(task["code"], 0) << task;
  EXPECT_EQ(task["message"], "Success");
  EXPECT_EQ(task["body"]["owner"], session->account_id());
  // The service's body keeps the Struct's doubles.
  EXPECT_TRUE(task["body"]["state"].is_number_float()) << task;
  const std::string tid = task["body"]["id"];
  Json stored = session->get_task_by_id(tid);
  EXPECT_EQ(stored["code"], 0);
  EXPECT_EQ(stored["message"], "Success");
  EXPECT_EQ(stored["body"]["owner"], session->account_id());
  EXPECT_EQ(stored["body"]["id"], tid);

  Json dataset = session->create_dataset(Json{{"name", "d"}, {"owner", "intruder"}});
  ASSERT_EQ(dataset["code"], 0) << dataset;
  EXPECT_EQ(dataset["body"]["owner"], session->account_id());
}

TEST_F(ClientRemoteTest, TasksByIdAndAsAListWhateverTheFilter) {
  const std::string tid = create_demo_task(1, 0.05);
  ASSERT_TRUE(reaches(tid, kFinished)) << engine->log();
  Json by_id = session->get_task_by_id(tid);
  EXPECT_EQ(by_id["body"]["progress"]["total"], 1.0) << by_id;
  EXPECT_EQ(session->get_task_by_id("999"), (Json{{"code", 0}, {"message", "Success"}, {"body", nullptr}}));

  const Json all = session->get_tasks();
  ASSERT_EQ(all["code"], 0) << all;
  ASSERT_EQ(all["body"].size(), 1u) << all;
  EXPECT_EQ(all["body"][0]["id"], tid);
  EXPECT_EQ(all["body"][0]["state"], kFinished);
  for (const char* filter : {"active", "finished", "", "{\"state\": 4}"}) EXPECT_EQ(session->get_tasks(filter), all) << filter;
}

}  // namespace
}  // namespace tolvo::client::testing
