// The login and reply loop against a scripted endpoint over real gRPC on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "tolvo/engine/engine.h"
#include "tolvo/engine/engine_test_support.h"
#include "tolvo/engine/fake_endpoint_test_support.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::engine {
namespace {

using namespace test_support;  // NOLINT
using namespace ::testing;     // NOLINT
using core::EngineLoginState;
using core::EngineTaskState;
using Login = FakeEndpoint::Login;
using Streams = std::vector<std::vector<FakeEndpoint::Received>>;
using ngapi::ClientRequestResponse;
using std::chrono::milliseconds;

EngineOptions short_times() {
  EngineOptions o;
  o.timings.login_wait = milliseconds(800);
  o.timings.read_timeout = milliseconds(200);
  o.timings.heartbeat_idle = milliseconds(400);
  o.timings.retry_pause = milliseconds(200);
  return o;
}

Json full_state_of(const ClientRequestResponse& m) {
  return *wire::struct_to_json(m.request().login_request().full_state());
}

bool is_login(const ClientRequestResponse& m) { return m.has_request() && m.request().has_login_request(); }

// Messages of one case received on a stream.
std::vector<ClientRequestResponse> of_case(const std::vector<FakeEndpoint::Received>& stream,
                                           ClientRequestResponse::RequestResponseCase c) {
  std::vector<ClientRequestResponse> out;
  for (const auto& r : stream)
    if (r.message.request_response_case() == c) out.push_back(r.message);
  return out;
}

class DaemonTest : public Test {
 protected:
  void SetUp() override {
    ensure_process_logger();
    capture = std::make_unique<LevelCapture>();
  }
  void TearDown() override {
    engine.reset();
    // The credential never reaches a log line.
    for (const auto& line : capture->lines()) EXPECT_THAT(line, Not(HasSubstr(kCredential)));
  }
  void start(int port, const DummyFactory& f = DummyFactory(), EngineOptions options = short_times()) {
    layout.write_config(layout.config_json(port));
    engine = std::make_unique<Engine>(layout.config_path, 1, "", schemas_of(f.factory()), std::nullopt, options);
  }
  bool wait_streams(const std::function<bool(const Streams&)>& done, milliseconds timeout = milliseconds(15000)) {
    return endpoint.wait_for(done, timeout);
  }
  bool wait_state(EngineLoginState state, milliseconds timeout = milliseconds(15000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (engine->engine_state().login_state() == state) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  bool wait_log(const std::string& part, milliseconds timeout = milliseconds(15000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (capture->contains(part)) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  ServiceLayout layout;
  FakeEndpoint endpoint;
  std::unique_ptr<LevelCapture> capture;
  std::unique_ptr<Engine> engine;
};

TEST_F(DaemonTest, LogsInWithTheFullState) {
  ASSERT_TRUE(layout.engine_store()->insert_one(Json{{"id", "T1"}, {"schema_id", kSchemaId}, {"state", 4}}));
  FakeServer server(endpoint);
  start(server.port());
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));
  auto first = endpoint.received(0);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(is_login(first[0].message));
  const auto& login = first[0].message.request().login_request();
  EXPECT_EQ(login.engine_id(), kEngineId);
  EXPECT_TRUE(login.has_credential());
  EXPECT_EQ(login.credential(), kCredential);
  EXPECT_EQ(full_state_of(first[0].message),
            (Json{{"engine.free_slots", 1.0}, {"engine.login_state", 2.0}, {"tasks.T1.state", 13.0}}));
  EXPECT_TRUE(wait_log(std::string("Engine ") + kEngineId + " logged in successfully."));
  EXPECT_EQ(engine->restore_list(), Json::object());
}

// Each failure the fake can cause gets its log line and a new attempt on a new stream; the
// restore list goes with every login until one succeeds.
TEST_F(DaemonTest, RetriesAfterEveryLoginFailure) {
  ASSERT_TRUE(layout.engine_store()->insert_one(Json{{"id", "T1"}, {"schema_id", kSchemaId}, {"state", 17}}));
  endpoint.script({Login::REFUSE, Login::END_STREAM, Login::FAIL_STATUS, Login::WRONG_TYPE, Login::LATE, Login::ACCEPT});
  FakeServer server(endpoint);
  start(server.port());
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN, milliseconds(30000)));
  const Streams streams = endpoint.streams();
  ASSERT_GE(streams.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(streams[i].empty());
    ASSERT_TRUE(is_login(streams[i][0].message));
    EXPECT_EQ(full_state_of(streams[i][0].message)["tasks.T1.state"], 18.0);
  }
  const auto errors = capture->at("ERROR");
  const std::vector<std::string> expected = {
      "EM rejected log-in: (code: -1 message: \"refused\")",
      "Engine - StopIteration happened ",
      std::string("Engine (") + kEngineId +
          ") failed to log-in, RPC error, code: StatusCode.PERMISSION_DENIED; detail: not registered. Retry in 2 sec...",
      "Wrong type of response form EM: (em_msg)",
      "EM failed to log-in: EM TIMEOUT"};
  ASSERT_GE(errors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_THAT(errors[i], StartsWith(expected[i]));
  EXPECT_EQ(engine->restore_list(), Json::object());
  // A later login no longer carries it.
  endpoint.drop();
  ASSERT_TRUE(wait_streams([](const Streams& s) { return s.size() >= 7 && !s[6].empty(); }));
  EXPECT_FALSE(full_state_of(endpoint.received(6)[0].message).contains("tasks.T1.state"));
}

TEST_F(DaemonTest, UnreachableEndpointIsRetriedUntilQuit) {
  int port;
  {
    FakeServer gone(endpoint);
    port = gone.port();
  }
  start(port);
  const std::string line = std::string("Engine (") + kEngineId + ") failed to log-in, RPC error, code: StatusCode.UNAVAILABLE";
  ASSERT_TRUE(wait_log(line));
  const auto begin = std::chrono::steady_clock::now();
  auto attempts = [&] {
    const auto lines = capture->lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; });
  };
  while (attempts() < 2 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(15))
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(attempts(), 2);
  EXPECT_EQ(engine->engine_state().free_slots(), 1);
  const auto quit_begin = std::chrono::steady_clock::now();
  engine->quit();
  EXPECT_LT(std::chrono::steady_clock::now() - quit_begin, std::chrono::seconds(3));
}

