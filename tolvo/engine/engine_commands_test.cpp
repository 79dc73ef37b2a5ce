// Command handling and task creation: every row of the failure table with its reply and log
// lines, a successful assignment, aborts and dataset requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tolvo/engine/engine.h"
#include "tolvo/engine/engine_test_support.h"

namespace tolvo::engine {
namespace {

using namespace test_support;  // NOLINT
using namespace ::testing;     // NOLINT
using core::EngineRequestType;
using core::EngineTaskState;
using core::TaskCommand;

// Gives each test its own service layout and builds engines without the daemon thread, so the
// tests call the command handler directly and see its effects at once.
class CommandTest : public Test {
 protected:
  void SetUp() override {
    ensure_process_logger();
    layout.write_config(layout.config_json());
  }
  std::unique_ptr<Engine> make_engine(const DummyFactory& f, int64_t max_tasks = 2) {
    // The last two entries share an id: the first has no factory, the second a working one. An
    // assignment for that id must fail, which shows that the search stops at the first match.
    std::vector<TaskSchemaEntry> schemas = {{std::string(kSchemaId), f.factory()},
                                            {std::string("tolvo_empty_type"), {}},
                                            {std::string("tolvo_empty_type"), f.factory()}};
    Json c = layout.config_json();
    c["task_schemas"] = {kSchemaId, "tolvo_empty_type"};
    // The engine reads the file in its constructor, so the schema ids have to be written before it
    // is built.
    layout.write_config(c);
    return std::make_unique<Engine>(layout.config_path, max_tasks, "", schemas, std::nullopt, without_daemon());
  }
  // Engines built in the same test share this layout and with it the task store, so documents of
  // an earlier engine are still there for a later one.
  ServiceLayout layout;
};

// One case of the failure table: the script steers the dummy task, the message goes to the
// handler, and the remaining fields say what the reply and the log must hold.
struct Row {
  const char* name;
  DummyScript script;
  // Runs before log capture begins, so lines it causes are not counted; empty means no
  // preparation.
  std::function<void(Engine&)> before;  // e.g. assign a task first
  ngapi::ServerRequestResponse message;
  int code;
  std::string message_prefix;
  // The number of lines must match exactly, so an empty list demands that no error is logged.
  std::vector<std::string> log_prefixes;  // error lines, in order
  Json body = Json::object();
};

ngapi::ServerRequestResponse response_message() {
  ngapi::ServerRequestResponse m;
  // Setting a field inside the response selects it in the oneof, even though the value is 0.
  m.mutable_response()->mutable_base_response()->set_code(0);
  return m;
}

// Calls _create_task directly, so a setup assignment that fails is noticed here and not as a
// puzzling reply later.
void assign_t1(Engine& e) { ASSERT_EQ(e._create_task(core::EngineTaskProperties(task_json("t1"))).first, 0); }

TEST_F(CommandTest, FailureTable) {
  // A Struct cannot carry NaN in JSON form, which makes it a value that fails the conversion of an
  // answer body.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Json with_secret = task_json("t9");
  // Without its schema id the assignment is refused and its body is printed, which puts the
  // masking of the secret to the test.
  with_secret.erase("schema_id");
  with_secret["para"]["credentials"] = "topsecret";
  const std::string wrong_props = "Wrong task properties received from engine manager (";
  std::vector<Row> rows;
  // There is no space before the bracket in this text, unlike the one for unknown request types
  // below; the two come from different places in the handler.
  rows.push_back({"response_message", {}, {}, response_message(), -1, "Wrong request received from engine manager(response {",
                  {"Wrong request received from engine manager(response {"}});
  rows.push_back({"nothing_set", {}, {}, ngapi::ServerRequestResponse(), -1,
                  "Wrong request received from engine manager()", {"Wrong request received from engine manager()"}});
  for (int type : {0, 7})
    rows.push_back({"unknown_type", {}, {}, request_message(EngineRequestType(type), Json::object()), -1,
                    "Wrong request received from engine manager (request {", {"Wrong request received from engine manager (request {"}});
  // Two lines are expected: one from the catch block with the error description, then the reply
  // message from the shared log line.
  rows.push_back({"assignment_without_schema_id", {}, {}, assign_message(with_secret), -1, wrong_props,
                  {wrong_props, wrong_props}});
  rows.push_back({"assignment_without_id", {}, {}, assign_message([] { Json t = task_json("x"); t.erase("id"); return t; }()), -1,
                  wrong_props, {wrong_props, wrong_props}});
  // The engine has two slots and a repeated id is accepted, so assigning t1 twice takes the count
  // from 2 to 1 to 0 and t2 is refused.
  rows.push_back({"no_free_slot", {}, [](Engine& e) { assign_t1(e); assign_t1(e); }, assign_message(task_json("t2")), -1,
                  "No free slots for new task", {"No free slots for new task"}});
  rows.push_back({"no_schema", {}, {}, assign_message(task_json("t2", "tolvo_other_schema")), -1,
                  "No schema found for schema_id: tolvo_other_schema", {"No schema found for schema_id: tolvo_other_schema"}});
  rows.push_back({"first_schema_decides_even_empty", {}, {}, assign_message(task_json("t2", "tolvo_empty_type")), -1,
                  "No schema found for schema_id: tolvo_empty_type", {"No schema found"}});
  // The exception's own code, -100, reaches the reply unchanged. The first line is logged where
  // the factory is called, the second by the handler.
  rows.push_back({"task_refuses", {.refuse = EngineException(EngineExceptionCode::TASK_CREATION_FAILED, "no room M")}, {},
                  assign_message(task_json("t2")), -100, "no room M", {"Failed to create task: no room M", "no room M"}});
  // The same factory failing with another exception type gives the general text and -1 instead.
  rows.push_back({"task_fails_otherwise", {.constructor_throws = true}, {}, assign_message(task_json("t2")), -1, wrong_props,
                  {wrong_props, wrong_props}});
  // The command itself is missing. The handler returns early here, so there is one line and not
  // two.
  rows.push_back({"command_body_bad", {}, {}, request_message(EngineRequestType::TASK_COMMAND, Json{{"task_id", "t1"}}), -1,
                  "Wrong task command request received from engine manager (",
                  {"Wrong task command request received from engine manager ("}});
  rows.push_back({"command_no_task", {}, {}, command_message("nope", TaskCommand::ABORT), -1, "There is no task with tid (nope)",
                  {"There is no task with tid (nope)"}});
  // PAUSE has the number 0, and the message shows that number rather than a name.
  rows.push_back({"command_pause", {}, assign_t1, command_message("t1", TaskCommand::PAUSE), -1,
                  "The command is not supported (0)", {"The command is not supported (0)"}});
  // The script gives no abort answer, so the dummy's refusal must pass through the handler
  // unchanged.
  rows.push_back({"abort_unsupported", {}, assign_t1, command_message("t1", TaskCommand::ABORT), -1, "unsupported operation",
                  {"unsupported operation"}});
  rows.push_back({"abort_supported", {.abort_answer = std::make_pair(int64_t(0), std::string("OK"))}, assign_t1,
                  command_message("t1", TaskCommand::ABORT), 0, "OK", {}});
  rows.push_back({"abort_throws", {.abort_throws = true}, assign_t1, command_message("t1", TaskCommand::ABORT), -1,
                  "abort of task (t1) failed: abort exploded", {"abort of task (t1) failed"}});
  rows.push_back({"dataset_no_task", {}, {}, dataset_message(Json{{"dataset_id", "d"}, {"task_id", "nope"}, {"request_body", Json::object()}}),
                  -1, "There is no task with tid (nope)", {"There is no task with tid (nope)"}});
  // The missing dataset id forces the failure path, which prints the request body in both log line
  // and reply, so the secret inside must be masked in both.
  rows.push_back({"dataset_without_dataset_id", {}, assign_t1,
                  dataset_message(Json{{"task_id", "t1"}, {"request_body", {{"credentials", "topsecret"}}}}), -1,
                  "Data request exception (", {"Wrong dataset request received from engine manager (", "Data request exception ("}});
  rows.push_back({"dataset_unsupported", {}, assign_t1,
                  dataset_message(Json{{"dataset_id", "d"}, {"task_id", "t1"}, {"request_body", Json::object()}}), -1,
                  "unsupported", {"unsupported"}});
  // The 12 comes back as 12.0 because a Struct stores numbers as doubles.
  rows.push_back({"dataset_answered", {.dataset_answer = Json{{"code", 0}, {"message", "OK"}, {"body", {{"name", 12}}}}}, assign_t1,
                  dataset_message(Json{{"dataset_id", "d"}, {"task_id", "t1"}, {"request_body", {{"q", 1}}}}), 0, "OK", {},
                  Json{{"name", 12.0}}});
  // The task answers code 0, but its body does not convert: the reply must turn to -1 and its body
  // must stay empty, as the row's default body demands.
  rows.push_back({"dataset_body_not_convertible", {.dataset_answer = Json{{"code", 0}, {"message", "OK"}, {"body", {{"x", nan}}}}},
                  assign_t1, dataset_message(Json{{"dataset_id", "d"}, {"task_id", "t1"}, {"request_body", Json::object()}}), -1,
                  "Data request exception (", {"Wrong dataset request received from engine manager (", "Data request exception ("}});
  rows.push_back({"dataset_answer_throws", {.dataset_throws = true}, assign_t1,
                  dataset_message(Json{{"dataset_id", "d"}, {"task_id", "t1"}, {"request_body", Json::object()}}), -1,
                  "Data request exception (", {"Wrong dataset request received from engine manager (", "Data request exception ("}});

  // Each row gets a new engine, so tasks and slots of one row do not affect the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DummyFactory f{row.script};
    auto engine = make_engine(f);
    if (row.before) row.before(*engine);
    // Started after the preparation, so only lines from this one command are compared.
    LevelCapture capture;
    const auto reply = engine->_command_handler(row.message);
    EXPECT_EQ(reply.base_response().code(), row.code);
    EXPECT_THAT(reply.base_response().message(), StartsWith(row.message_prefix));
    EXPECT_EQ(*wire::struct_to_json(reply.body()), row.body);
    const auto errors = capture.at("ERROR");
    // A fatal check, because the loop below uses the same index for both lists.
    ASSERT_EQ(errors.size(), row.log_prefixes.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_THAT(errors[i], StartsWith(row.log_prefixes[i]));
      EXPECT_THAT(errors[i], Not(HasSubstr("topsecret")));
    }
    EXPECT_THAT(reply.base_response().message(), Not(HasSubstr("topsecret")));
    // Waits for the dummy workers before the row's engine is destroyed.
    for (const auto& t : *f.built) t->join();
  }
}

// Covers two ways to fail with a single slot: the factory refuses t1, and t2 names an unknown
// schema. Both end before the slot is taken and the document is written, so the count stays 1 and
// list and store stay empty.
TEST_F(CommandTest, FailedAssignmentLeavesNoTrace) {
  DummyFactory f{{.refuse = EngineException(EngineExceptionCode::TASK_CREATION_FAILED, "M")}};
  auto engine = make_engine(f, 1);
  engine->_command_handler(assign_message(task_json("t1")));
  engine->_command_handler(assign_message(task_json("t2", "tolvo_unknown_x")));
  EXPECT_EQ(engine->engine_state().free_slots(), 1);
  EXPECT_TRUE(engine->active_tasks().empty());
  EXPECT_TRUE(engine->task_store().find_many(Json::object())->empty());
}

// Follows one successful assignment through reply, slot count, store and task list, then repeats
// an id on a second engine to fix what a lookup returns.
TEST_F(CommandTest, AssignmentStoresOneDocumentAndTakesOneSlot) {
  DummyFactory f;
  auto engine = make_engine(f, 1);
  LevelCapture capture;
  const auto reply = engine->_command_handler(assign_message(task_json("t1")));
  EXPECT_EQ(reply.base_response().code(), 0);
  EXPECT_EQ(reply.base_response().message(), "OK");
  EXPECT_TRUE(capture.at("ERROR").empty());
  // The only slot is taken: 1 becomes 0.
  EXPECT_EQ(engine->engine_state().free_slots(), 0);
  auto docs = *engine->task_store().find_many(Json::object());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["id"], "t1");
  EXPECT_EQ(docs[0]["state"], 101);
  EXPECT_EQ(docs[0]["progress"], (Json{{"total", -1.0}}));
  EXPECT_EQ(docs[0]["para"], (Json{{"steps", 3}}));
  auto task = f.last();
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->ready());
  EXPECT_EQ(task->state(), EngineTaskState::CREATING);  // the assignment's state is not taken over
  EXPECT_EQ(engine->_get_task_from_id("t1"), task);
  EXPECT_EQ(engine->_get_task_from_id("t2"), nullptr);
  // Nothing is queued for synchronisation by the assignment itself.
  EXPECT_EQ(engine->pending_changes(), Json::object());
  // A negative count refuses as well; a repeated id makes a second task, and lookup finds the older.
  auto engine2 = make_engine(f, 2);
  EXPECT_EQ(engine2->_create_task(core::EngineTaskProperties(task_json("t1"))).first, 0);
  EXPECT_EQ(engine2->_create_task(core::EngineTaskProperties(task_json("t1"))).first, 0);
  EXPECT_EQ(engine2->active_tasks().size(), 2u);
  // Tasks are appended to the list, so index 0 is the older of the two.
  EXPECT_EQ(engine2->_get_task_from_id("t1"), engine2->active_tasks()[0]);
  EXPECT_EQ(engine2->task_store().find_many(Json{{"id", "t1"}})->size(), 2u + 1u);  // the first engine's too
  for (const auto& t : *f.built) t->join();
}

