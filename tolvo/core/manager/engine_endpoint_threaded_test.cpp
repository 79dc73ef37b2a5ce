// The engine endpoint over real gRPC on loopback, with scripted engines: login and refusal,
// assignment, state reports, abort, dataset requests, stream faults and the endpoint's limits.
#include <gmock/gmock.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "tolvo/core/manager/engine_client_service.h"
#include "tolvo/core/manager/fake_engine_test_support.h"
#include "tolvo/core/manager/manager_test_support.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int kTaskAssign = 1;
constexpr int kTaskCommand = 2;
constexpr int kDatasetRequest = 3;

class EndpointTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    Json secret = engine_doc("eng_secret", {{"schema_a", "x = 1"}});
    secret["credential_sha256"] = sha256_hex("s3cret");
    seed_engines({engine_doc("eng1", {{"schema_a", "x = 1"}}), engine_doc("eng2", {{"schema_a", "x = 1"}}), secret});
    start_managers();
  }
  void TearDown() override {
    if (tm) tm->quit();
    if (em) em->quit();
    ManagerFixture::TearDown();
  }
  void start_managers() {
    EngineEndpointSettings settings;
    settings.port = 0;
    settings.first_message_timeout = 500ms;
    settings.request_timeout = 1500ms;
    build_managers(settings);
    ASSERT_TRUE(em->start(tm.get(), dm.get()));
    ASSERT_NE(em->port(), 0);
  }
  std::unique_ptr<FakeEngine> logged_in(const std::string& eid, int slots, Json tasks = Json::object()) {
    auto engine = std::make_unique<FakeEngine>(em->port());
    auto [code, message] = engine->login(eid, engine_full_state(slots, tasks));
    EXPECT_EQ(code, 0) << message;
    return engine;
  }
  // Waits (bounded) until the condition holds.
  template <typename F>
  static bool eventually(F condition, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return condition();
  }
};

TEST_F(EndpointTest, LoginAcceptedAndRefused) {
  struct Case {
    const char* name;
    std::string eid;
    std::string credential;
    int code;
    const char* message;
  } cases[] = {
      {"unknown", "nobody", "", -1, "engine is not registered"},
      {"empty_credential_without_digest", "eng1", "", 0, "log-in success"},
      {"credential_without_digest", "eng2", "x", -1, "engine is not registered"},
      {"wrong_credential", "eng_secret", "wrong", -1, "engine is not registered"},
      {"empty_credential_with_digest", "eng_secret", "", -1, "engine is not registered"},
      {"right_credential", "eng_secret", "s3cret", 0, "log-in success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine engine(em->port());
    auto [code, message] = engine.login(c.eid, engine_full_state(2), c.credential);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    if (c.code != 0) {
      EXPECT_TRUE(engine.ended_within(5s));
    }
  }
  EXPECT_FALSE(em->_get_engine("eng2")->is_online());

  // An unregistered peer gets the refusal and nothing else, whatever its full state holds.
  {
    VerboseLogCapture logs;
    FakeEngine stranger(em->port());
    EXPECT_EQ(stranger.login("nobody", Json{{"a", 1}, {"a.b", 2}}).second, "engine is not registered");
    EXPECT_TRUE(stranger.ended_within(5s));
    EXPECT_FALSE(contains_message(logs.messages(), "Invalid full state"));
    EXPECT_FALSE(contains_message(logs.messages(), "nobody"));
  }

  // A first message that is no login.
  FakeEngine early(em->port());
  early.heartbeat();
  auto reply = early.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response().base_response().code(), -1);
  EXPECT_EQ(reply->response().base_response().message(), "Please log-in the engine first.");
  EXPECT_TRUE(early.ended_within(5s));

  // The digest is kept in the store: a manager built again accepts the same credential.
  em->quit();
  tm.reset();
  em.reset();
  start_managers();
  FakeEngine again(em->port());
  EXPECT_EQ(again.login("eng_secret", engine_full_state(1), "s3cret").first, 0);
  FakeEngine wrong(em->port());
  EXPECT_EQ(wrong.login("eng_secret", engine_full_state(1), "").first, -1);
}

