// Engine request messages, the checks of engine reports, login and logout without a stream.
#include <gmock/gmock.h>

#include "tolvo/core/manager/engine_request_message.h"
#include "tolvo/core/manager/engine_state_report.h"
#include "tolvo/core/manager/manager_test_support.h"
#include "tolvo/core/util/token.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core::testing {
namespace {

using Delivery = EngineRequestMessage::Delivery;
using namespace std::chrono_literals;

// A protobuf Struct keeps numbers as doubles, which is why the expected bodies contain 4.0 and
// 1.0. When the conversion fails, the expectation is recorded and null is returned in place of a
// body.
Json wire_body(const EngineRequestMessage& m) {
  std::optional<ngapi::ServerRequestResponse> wire = m.rpc_message();
  EXPECT_TRUE(wire.has_value());
  return wire ? *wire::struct_to_json(wire->request().request_body()) : Json(nullptr);
}

TEST(EngineRequestMessage, WireForms) {
  auto abort = EngineRequestMessage::command("42", TaskCommand::ABORT);
  auto wire = abort->rpc_message();
  ASSERT_TRUE(wire);
  // The request types are compared as plain numbers here and below, so a renumbered enum fails the
  // test: engines see the number, not the name.
  EXPECT_EQ(wire->request().request_type(), 2);
  EXPECT_FALSE(wire->request().require_response());
  EXPECT_EQ(wire_body(*abort), Json::parse(R"({"command": 4.0, "task_id": "42"})"));
  // An empty parameter object is dropped, which leaves two keys, task_id and command.
  EXPECT_EQ(wire_body(*EngineRequestMessage::command("42", TaskCommand::PAUSE, Json::object())).size(), 2u);
  EXPECT_EQ(wire_body(*EngineRequestMessage::command("42", TaskCommand::PAUSE, {{"x", 1}}))["para"]["x"], 1.0);

  auto dataset = EngineRequestMessage::dataset(DatasetRequest(Json{{"dataset_id", "d"}, {"request_body", {{"a", 1}}}}));
  EXPECT_EQ(dataset->rpc_message()->request().request_type(), 3);
  EXPECT_TRUE(dataset->rpc_message()->request().require_response());
  EXPECT_EQ(wire_body(*dataset), Json::parse(R"({"dataset_id": "d", "request_body": {"a": 1.0}})"));

  Json deep = 1;
  // Wraps the value in 40 nested objects, deeper than the conversion accepts. rpc_message must
  // then return no message and give the reason in `error`.
  for (int i = 0; i < 40; ++i) deep = Json{{"a", deep}};
  std::string error;
  EXPECT_FALSE(EngineRequestMessage::dataset(DatasetRequest(Json{{"dataset_id", "d"}, {"request_body", deep}}))
                   ->rpc_message(&error));
  EXPECT_FALSE(error.empty());
}

TEST(EngineRequestMessage, Deliveries) {
  const auto soon = EngineRequestMessage::Clock::now() + 20ms;
  // Cancelled while queued: no stream takes it afterwards.
  auto queued = EngineRequestMessage::command("1", TaskCommand::ABORT);
  // A wait that runs out changes nothing. The message is still queued and a stream could take it
  // until give_up cancels it.
  EXPECT_EQ(queued->wait_until(soon), Delivery::QUEUED);
  EXPECT_EQ(queued->give_up(), Delivery::CANCELLED);
  EXPECT_FALSE(queued->take(nullptr));

  // Given up while taken: released, and the taking stream is ended.
  auto taken = EngineRequestMessage::command("1", TaskCommand::ABORT);
  bool stream_cancelled = false;
  ASSERT_TRUE(taken->take([&] { stream_cancelled = true; }));
  EXPECT_EQ(taken->give_up(), Delivery::RELEASED);
  EXPECT_TRUE(stream_cancelled);
  EXPECT_FALSE(taken->mark_sent());  // a write that returns later does not make it given

  // Sent: complete for a message without an answer, at once for a later wait too.
  auto sent = EngineRequestMessage::command("1", TaskCommand::ABORT);
  ASSERT_TRUE(sent->take(nullptr));
  ASSERT_TRUE(sent->mark_sent());
  // The deadline has already been reached, yet the result is SENT, because completeness is tested
  // before any waiting.
  EXPECT_EQ(sent->wait_until(EngineRequestMessage::Clock::now()), Delivery::SENT);
  // Giving up does not take back a message that went out: the engine has it, so the state stays
  // SENT.
  EXPECT_EQ(sent->give_up(), Delivery::SENT);

  // A dataset request: sent is not complete; the answer is; an answer after giving up is refused.
  auto asked = EngineRequestMessage::dataset(DatasetRequest(Json{{"dataset_id", "d"}, {"request_body", Json::object()}}));
  ASSERT_TRUE(asked->take(nullptr));
  ASSERT_TRUE(asked->mark_sent());
  // The same state as for the command above, but here it is the result of a wait that ran out,
  // since a dataset request is complete only with its answer.
  EXPECT_EQ(asked->wait_until(EngineRequestMessage::Clock::now() + 10ms), Delivery::SENT);
  EXPECT_TRUE(asked->store_result(DatasetResponse(Json{{"code", 0}, {"message", "ok"}})));
  EXPECT_EQ(asked->wait_until(EngineRequestMessage::Clock::now()), Delivery::ANSWERED);
  EXPECT_EQ(asked->result()->message(), "ok");
  auto late = EngineRequestMessage::dataset(DatasetRequest(Json{{"dataset_id", "d"}, {"request_body", Json::object()}}));
  ASSERT_TRUE(late->take(nullptr));
  ASSERT_TRUE(late->mark_sent());
  late->give_up();
  // After give_up the delivery still reads SENT, so only the record that the waiter has left makes
  // store_result refuse the answer.
  EXPECT_FALSE(late->store_result(DatasetResponse(Json{{"code", 0}, {"message", "late"}})));
  EXPECT_FALSE(late->result().has_value());

  // Released by a logout: complete, without a result.
  auto released = EngineRequestMessage::dataset(DatasetRequest(Json{{"dataset_id", "d"}, {"request_body", Json::object()}}));
  // Released straight from the queue, without having been taken by a stream.
  released->release();
  EXPECT_EQ(released->wait_until(EngineRequestMessage::Clock::now()), Delivery::RELEASED);
  EXPECT_FALSE(released->result().has_value());
}

TEST(EngineStateReport, StateTable) {
  // `valid` and `state` are separate results. 0 and 101 are accepted reports that give no service
  // state, whereas 2 and 10 are refused. A whole number may arrive as a double, so 4.0 counts as
  // 4, but 2.5, text and booleans are refused.
  struct Case {
    Json reported;
    bool valid;
    std::optional<TaskState> state;
  } cases[] = {
      {-1, true, TaskState::NONE},          {4, true, TaskState::RUNNING},        {4.0, true, TaskState::RUNNING},
      {6, true, TaskState::PAUSED},         {11, true, TaskState::ABORTED},       {12, true, TaskState::FINISHED},
      {9, true, TaskState::SUSPENDED},      {13, true, TaskState::INTERRUPTED},   {17, true, TaskState::DELETING},
      {18, true, TaskState::DELETED},       {-14, true, TaskState::FAIL_ASSIGNED}, {100, true, TaskState::RUNNING},
      {101, true, std::nullopt},            {0, true, std::nullopt},              {2, false, std::nullopt},
      {10, false, std::nullopt},            {2.5, false, std::nullopt},           {"x", false, std::nullopt},
      {true, false, std::nullopt},          {19, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts as false for each case, so the function has to set it to true for a valid report.
    bool valid = false;
    EXPECT_EQ(service_state_of_report(c.reported, valid), c.state) << c.reported;
    EXPECT_EQ(valid, c.valid) << c.reported;
  }
}

TEST(EngineStateReport, EngineFieldsAndProgressLeaves) {
  LogCapture logs;
  EXPECT_EQ(checked_engine_fields(Json::parse(R"({"login_state": 2, "free_slots": 2.0, "reserved": null})"), "e"),
            Json::parse(R"({"login_state": 2, "free_slots": 2, "reserved": null})"));
  // Each field fails by its own rule and is dropped alone: 9 is no accepted login state, -1 is
  // negative, 2.5 is not whole and x is not a known field.
  EXPECT_EQ(checked_engine_fields(Json::parse(R"({"login_state": 9, "free_slots": -1, "reserved": 2.5, "x": 1})"), "e"),
            Json::object());
  // One message for each of the four dropped fields. The capture also covers the first call, so a
  // valid report, even with a null in it, logs nothing.
  EXPECT_EQ(logs.messages().size(), 4u);

  // Bad leaves are cut out one at a time. State 100 becomes 4, the text given as progress of s1 is
  // dropped while its stage_name stays, and the unknown keys other and extra disappear.
  Json changes = task_report_changes(
      Json::parse(R"({"state": 100, "progress": {"total": 0.5, "stages": {"s1": {"stage_name": "s1", "progress": "x"},
                      "s2": {"progress": 0.25}}, "other": 1}, "extra": {"a": 1}})"),
      "t", "e");
  EXPECT_EQ(changes, Json::parse(R"({"state": 4, "progress": {"total": 0.5, "stages": {"s1": {"stage_name": "s1"},
                                     "s2": {"progress": 0.25}}}})"));
  // State 0 is valid but gives no service state, and a progress that is not an object has no
  // leaves, so nothing is left to change.
  EXPECT_EQ(task_report_changes(Json::parse(R"({"state": 0, "progress": 3})"), "t", "e"), Json::object());

  // A field directly under a stage is the deepest key that is kept. The first key has six parts
  // and stays; the second has seven and is dropped.
  Json kept = drop_deep_report_keys(
      Json::parse(R"({"tasks.t.progress.stages.s.progress": 1, "tasks.t.progress.stages.s.x.y": 2, "engine.free_slots": 1})"),
      "e");
  EXPECT_EQ(kept, Json::parse(R"({"tasks.t.progress.stages.s.progress": 1, "engine.free_slots": 1})"));
}