// The scripted abort answers but does not end the task, so the engine has to report ABORTED
// itself. The caller still gets the task's own words, "aborting".
TEST_F(CommandTest, AbortTaskById) {
  DummyFactory f{{.abort_answer = std::make_pair(int64_t(0), std::string("aborting"))}};
  auto engine = make_engine(f, 1);
  LevelCapture capture;
  EXPECT_EQ(engine->_abort_task("nope"), std::make_pair(int64_t(-1), std::string("invalid task ID: nope")));
  EXPECT_THAT(capture.at("ERROR"), ElementsAre("Invalid task id is passed: nope"));
  assign_t1(*engine);
  EXPECT_EQ(engine->_abort_task("t1"), std::make_pair(int64_t(0), std::string("aborting")));
  EXPECT_TRUE(engine->active_tasks().empty());
  // The slot taken by the assignment is back, so the count goes from 0 to 1.
  EXPECT_EQ(engine->engine_state().free_slots(), 1);
  EXPECT_EQ(f.last()->state(), EngineTaskState::ABORTED);
  EXPECT_EQ((*engine->task_store().find_one(Json{{"id", "t1"}}))["state"], 11);
  // Both keys come from the abort alone, as an assignment queues no change.
  EXPECT_EQ(engine->pending_changes(), (Json{{"tasks.t1.state", 11}, {"engine.free_slots", 1}}));
  f.last()->join();
}