TEST_F(EndpointTest, AssignmentStateReportsAndFinish) {
  queue_task(task_doc("501", TaskState::QUEUING, "schema_a", {{"priority", 3}, {"para", {{"k", 1}}}}));
  auto engine = logged_in("eng1", 2);
  EXPECT_TRUE(em->_get_engine("eng1")->is_online());
  tm->start();
  std::optional<ngapi::ServerRequestResponse> request;
  while (!request || !request->has_request()) {
    request = engine->read(10s);
    ASSERT_TRUE(request);
  }
  EXPECT_EQ(request->request().request_type(), kTaskAssign);
  EXPECT_FALSE(request->request().require_response());
  Json body = FakeEngine::body_of(*request);
  EXPECT_EQ(body["id"], "501");
  EXPECT_EQ(body["state"], -1.0);
  EXPECT_FALSE(body.contains("priority"));
  EXPECT_EQ(body["para"]["k"], 1.0);
  ASSERT_TRUE(eventually([&] { return em->_get_engine("eng1")->state().free_slots() == 1; }));
  EXPECT_EQ(stored_state("501"), 3);
  EXPECT_EQ(stored_task("501")["engine_id"], "eng1");

  engine->send_state({{"tasks.501.state", 4}, {"tasks.501.progress.total", 0.5}, {"engine.free_slots", 1}});
  ASSERT_TRUE(eventually([&] { return stored_state("501") == 4; }));
  EXPECT_EQ(stored_task("501")["progress"]["total"], 0.5);
  engine->send_state({{"tasks.501.state", 12}, {"engine.free_slots", 2}});
  ASSERT_TRUE(eventually([&] { return stored_state("501") == 12; }));
  ASSERT_TRUE(eventually([&] { return em->_get_engine("eng1")->state().free_slots() == 2; }));

  // The end of the stream logs the engine out.
  engine->writes_done();
  ASSERT_TRUE(eventually([&] { return !em->_get_engine("eng1")->is_online(); }, 15s));
  EXPECT_EQ(stored_state("501"), 12);
}

// The task ids of the assignments an engine receives within `bound`, heartbeating so that its
// handler takes turns.
std::vector<std::string> assignments(FakeEngine& engine, size_t n, std::chrono::milliseconds bound = 15s) {
  std::vector<std::string> ids;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (ids.size() < n && std::chrono::steady_clock::now() < deadline) {
    engine.heartbeat();
    std::optional<ngapi::ServerRequestResponse> r = engine.read(200ms);
    if (r && r->has_request() && r->request().request_type() == kTaskAssign) {
      ids.push_back(FakeEngine::body_of(*r)["id"].get<std::string>());
    }
  }
  return ids;
}

TEST_F(EndpointTest, SelectionTakesTheFirstQualifyingEngine) {
  auto full = logged_in("eng1", 0);  // online without a free slot: passed over
  auto free = logged_in("eng2", 2);
  for (const char* id : {"1101", "1102", "1103"}) queue_task(task_doc(id, TaskState::QUEUING, "schema_a"));
  tm->start();
  EXPECT_THAT(assignments(*free, 2), ::testing::ElementsAre("1101", "1102"));
  EXPECT_THAT(assignments(*free, 1, 2s), ::testing::IsEmpty());  // no slot left anywhere
  EXPECT_EQ(stored_state("1103"), 2);
  full->send_state({{"engine.free_slots", 1}});
  EXPECT_THAT(assignments(*full, 1), ::testing::ElementsAre("1103"));
  EXPECT_EQ(stored_task("1103")["engine_id"], "eng1");
}

TEST_F(EndpointTest, AbortSendsTheCommand) {
  seed_tasks({task_doc("601", TaskState::RUNNING, "schema_a", {{"engine_id", "eng1"}})});
  auto engine = logged_in("eng1", 1);
  CodeMessage reply;
  std::thread abort([&] { reply = em->_get_engine("eng1")->abort_task("601"); });
  std::optional<ngapi::ServerRequestResponse> request;
  while (!request || !request->has_request()) {
    engine->heartbeat();
    request = engine->read(3s);
  }
  abort.join();
  EXPECT_EQ(reply, (CodeMessage{0, "success"}));
  EXPECT_EQ(request->request().request_type(), kTaskCommand);
  EXPECT_FALSE(request->request().require_response());
  EXPECT_EQ(FakeEngine::body_of(*request), Json::parse(R"({"command": 4.0, "task_id": "601"})"));
  EXPECT_EQ(stored_state("601"), 10);
}