// ---------------------------------------------------------------------------------------------
// Login and logout without a stream

class LoginTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    Json secret = engine_doc("eng_secret", {});
    // The document stores only the digest, so a login has to present the plain text "s3cret". The
    // other engines have no such field and eng1 logs in with an empty credential.
    secret["credential_sha256"] = sha256_hex("s3cret");
    // Engines and tasks are seeded before build_managers, because the managers take up the stored
    // documents when they are built.
    seed_engines({engine_doc("eng1", {{"schema_a", "x = 1"}}), secret, engine_doc("other", {})});
    // Task 1 belongs to eng1 and task 2 to another engine, so the tests can tell whether a report
    // reaches beyond the engine's own tasks.
    seed_tasks({task_doc("1", TaskState::ASSIGNING, "schema_a", {{"engine_id", "eng1"}}),
                task_doc("2", TaskState::RUNNING, "schema_a", {{"engine_id", "other"}})});
    build_managers();
    em->_attach(tm.get(), dm.get());
  }
};

TEST_F(LoginTest, FullStateAndTasks) {
  VerboseLogCapture logs;
  // The report mixes an own task, another engine's task and an entry that is not an object. The
  // login succeeds all the same: the first is applied, the second ignored and the third logged.
  EngineLoginResult r = em->engine_login("eng1", "", Json::parse(R"({"engine": {"login_state": 2, "free_slots": 3},
      "tasks": {"1": {"state": 4, "progress": {"total": 0.5}}, "2": {"state": 12}, "3": "bad"}})"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "log-in success");
  ASSERT_TRUE(r.engine);
  EXPECT_TRUE(r.engine->is_online());
  EXPECT_EQ(r.engine->state().free_slots(), 3);
  EXPECT_EQ(stored_state("1"), 4);
  EXPECT_EQ(stored_task("1")["progress"]["total"], 0.5);
  EXPECT_EQ(stored_state("2"), 4);  // another engine's task is left alone
  EXPECT_TRUE(contains_message(logs.messages(), "engine (eng1) is log in with full state: "));
  EXPECT_TRUE(contains_message(logs.messages(), "Wrong format of the state of task 3 from engine (eng1)"));

  // Again while online: superseding, the newer state applied.
  EngineLoginResult again = em->engine_login("eng1", "", Json::parse(R"({"engine": {"free_slots": 1}, "tasks": [1]})"));
  EXPECT_EQ(again.message, "engine is logged in already");
  EXPECT_NE(again.stream_id, r.stream_id);
  // The second login issues a new stream id, so a stream that still holds the first one can find
  // out that it was superseded.
  EXPECT_FALSE(r.engine->_is_current_stream(r.stream_id));
  // The engine returned by the first login shows the newer count, so both logins work on one and
  // the same engine object.
  EXPECT_EQ(r.engine->state().free_slots(), 1);
  EXPECT_TRUE(contains_message(logs.messages(), "Wrong format of task state: [1]"));

  // No valid slots: logged in without any.
  EngineLoginResult bare = em->engine_login("eng_secret", "s3cret", Json::object());
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.engine->state().free_slots(), 0);
  EXPECT_TRUE(bare.engine->is_online());
  // The digest depends on upper and lower case, so "S3cret" does not match "s3cret" and is
  // refused.
  EXPECT_EQ(em->engine_login("eng_secret", "S3cret", Json::object()).code, -1);
  EXPECT_EQ(em->engine_login("nobody", "", Json::object()).message, "engine is not registered");
}