TEST_F(DaemonTest, LostStreamAndAnEndpointThatComesBack) {
  auto server = std::make_unique<FakeServer>(endpoint);
  const int port = server->port();
  start(port);
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));
  endpoint.drop();
  ASSERT_TRUE(wait_log(std::string("Engine (") + kEngineId + "): Lost connection from EM. code: StatusCode.CANCELLED"));
  ASSERT_TRUE(wait_log("Engine will log out herself."));
  ASSERT_TRUE(wait_streams([](const Streams& s) { return s.size() >= 2 && !s[1].empty(); }));
  EXPECT_TRUE(is_login(endpoint.received(1)[0].message));
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));

  // The endpoint goes away and comes back on the same port.
  server->stop();
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_OUT));
  std::this_thread::sleep_for(milliseconds(1500));
  const size_t before = endpoint.stream_count();
  server = std::make_unique<FakeServer>(endpoint, port);
  ASSERT_EQ(server->port(), port);
  ASSERT_TRUE(wait_streams([&](const Streams& s) { return s.size() > before; }, milliseconds(10000)));
  EXPECT_TRUE(wait_state(EngineLoginState::LOG_IN, milliseconds(10000)));

  // An endpoint that ends the stream after the login.
  endpoint.script({Login::ACCEPT_THEN_END, Login::ACCEPT});
  endpoint.drop();
  ASSERT_TRUE(wait_log(std::string("Engine (") + kEngineId + "): remote EM quit iterator, Engine will log out herself."));
}