TEST_F(EndpointTest, ReportedValues) {
  seed_tasks({task_doc("701", TaskState::ASSIGNING, "schema_a", {{"engine_id", "eng1"}}),
              task_doc("702", TaskState::RUNNING, "schema_a", {{"engine_id", "eng2"}})});
  // The engine lists the task (with its progress only), so the login leaves it ASSIGNING.
  auto engine = logged_in("eng1", 1, {{"tasks.701.progress.total", 0.0}});
  const std::string huge(200 * 1000, 'x');
  ASSERT_EQ(stored_state("701"), 3);
  struct Case {
    const char* name;
    Json flat;
    int state;  // expected stored state of 701 afterwards
    const char* log;
  } cases[] = {
      {"ready_is_running", {{"tasks.701.state", 100}}, 4, nullptr},
      {"creating_writes_nothing", {{"tasks.701.state", 101}}, 4, nullptr},
      {"fail_creation", {{"tasks.701.state", -14}}, -14, nullptr},
      {"no_engine_state", {{"tasks.701.state", 2.0}}, -14, "The state is not valid 2"},
      {"fraction", {{"tasks.701.state", 2.5}}, -14, "The state is not valid 2.5"},
      {"text", {{"tasks.701.state", "x"}}, -14, "The state is not valid \"x\""},
      {"over_long_key", {{"tasks.701.progress.stages.s1.progress.deeper", 1.0}}, -14, "Dropped the key"},
      {"foreign_task", {{"tasks.702.state", 12}}, -14, "Task 702 is not run by engine eng1"},
      {"bad_slots", {{"engine.free_slots", 2.5}}, -14, "Invalid engine state free_slots 2.5"},
      {"bad_progress", {{"tasks.701.progress.total", "half"}}, -14, "Invalid progress total"},
      // Lines that quote what the engine sent are capped.
      {"huge_state", {{"tasks.701.state", huge}}, -14, "The state is not valid \"xxx"},
      {"huge_progress", {{"tasks.701.progress.total", huge}}, -14, "Invalid progress total \"xxx"},
      {"huge_engine_field", {{"engine.free_slots", huge}}, -14, "Invalid engine state free_slots \"xxx"},
      {"huge_foreign_task", {{"tasks." + huge + ".state", 12}}, -14, "Task xxx"},
      {"huge_task_entry", {{"tasks." + huge, 1}}, -14, "Wrong format of the state of task xxx"},
      {"huge_deep_key", {{"tasks.701.progress.stages.s1.progress.deeper." + huge, 1.0}}, -14, "Dropped the key"},
      {"huge_unflattening", {{"engine", huge}, {"engine.free_slots", 1}}, -14, "Failed to parse state sync message"},
      {"finished", {{"tasks.701.state", 12}, {"engine.free_slots", 2.0}}, 12, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerboseLogCapture logs;
    engine->send_state(c.flat);
    engine->heartbeat();  // the state is applied once the handler has read the next message
    ASSERT_TRUE(eventually([&] { return stored_state("701") == c.state; }));
    if (c.log) {
      ASSERT_TRUE(eventually([&] { return contains_message(logs.messages(), c.log); })) << c.log;
    }
    for (const std::string& m : logs.messages()) EXPECT_LT(m.size(), 4u * 1024) << m.substr(0, 200);
  }
  // An answer while none is awaited, quoted in its text form, is capped too.
  {
    VerboseLogCapture logs;
    engine->answer(0, huge);
    engine->heartbeat();
    ASSERT_TRUE(eventually([&] { return contains_message(logs.messages(), "Incorrect message from engine eng1: "); }));
    for (const std::string& m : logs.messages()) EXPECT_LT(m.size(), 4u * 1024) << m.substr(0, 200);
    EXPECT_TRUE(contains_message(logs.messages(), " more bytes)"));
  }
  EXPECT_EQ(stored_state("702"), 4);
  EXPECT_EQ(em->_get_engine("eng1")->state().free_slots(), 2);
  EXPECT_TRUE(em->_get_engine("eng1")->is_online());  // no bad value ended the stream
}

TEST_F(EndpointTest, DatasetAnswersInTimeLateAndNever) {
  seed_tasks({task_doc("801", TaskState::RUNNING, "schema_a", {{"engine_id", "eng1"}})});
  auto engine = logged_in("eng1", 1);
  auto request_async = [&](Json body) {
    return std::async(std::launch::async, [this, body] {
      return em->request_dataset(DatasetRequest(Json{{"dataset_id", "d1"}, {"task_id", "801"}, {"request_body", body}}));
    });
  };
  auto next_request = [&]() {
    std::optional<ngapi::ServerRequestResponse> r;
    for (int i = 0; i < 20 && (!r || !r->has_request()); ++i) {
      engine->heartbeat();
      r = engine->read(500ms);
    }
    return r;
  };
  // In time, with a state report before the answer.
  auto in_time = request_async({{"n", 1}});
  auto sent = next_request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request().request_type(), kDatasetRequest);
  EXPECT_TRUE(sent->request().require_response());
  EXPECT_EQ(FakeEngine::body_of(*sent)["request_body"]["n"], 1.0);
  engine->send_state({{"tasks.801.progress.total", 0.25}});
  engine->answer(0, "ok", {{"n", 1}});
  DatasetResponse answer = in_time.get();
  EXPECT_EQ(answer.code(), 0);
  EXPECT_EQ(answer.body()["n"], 1.0);
  EXPECT_EQ(stored_task("801")["progress"]["total"], 0.25);

  // Late: the asker gets the time-out; the late answer reaches no later request.
  VerboseLogCapture logs;
  auto late = request_async({{"n", 2}});
  ASSERT_TRUE(next_request());
  DatasetResponse timed_out = late.get();
  EXPECT_EQ(timed_out.code(), -1);
  EXPECT_EQ(timed_out.message(), "TIMEOUT");
  EXPECT_TRUE(contains_message(logs.messages(), "Failed to get dataset from engine eng1 in 5 seconds, timeout " +
                                                    std::string(32, 'X')));
  engine->answer(0, "late", {{"n", 2}});
  auto third = request_async({{"n", 3}});
  ASSERT_TRUE(next_request());
  engine->answer(0, "third", {{"n", 3}});
  EXPECT_EQ(third.get().message(), "third");

  // Never: the time-out answer, and the stream goes on.
  auto never = request_async({{"n", 4}});
  ASSERT_TRUE(next_request());
  EXPECT_EQ(never.get().message(), "TIMEOUT");
  EXPECT_TRUE(em->_get_engine("eng1")->is_online());

  // Missing task and empty engine: the refusal with two blanks.
  DatasetResponse missing = em->request_dataset(DatasetRequest(Json{{"dataset_id", "nope"}, {"request_body", Json::object()}}));
  EXPECT_EQ(missing.message(), "Engine  is not online or invalid.");
}