// A task whose abort reports ABORTED itself: the slot is freed once, and nothing is reported twice.
TEST_F(CommandTest, AbortWhoseTaskSetsAbortedItself) {
  // Here the task reports its end inside the abort call, so the engine's own report must find it
  // no longer active and do nothing.
  DummyFactory f{{.abort_answer = std::make_pair(int64_t(0), std::string("OK")), .abort_sets_aborted = true}};
  auto engine = make_engine(f, 1);
  assign_t1(*engine);
  LevelCapture capture;
  EXPECT_EQ(engine->_abort_task("t1").first, 0);
  // Freeing the slot twice would show 2 here.
  EXPECT_EQ(engine->engine_state().free_slots(), 1);
  EXPECT_TRUE(capture.at("ERROR").empty()) << PrintToString(capture.lines());
  EXPECT_EQ(engine->pending_changes(), (Json{{"tasks.t1.state", 11}, {"engine.free_slots", 1}}));
  f.last()->join();
}

// Checks that both ways of ending work in sequence without a thread to join, and that wait returns
// once the engine has been told to stop; otherwise this test would hang.
TEST_F(CommandTest, ShutdownAndQuitOnAnEngineWithoutThread) {
  DummyFactory f;
  auto engine = make_engine(f);
  engine->shutdown();
  engine->quit();
  engine->wait();
}

}  // namespace
}  // namespace tolvo::engine