TEST_F(DaemonTest, RequestsAreAnsweredInOrder) {
  FakeServer server(endpoint);
  DummyFactory f;
  start(server.port(), f);
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));
  endpoint.send(assign_message(task_json("T1")));  // require_response false: no answer
  for (const char* tid : {"a", "b", "c"})
    endpoint.send(dataset_message(Json{{"dataset_id", "d"}, {"task_id", tid}, {"request_body", Json::object()}}));
  endpoint.send(request_message(core::EngineRequestType::TASK_COMMAND,
                                Json{{"task_id", "T1"}, {"command", int(core::TaskCommand::ABORT)}}));  // absent: no answer
  ASSERT_TRUE(wait_streams([](const Streams& s) {
    return !s.empty() && of_case(s[0], ClientRequestResponse::kResponse).size() >= 3;
  }));
  std::this_thread::sleep_for(milliseconds(500));
  const auto responses = of_case(endpoint.received(0), ClientRequestResponse::kResponse);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].response().base_response().message(), "There is no task with tid (a)");
  EXPECT_EQ(responses[1].response().base_response().message(), "There is no task with tid (b)");
  EXPECT_EQ(responses[2].response().base_response().message(), "There is no task with tid (c)");
  EXPECT_EQ(engine->active_tasks().size(), 1u);
}

// A final state written in a state_sync on a stream that then drops goes again with the next
// login. Pending changes leave as one state_sync at a read time-out.
TEST_F(DaemonTest, FinalStateSurvivesAStreamDroppedAfterItsWrite) {
  FakeServer server(endpoint);
  DummyFactory f{{.work = [](DummyTask& t) {
    t.update_state_progress(EngineTaskState::RUNNING, core::TaskProgress(Json{{"total", 0.5}}));
    t.set_state(EngineTaskState::FINISHED);
  }}};
  // The service's record of the task, which this fake never updates: the final state does not
  // show there.
  ASSERT_TRUE(layout.tasks->insert_one(Json{{"id", "T1"}, {"engine_id", kEngineId}, {"state", 3}}));
  start(server.port(), f);
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));
  endpoint.send(assign_message(task_json("T1")));
  ASSERT_TRUE(wait_streams([](const Streams& s) {
    if (s.empty()) return false;
    for (const auto& m : of_case(s[0], ClientRequestResponse::kStateSync))
      if (wire::struct_to_json(m.state_sync())->contains("tasks.T1.state") &&
          (*wire::struct_to_json(m.state_sync()))["tasks.T1.state"] == 12.0)
        return true;
    return false;
  }));
  const auto syncs = of_case(endpoint.received(0), ClientRequestResponse::kStateSync);
  Json all = Json::object();
  for (const auto& m : syncs) {
    const Json sync = *wire::struct_to_json(m.state_sync());
    for (const auto& [k, v] : sync.items()) all[k] = v;
  }
  EXPECT_EQ(all["tasks.T1.progress.total"], 0.5);
  EXPECT_EQ(all["engine.free_slots"], 1.0);
  std::this_thread::sleep_for(milliseconds(1500));  // past a check of the service's task store
  EXPECT_FALSE(engine->unconfirmed_final_states().empty());
  endpoint.drop();
  ASSERT_TRUE(wait_streams([](const Streams& s) { return s.size() >= 2 && !s[1].empty(); }));
  // Carried with the task's last progress, which went in an earlier message.
  Json carried = full_state_of(endpoint.received(1)[0].message);
  EXPECT_EQ(carried["tasks.T1.state"], 12.0);
  EXPECT_EQ(carried["tasks.T1.progress.total"], 0.5);
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));
  EXPECT_EQ(engine->restore_list(), Json::object());
  EXPECT_EQ(engine->unconfirmed_final_states(), Json::object());
}