// Nested deeper than the converter allows.
Json deep(int levels) {
  Json v = 1;
  for (int i = 0; i < levels; ++i) v = Json{{"a", v}};
  return v;
}

TEST_F(EndpointTest, BodiesPastTheConverterLimit) {
  seed_tasks({task_doc("901", TaskState::RUNNING, "schema_a", {{"engine_id", "eng1"}})});
  queue_task(task_doc("902", TaskState::QUEUING, "schema_a", {{"para", deep(40)}}));
  queue_task(task_doc("903", TaskState::QUEUING, "schema_a", {{"priority", 5}}));
  auto engine = logged_in("eng1", 3);
  VerboseLogCapture logs;
  tm->start();
  // The deep task fails without blocking its queue; the next one is sent.
  std::optional<ngapi::ServerRequestResponse> r;
  for (int i = 0; i < 20 && (!r || !r->has_request()); ++i) {
    engine->heartbeat();
    r = engine->read(500ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(FakeEngine::body_of(*r)["id"], "903");
  EXPECT_EQ(stored_state("902"), -14);
  EXPECT_TRUE(contains_message(logs.messages(), "Task 902 cannot be sent to engine eng1"));

  // A dataset request body that does not convert is released unsent; the stream goes on.
  std::optional<DatasetResponse> answer;
  std::thread ask([&] {
    answer = em->request_dataset(DatasetRequest(Json{{"dataset_id", "d"}, {"task_id", "901"}, {"request_body", deep(40)}}));
  });
  engine->heartbeat();
  ask.join();
  EXPECT_EQ(answer->message(), "TIMEOUT");
  EXPECT_TRUE(eventually([&] { return contains_message(logs.messages(), "Failed to build a message for engine (eng1)"); }));
  EXPECT_TRUE(em->_get_engine("eng1")->is_online());
}

TEST_F(EndpointTest, SilentEngineHoldsNoAssignment) {
  // Logged in, then silent: the handler waits for its next message, so the assignment is not sent
  // within its bound; it is cancelled, never sent later, and the task is offered again.
  queue_task(task_doc("1001", TaskState::QUEUING, "schema_a"));
  auto engine = logged_in("eng1", 1);
  std::this_thread::sleep_for(1500ms);  // past the handler's first take: it now waits for the engine
  VerboseLogCapture logs;
  std::shared_ptr<Task> task = tm->queued_tasks()[0].second[0];
  CodeMessage reply = em->_get_engine("eng1")->assign_task(task);
  EXPECT_EQ(reply, (CodeMessage{-1, "queue timeout"}));
  EXPECT_TRUE(contains_message(logs.messages(), "Please contact admin."));
  EXPECT_EQ(stored_task("1001")["engine_id"], "");
  EXPECT_EQ(em->_get_engine("eng1")->state().free_slots(), 1);
  EXPECT_EQ(em->_get_engine("eng1")->_mq.size(), 0u);  // the cancelled message left the queue
  engine->heartbeat();
  std::optional<ngapi::ServerRequestResponse> r = engine->read(2500ms);
  EXPECT_FALSE(r && r->has_request());
}

TEST_F(EndpointTest, AHandOverThatWaitsHoldsNoLock) {
  // eng1 is logged in, then silent: its hand-over waits out its bound. Meanwhile the engine list
  // can be counted and another engine is given another task.
  queue_task(task_doc("1201", TaskState::QUEUING, "schema_a"));
  queue_task(task_doc("1202", TaskState::QUEUING, "schema_a"));
  auto silent = logged_in("eng1", 1);
  auto live = logged_in("eng2", 1);
  std::this_thread::sleep_for(1500ms);  // past eng1's first take: its handler now waits for the engine
  auto queued = tm->queued_tasks()[0].second;
  auto first = std::async(std::launch::async, [&] { return em->assign_task(queued[0]); });
  ASSERT_TRUE(eventually([&] { return stored_state("1201") == 3; }));
  EXPECT_EQ(em->engine_count(), 3);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  auto second = std::async(std::launch::async, [&] { return em->assign_task(queued[1]); });
  EXPECT_THAT(assignments(*live, 1, 5s), ::testing::ElementsAre("1202"));
  EXPECT_EQ(second.get(), AssignOutcome::ASSIGNED);
  EXPECT_EQ(stored_task("1202")["engine_id"], "eng2");
  EXPECT_EQ(first.get(), AssignOutcome::NOT_ASSIGNED);
  EXPECT_EQ(em->_get_engine("eng1")->_mq.size(), 0u);
}

// Seconds of CPU the whole process has used.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(EndpointTest, ASilentEngineIsLoggedOut) {
  // A live engine heartbeats at least every few seconds; one that sends nothing for more than
  // 5 s is logged out and its stream ended.
  VerboseLogCapture logs;
  auto engine = logged_in("eng1", 1);
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !em->_get_engine("eng1")->is_online(); }, 15s));
  const double offline_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  std::cout << "offline after " << offline_after << " s of silence\n";
  EXPECT_GT(offline_after, 4.5);
  EXPECT_LT(offline_after, 7.0);
  EXPECT_TRUE(contains_message(logs.messages(), "No response from engine (eng1) for over 4 sec, please check "
                                                "engine side. Logout engine from EM"));
  EXPECT_TRUE(engine->ended_within(5s));

  // Heartbeats keep an engine online past that time.
  auto beating = logged_in("eng2", 1);
  for (int i = 0; i < 8; ++i) {
    beating->heartbeat();
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(em->_get_engine("eng2")->is_online());

  // One that owes the answer to a dataset request counts as silent from that request's time-out
  // on, and is logged out 5 s after it.
  seed_tasks({task_doc("1301", TaskState::RUNNING, "schema_a", {{"engine_id", "eng2"}})});
  auto answer = std::async(std::launch::async, [&] {
    return em->request_dataset(DatasetRequest(Json{{"dataset_id", "d"}, {"task_id", "1301"}, {"request_body", Json::object()}}));
  });
  std::optional<ngapi::ServerRequestResponse> request;
  for (int i = 0; i < 20 && !(request && request->has_request()); ++i) {
    beating->heartbeat();
    request = beating->read(500ms);
  }
  ASSERT_TRUE(request && request->has_request());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(answer.get().message(), "TIMEOUT");
  ASSERT_TRUE(eventually([&] { return !em->_get_engine("eng2")->is_online(); }, 15s));
  const double owed = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_GT(owed, 4.5);
  EXPECT_LT(owed, 1.5 + 5.0 + 1.5);  // the request's 1.5 s, then 5 s
}