TEST_F(LoginTest, LogoutReleasesQueuedMessages) {
  // The engine lists its task, so that the login leaves it as it is.
  em->engine_login("eng1", "", Json::parse(R"({"engine": {"free_slots": 2}, "tasks": {"1": {"progress": {"total": 0.0}}}})"));
  auto engine = em->_get_engine("eng1");
  auto first = EngineRequestMessage::command("1", TaskCommand::ABORT);
  auto second = EngineRequestMessage::command("1", TaskCommand::ABORT);
  // The messages go directly onto the queue and no stream is there to take them, so the logout is
  // what has to complete them. A waiter would otherwise sit until its deadline.
  engine->_mq.push(first);
  engine->_mq.push(second);
  EXPECT_EQ(em->engine_logout("eng1"), (CodeMessage{0, "log-out success"}));
  EXPECT_EQ(first->delivery(), Delivery::RELEASED);
  EXPECT_EQ(second->delivery(), Delivery::RELEASED);
  EXPECT_TRUE(engine->_mq.empty());
  EXPECT_FALSE(engine->is_online());
  // The last reported slots survive the logout, so being offline shows in is_online and not in a
  // count of zero.
  EXPECT_EQ(engine->state().free_slots(), 2);
  // Logging out twice is not an error and also gives code 0; only an unknown engine gives -1.
  EXPECT_EQ(em->engine_logout("eng1"), (CodeMessage{0, "the engine is log-out already"}));
  EXPECT_EQ(em->engine_logout("nobody"), (CodeMessage{-1, "engine is not registered"}));
  EXPECT_EQ(stored_state("1"), 3);  // logout changes no task
}