// Many final states on one stream, each recorded by the service as it arrives, then a lost
// stream: the engine keeps only what the service's task store does not show, so the next login
// carries no more than it needs and is accepted.
TEST_F(DaemonTest, ManyFinalStatesThenALostStreamGiveASmallLogin) {
  constexpr int kTasks = 5000;
  std::vector<std::string> ids;
  std::vector<Json> docs;
  for (int i = 0; i < kTasks; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    ids.push_back(id);
    docs.push_back(Json{{"id", id}, {"engine_id", kEngineId}, {"state", 3}});
  }
  ASSERT_TRUE(layout.tasks->insert_many(docs));
  docs.clear();
  // As the service does: every reported task state goes into the task store.
  auto service_tasks = layout.tasks;
  endpoint.on_message([service_tasks](const ClientRequestResponse& m) {
    if (!m.has_state_sync()) return;
    std::map<int64_t, Json> by_state;
    for (const auto& [key, value] : m.state_sync().fields()) {
      const size_t dot = key.rfind('.');
      if (key.rfind("tasks.", 0) != 0 || dot == std::string::npos || key.substr(dot) != ".state") continue;
      by_state[int64_t(value.number_value())].push_back(key.substr(6, dot - 6));
    }
    for (const auto& [state, task_ids] : by_state)
      service_tasks->update_many(Json{{"id", {{"$in", task_ids}}}}, Json{{"$set", {{"state", state}}}});
  });
  FakeServer server(endpoint);
  DummyScript script{.work = [](DummyTask& t) { t.set_state(EngineTaskState::FINISHED); }};
  layout.write_config(layout.config_json(server.port()));
  engine = std::make_unique<Engine>(
      layout.config_path, 64, "",
      schemas_of([script](const core::EngineTaskProperties& p, Engine& e) { return std::make_shared<DummyTask>(p, e, script); }),
      std::nullopt, short_times());
  ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));
  for (const std::string& id : ids) {
    // A slot is free again once one of the tasks before has ended.
    while (engine->_create_task(core::EngineTaskProperties(task_json(id))).first != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ASSERT_TRUE(wait_streams([](const Streams& s) { return s.size() == 1 && !s[0].empty(); }));
  // Every final state has reached the service, and the engine has seen it there.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end &&
         (engine->active_tasks().size() > 0 || !engine->unconfirmed_final_states().empty()))
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(endpoint.stream_count(), 1u);
  EXPECT_EQ(engine->unconfirmed_final_states(), Json::object());
  EXPECT_EQ(layout.tasks->find_many(Json{{"state", 12}}, Json{{"id", 1}})->size(), size_t(kTasks));

  endpoint.drop();
  ASSERT_TRUE(wait_streams([](const Streams& s) { return s.size() >= 2 && !s[1].empty(); }));
  const ClientRequestResponse login = endpoint.received(1)[0].message;
  ASSERT_TRUE(is_login(login));
  EXPECT_LT(login.ByteSizeLong(), 64u * 1024) << full_state_of(login).size() << " keys";
  EXPECT_TRUE(wait_state(EngineLoginState::LOG_IN));
}

// With the real times: an idle engine sends "h" only after more than 2 s without a message.
TEST_F(DaemonTest, HeartbeatOnlyAfterMoreThanTwoSecondsIdle) {
  FakeServer server(endpoint);
  start(server.port(), DummyFactory(), EngineOptions());
  ASSERT_TRUE(wait_streams([](const Streams& s) { return !s.empty() && of_case(s[0], ClientRequestResponse::kHeartbeat).size() >= 2; },
                           milliseconds(20000)));
  const auto received = endpoint.received(0);
  std::vector<std::chrono::steady_clock::time_point> times = {received[0].at};  // the login
  for (const auto& r : received)
    if (r.message.has_heartbeat()) {
      EXPECT_EQ(r.message.heartbeat(), "h");
      times.push_back(r.at);
    }
  for (size_t i = 1; i < times.size(); ++i) {
    const auto gap = std::chrono::duration_cast<milliseconds>(times[i] - times[i - 1]).count();
    EXPECT_GT(gap, 1900) << i;  // more than 2 s after the last send (measured at the receiver)
    EXPECT_LT(gap, 6000) << i;  // within about one more read turn, with room for a loaded machine
  }
}

TEST_F(DaemonTest, QuitInEveryState) {
  {
    FakeServer server(endpoint);
    start(server.port());
    ASSERT_TRUE(wait_state(EngineLoginState::LOG_IN));
    const auto begin = std::chrono::steady_clock::now();
    engine->quit();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    engine->quit();  // a second quit returns at once
    engine.reset();
  }
  {
    endpoint.script({Login::LATE});  // quit while the login answer is awaited
    FakeServer server(endpoint);
    start(server.port());
    ASSERT_TRUE(wait_streams([](const Streams& s) { return !s.empty() && !s.back().empty(); }));
    const auto begin = std::chrono::steady_clock::now();
    engine->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    engine.reset();
  }
  // Never connected: quit right after construction.
  start(1);
  const auto begin = std::chrono::steady_clock::now();
  engine->quit();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tolvo::engine