TEST_F(EndpointTest, AHalfClosedStreamThatIsCancelledEndsAtOnce) {
  VerboseLogCapture logs;
  auto engine = logged_in("eng1", 1);
  engine->writes_done();
  std::this_thread::sleep_for(1000ms);  // the handler sees the half-close
  engine.reset();                      // and then the call is cancelled
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(3s);
  const double cpu = process_cpu_seconds() - cpu_before;
  const auto stop_start = std::chrono::steady_clock::now();
  em->quit();
  const double stop = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count();
  std::cout << "CPU over 3 s: " << cpu * static_cast<double>(sysconf(_SC_CLK_TCK)) << " ticks; stop took " << stop
            << " s\n";
  EXPECT_LT(cpu, 0.05 * 3);  // under 5 % of a core
  EXPECT_LT(stop, 0.5);
  EXPECT_FALSE(em->_get_engine("eng1")->is_online());
  EXPECT_TRUE(contains_message(logs.messages(), "Unknown exception happened: the call was cancelled"));
  EXPECT_FALSE(contains_message(logs.messages(), "No response from engine"));
}

// A Struct nested `levels` deep, built directly: past what protobuf parses.
google::protobuf::Struct deep_struct(int levels) {
  google::protobuf::Struct s;
  (*s.mutable_fields())["a"].set_number_value(1);
  for (int i = 0; i < levels; ++i) {
    google::protobuf::Struct outer;
    *(*outer.mutable_fields())["a"].mutable_struct_value() = std::move(s);
    s = std::move(outer);
  }
  return s;
}