TEST_F(LoginTest, DatasetRoutingWithoutAnEngine) {
  // The origin names task 1 and that task names eng1, so the request reaches an engine id through
  // two lookups.
  ASSERT_TRUE(ds_store->insert_one(Json{{"id", "ds1"}, {"type", 0}, {"origin", "1"}}));
  // Routed by the dataset's origin task to eng1, which is not online.
  DatasetResponse r = em->request_dataset(DatasetRequest(Json{{"dataset_id", "ds1"}, {"request_body", Json::object()}}));
  EXPECT_EQ(r.code(), -1);
  EXPECT_EQ(r.message(), "Engine eng1 is not online or invalid.");
  EXPECT_EQ(r.body(), Json::object());
  VerboseLogCapture logs;
  DatasetResponse none = em->request_dataset(DatasetRequest(Json{{"dataset_id", "ds_missing"}, {"request_body", Json::object()}}));
  // The two spaces are intended: no engine was found, so an empty id is put into the message. The
  // log line below tells which dataset was asked for.
  EXPECT_EQ(none.message(), "Engine  is not online or invalid.");
  EXPECT_TRUE(contains_message(logs.messages(), "Dataset request for dataset ds_missing names no valid task or dataset"));
}

}  // namespace
}  // namespace tolvo::core::testing