TEST_F(EndpointTest, AMessageTooDeepToParseIsAnIncorrectMessage) {
  VerboseLogCapture logs;
  auto engine = logged_in("eng1", 1);
  ngapi::ClientRequestResponse deep;
  *deep.mutable_state_sync() = deep_struct(60);
  ASSERT_TRUE(engine->send(deep));
  ASSERT_TRUE(eventually([&] { return contains_message(logs.messages(), "Incorrect message from engine eng1: "); }, 3s));
  // The stream goes on: later reports are applied.
  engine->send_state({{"engine.free_slots", 4}});
  engine->heartbeat();
  ASSERT_TRUE(eventually([&] { return em->_get_engine("eng1")->state().free_slots() == 4; }, 3s));
  EXPECT_TRUE(em->_get_engine("eng1")->is_online());
  EXPECT_FALSE(contains_message(logs.messages(), "No response from engine"));
  for (const std::string& m : logs.messages()) EXPECT_LT(m.size(), 4u * 1024);
}

TEST_F(EndpointTest, ReconnectSupersedesTheLingeringStream) {
  auto first = logged_in("eng1", 1);
  VerboseLogCapture logs;
  FakeEngine second(em->port());
  auto [code, message] = second.login("eng1", engine_full_state(3));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message, "engine is logged in already");
  EXPECT_TRUE(first->ended_within(5s));
  EXPECT_TRUE(contains_message(logs.messages(), "Engine eng1 is logged in already, login is called unexceptionally"));
  // The older stream ended without logging the engine out; the newer state holds.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(em->_get_engine("eng1")->is_online());
  EXPECT_EQ(em->_get_engine("eng1")->state().free_slots(), 3);
  EXPECT_FALSE(contains_message(logs.messages(), "engine (eng1) is log out."));
}

TEST_F(EndpointTest, SilentConnectionEnds) {
  FakeEngine silent(em->port());
  EXPECT_TRUE(silent.ended_within(5s));  // first_message_timeout is 0.5 s here
}

TEST_F(EndpointTest, EleventhEngineWaitsAndQuitEndsAll) {
  // Ten scripted engines fill the endpoint; the eleventh waits for a place.
  std::vector<Json> docs;
  for (int i = 0; i < 11; ++i) docs.push_back(engine_doc("many" + std::to_string(i), {}));
  seed_engines(docs);
  em->quit();
  tm.reset();
  em.reset();
  start_managers();
  std::vector<std::unique_ptr<FakeEngine>> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(logged_in("many" + std::to_string(i), 1));
  FakeEngine eleventh(em->port());
  eleventh.send_login("many10", engine_full_state(1));
  EXPECT_FALSE(eleventh.read(1500ms).has_value());
  ten[0].reset();  // one of the ten ends
  auto reply = eleventh.read(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->response().base_response().code(), 0);

  // A twelfth waits while quit stops everything.
  FakeEngine twelfth(em->port());
  twelfth.send_login("many0", engine_full_state(1));
  std::this_thread::sleep_for(200ms);
  em->quit();
  EXPECT_TRUE(twelfth.ended_within(5s));
  EXPECT_TRUE(eleventh.ended_within(5s));
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(em->_get_engine("many" + std::to_string(i))->is_online());
}

TEST_F(EndpointTest, TakenPortAndRepeatedStart) {
  VerboseLogCapture logs;
  EXPECT_TRUE(em->start(tm.get(), dm.get()));
  EXPECT_TRUE(contains_message(logs.messages(), "Engine manager is already running"));
  EngineEndpointSettings same;
  same.port = em->port();
  auto other_store = std::make_shared<CountingStore>(db, "engines", std::string(), true);
  EngineManager second(other_store, tmp.file("engines2"), same);
  EXPECT_FALSE(second.start(tm.get(), dm.get()));
  EXPECT_TRUE(contains_message(logs.messages(), "Failed to serve the engine endpoint at 127.0.0.1:" +
                                                    std::to_string(same.port)));
  second.quit();
  EXPECT_TRUE(contains_message(logs.messages(), "Engine manager is stopped"));
}

TEST_F(EndpointTest, UnregisterDuringALiveStream) {
  auto engine = logged_in("eng2", 1);
  std::shared_ptr<EngineClient> removed;
  {
    auto lock = em->_lock_engines();
    removed = em->_remove_engine_locked("eng2");
  }
  ASSERT_TRUE(removed);
  engine->send_state({{"engine.free_slots", 4}});
  engine->heartbeat();
  ASSERT_TRUE(eventually([&] { return removed->state().free_slots() == 4; }));
  engine.reset();  // the stream ends; the logout finds no registered engine
  removed.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(em->_get_engine("eng2"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Reconciliation at login: the full state lists every task the engine holds.

TEST_F(EndpointTest, LoginTakesBackTheTasksTheEngineNoLongerHolds) {
  struct Case {
    const char* id;
    TaskState state;
    const char* eid;
    Json extra;
    int after;
  } cases[] = {
      {"601", TaskState::ASSIGNING, "eng1", Json::object(), 2},  // never reached it: queued again
      {"602", TaskState::RUNNING, "eng1", Json::object(), 16},
      {"603", TaskState::PAUSING, "eng1", Json::object(), 16},
      {"604", TaskState::PAUSED, "eng1", Json::object(), 16},
      {"605", TaskState::RESUMING, "eng1", Json::object(), 16},
      {"606", TaskState::SUSPENDING, "eng1", Json::object(), 16},
      {"607", TaskState::ABORTING, "eng1", Json::object(), 16},
      {"608", TaskState::RESTORING, "eng1", Json::object(), 16},
      {"609", TaskState::RUNNING, "eng1", Json::object(), 4},    // listed
      {"610", TaskState::RUNNING, "eng1", Json::object(), 4},    // listed with an entry that is skipped
      {"611", TaskState::RUNNING, "eng2", Json::object(), 4},    // another engine's
      {"612", TaskState::FINISHED, "eng1", Json::object(), 12},  // not held
      {"613", TaskState::RUNNING, "eng1", {{"priority", "x"}}, 100},
      {"614", TaskState::RUNNING, "eng_secret", Json::object(), 4},
  };
  for (const Case& c : cases) {
    Json extra = c.extra;
    extra["engine_id"] = c.eid;
    seed_tasks({task_doc(c.id, c.state, "schema_a", extra)});
  }
  const Json listed = {{"tasks.609.state", 4}, {"tasks.610.state", "x"}};

  // Refused logins change no task.
  for (const char* credential : {"", "wrong"}) {
    FakeEngine refused(em->port());
    EXPECT_EQ(refused.login("eng_secret", engine_full_state(1), credential).first, -1);
  }
  EXPECT_EQ(stored_state("614"), 4);

  VerboseLogCapture logs;
  auto engine = logged_in("eng1", 1, listed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(stored_state(c.id), c.after);
    EXPECT_EQ(stored_task(c.id)["engine_id"], c.after == 2 ? "" : c.eid);
  }
  EXPECT_THAT(queue_ids("schema_a"), ::testing::ElementsAre("601"));
  EXPECT_TRUE(contains_message(logs.messages(), "Task 602 (state 4) is no longer held by engine eng1: LOST_ENGINE."));
  EXPECT_TRUE(contains_message(logs.messages(), "Task 601 never reached engine eng1, it is queued again."));

  // The engine id stays, so a late report by the same engine still moves a lost task on.
  engine->send_state({{"tasks.602.state", 12}});
  engine->heartbeat();
  ASSERT_TRUE(eventually([&] { return stored_state("602") == 12; }));

  // A superseding login reconciles too; the task queued again is not queued twice.
  FakeEngine again(em->port());
  EXPECT_EQ(again.login("eng1", engine_full_state(1, {{"tasks.609.state", 4}})).second, "engine is logged in already");
  EXPECT_EQ(stored_state("610"), 16);
  EXPECT_EQ(stored_state("609"), 4);
  EXPECT_THAT(queue_ids("schema_a"), ::testing::ElementsAre("601"));
}

TEST_F(EndpointTest, ReconciliationLeavesAnAssignmentInFlightAlone) {
  // The first stream waits for its engine, so the assignment stays queued; a newer login of the
  // same engine, which lists nothing yet, must not take the task back: the newer stream sends it.
  queue_task(task_doc("701", TaskState::QUEUING, "schema_a"));
  auto first = logged_in("eng1", 1);
  std::this_thread::sleep_for(1500ms);  // past the handler's first take
  std::shared_ptr<Task> task = tm->queued_tasks()[0].second[0];
  auto assigned = std::async(std::launch::async, [&] { return em->_get_engine("eng1")->assign_task(task); });
  ASSERT_TRUE(eventually([&] { return stored_state("701") == 3; }));
  FakeEngine second(em->port());
  EXPECT_EQ(second.login("eng1", engine_full_state(1)).first, 0);
  EXPECT_EQ(stored_state("701"), 3);
  EXPECT_EQ(stored_task("701")["engine_id"], "eng1");
  EXPECT_THAT(queue_ids("schema_a"), ::testing::ElementsAre("701"));  // the scheduler's own copy only
  std::optional<ngapi::ServerRequestResponse> request;
  for (int i = 0; i < 20 && !(request && request->has_request()); ++i) {
    second.heartbeat();
    request = second.read(200ms);
  }
  ASSERT_TRUE(request && request->has_request());
  EXPECT_EQ(FakeEngine::body_of(*request)["id"], "701");
  EXPECT_EQ(assigned.get(), (CodeMessage{0, "success"}));
}

TEST_F(EndpointTest, ReconciliationNeverUndoesAReportThatRacesIt) {
  seed_tasks({task_doc("801", TaskState::RUNNING, "schema_a", {{"engine_id", "eng1"}}),
              task_doc("802", TaskState::ASSIGNING, "schema_a", {{"engine_id", "eng1"}})});
  // Between the reconciliation's read and its writes, the engine's reports land.
  tasks_store->race_next_read([&](const Json& filter) {
    if (!filter.contains("engine_id")) return;
    tasks_store->update_one(Json{{"id", "801"}}, Json{{"$set", {{"state", 12}}}});
    tasks_store->update_one(Json{{"id", "802"}}, Json{{"$set", {{"state", 4}}}});
  });
  auto engine = logged_in("eng1", 1);
  EXPECT_EQ(stored_state("801"), 12);
  EXPECT_EQ(stored_state("802"), 4);
  EXPECT_EQ(stored_task("802")["engine_id"], "eng1");
  EXPECT_TRUE(queue_ids("schema_a").empty());
}

}  // namespace
}  // namespace tolvo::core::testing
