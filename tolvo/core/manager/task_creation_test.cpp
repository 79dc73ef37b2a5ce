/*
 * Runs TaskManager::create_task with Python schemas and a real SQL store, and compares its result
 * with the stored documents, the task folders, the queues and the list of waiting tasks. The
 * fixture rebuilds the managers and registers one validating and one permissive schema; the tests
 * add broken schemas or database triggers to make a chosen step fail. A refused creation must
 * leave no document, folder or queue entry, and a normal creation must work right after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "tolvo/core/manager/manager_test_support.h"
#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/manager/schema_test_support.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The schema that validates: the tests below rely on it taking steps of 3.0 or no parameters at
// all, and refusing 3.5 and the string "3".
constexpr const char* kDemo = "tolvo_demo_steps";
constexpr const char* kOpen = "open_schema";

// Accepts any inputs and parameters; prints a line first.
const char* const kOpenSchema = R"(
print("open schema runs")
class DatasetInput:
    def __init__(self, **kw): self.kw = kw
class TaskParameters:
    def __init__(self, **kw): pass
class TaskSchema:
    def __init__(self, **kw): pass
)";

class TaskCreationTest : public testing::ManagerFixture {
 public:
  void SetUp() override {
    ManagerFixture::SetUp();
    SchemaRunnerSettings settings;
    // The loop_schema case never ends by itself, so it needs this limit to turn into a refusal.
    settings.timeout = 1500ms;
    // The engine manager comes first because the task manager is given its raw pointer.
    em = std::make_unique<EngineManager>(engines_store, tmp.file("engines"));
    tm = std::make_unique<TaskManager>(em.get(), dm.get(), tasks_store, tmp.file("tasks"), settings);
    tm->_set_task_schema(kDemo, testing::demo_schema_text());
    tm->_set_task_schema(kOpen, kOpenSchema);
  }

  // Keys in extra are written last, so they replace the defaults as well as add to them. Without
  // para the record carries a JSON null.
  static TaskPropertiesNew option(const std::string& schema_id, Json para = nullptr, Json extra = Json::object()) {
    Json input = {{"schema_id", schema_id}, {"name", "a task"}, {"para", std::move(para)}};
    for (auto& [k, v] : extra.items()) input[k] = v;
    return TaskPropertiesNew(input);
  }

  size_t stored_count() {
    std::optional<std::vector<Json>> docs = tasks_store->find_many();
    // A failed read counts as 1000, so it cannot pass for an empty store where a test expects
    // zero.
    return docs ? docs->size() : 1000;
  }
  size_t folder_count() {
    // The root may not exist before the first creation, which makes it along with the task's own
    // folder; that counts as no folders.
    if (!fs::exists(tmp.file("tasks"))) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(tmp.file("tasks")), fs::directory_iterator()));
  }
  size_t queued_count() {
    size_t n = 0;
    for (const auto& [sid, tasks] : tm->queued_tasks()) n += tasks.size();
    return n;
  }
  // The task was created, stored and queued.
  void expect_created(const std::shared_ptr<Task>& task, const std::string& context) {
    // A fatal assertion in a helper leaves only the helper, not the test, so a caller that goes on
    // to use the task must check the pointer again.
    ASSERT_TRUE(task) << context;
    EXPECT_EQ(stored_state(task->id()), static_cast<int>(TaskState::QUEUING)) << context;
    EXPECT_TRUE(fs::is_directory(fs::path(tmp.file("tasks")) / task->id())) << context;
  }
};

TEST_F(TaskCreationTest, ValidatorSchemaAcceptsTwiceWithFreshDecimalIdsAndFolders) {
  std::shared_ptr<Task> a = tm->create_task(option(kDemo, Json{{"steps", 3.0}}));
  std::shared_ptr<Task> b = tm->create_task(option(kDemo, Json{{"steps", 3.0}}));
  expect_created(a, "first");
  expect_created(b, "second");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());
  for (const auto& t : {a, b}) {
    // A version 4 UUID has its version bits set, so its value is at least 4 * 2^76, about 3.02e23,
    // which has 24 digits; the largest 128-bit value has 39. delete_task removes folders only for
    // ids of this form, so both places must agree.
    EXPECT_GE(t->id().size(), 24u);
    EXPECT_LE(t->id().size(), 39u);
    EXPECT_EQ(t->id().find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(t->id()[0], '0');
    Json doc = stored_task(t->id());
    EXPECT_EQ(doc["work_dir"], (fs::path(tmp.file("tasks")) / t->id()).string());
    EXPECT_EQ(doc["schema_id"], kDemo);
    EXPECT_EQ(doc["name"], "a task");
    EXPECT_FALSE(doc.contains("engine_id"));
    // Holds for seconds since 1970, but not for a clock that counts from the start of the process.
    EXPECT_GT(doc["time_created"].get<double>(), 1.0e9);
  }
  // Tasks of one schema wait in the order of their creation.
  EXPECT_EQ(queue_ids(kDemo), (std::vector<std::string>{a->id(), b->id()}));
}

TEST_F(TaskCreationTest, RefusalsLeaveNothingAndAreEachFollowedByAWorkingCreation) {
  testing::SchemaLogCapture log;
  tm->_set_task_schema("empty_schema", "");
  tm->_set_task_schema("syntax_schema", "class TaskSchema(:\n");
  tm->_set_task_schema("loop_schema", "while True:\n    print('spam ' * 50)\n");
  tm->_set_task_schema("kill_schema", "import os\nos.kill(os.getpid(), 9)\n");
  Json deep = Json::object();
  // Thirty-one wraps around an empty object give 32 nested objects. The open schema takes any
  // parameters, so its own code does not cause the refusal.
  for (int i = 0; i < 31; ++i) deep = Json{{"k", deep}};
  TaskPropertiesNew no_id = option(kDemo);
  // Emptied on a finished record, so the case reaches the check in create_task that skips the
  // schema lookup.
  no_id.set("schema_id", "");
  // message is a prefix of the expected log line, since the rest may be an error text from Python
  // or the converter.
  struct Case {
    std::string name;
    TaskPropertiesNew option;
    std::string message;
  } cases[] = {
      {"empty schema id", no_id, "Invalid schema id: "},
      {"unknown schema", option("unknown_schema"), "Invalid schema id: unknown_schema"},
      {"empty schema text", option("empty_schema"), "Invalid schema id: empty_schema"},
      {"syntax error", option("syntax_schema"), "Invalid schema string "},
      {"validator refuses", option(kDemo, Json{{"steps", 3.5}}), "Invalid task properties: "},
      {"type error", option(kDemo, Json{{"steps", "3"}}), "Invalid task properties: "},
      {"para past the converter's depth", option(kOpen, deep), "Failed to create task: "},
      {"para with NaN", option(kOpen, Json{{"x", std::nan("")}}), "Failed to create task: "},
      {"para with invalid UTF-8", option(kOpen, Json{{"x", "\xff\xfe"}}), "Failed to create task: "},
      {"loops while printing", option("loop_schema"), "Failed to create task: the task schema did not finish"},
      {"kills itself", option("kill_schema"), "Failed to create task: the task schema ended without an answer"},
  };
  // Every case ends with one successful creation, so this is the number of tasks that must exist
  // after the next refusal: 0 in the first case, 2 in the third.
  size_t created = 0;
  for (Case& c : cases) {
    // Without this, errors logged by earlier cases with the same prefix would be counted again.
    log.clear();
    EXPECT_EQ(tm->create_task(c.option), nullptr) << c.name;
    std::vector<std::string> errors;
    for (const std::string& m : log.messages())
      if (m.rfind(c.message, 0) == 0) errors.push_back(m);
    EXPECT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(stored_count(), created) << c.name;
    EXPECT_EQ(folder_count(), created) << c.name;
    EXPECT_EQ(queued_count(), created) << c.name;
    // The worker is ready again for the next creation.
    expect_created(tm->create_task(option(kDemo)), "after " + c.name);
    ++created;
  }
}

TEST_F(TaskCreationTest, OtherSchemaFailuresThrowTaskSchemaError) {
  tm->_set_task_schema("no_task_schema", "x = 1\n");
  tm->_set_task_schema("exit_schema", "import sys\nsys.exit(3)\n");
  tm->_set_task_schema("no_dataset_input", "class TaskSchema:\n    def __init__(self, **kw): pass\n");
  for (const char* schema : {"no_task_schema", "exit_schema"}) {
    EXPECT_THROW(tm->create_task(option(schema)), TaskSchemaError) << schema;
  }
  // DatasetInput is read only for an input dataset that exists.
  std::string ds = seed_dataset(DatasetState::COMPLETE);
  EXPECT_THROW(tm->create_task(option("no_dataset_input", nullptr, Json{{"dataset_in", {ds}}})), TaskSchemaError);
  // The exception leaves create_task before an id, a folder or a document is made, so there is
  // nothing to undo.
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_EQ(folder_count(), 0u);
  // create_task drops an id that has no dataset, so the schema sees no inputs and the task is
  // queued at once.
  expect_created(tm->create_task(option("no_dataset_input", nullptr, Json{{"dataset_in", {"no_such_dataset"}}})),
                 "absent input");
}

// Parking needs both the flag and an existing input that is not complete. In the first case the
// building dataset clears readiness although the other one is complete; a missing dataset does not
// affect it.
TEST_F(TaskCreationTest, ParksOnlyForCompleteInputsWhenAsked) {
  std::string building = seed_dataset(DatasetState::BUILDING);
  std::string complete = seed_dataset(DatasetState::COMPLETE);
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    bool complete_flag;
    bool parked;
  } cases[] = {
      {"building input, flag set", {complete, building}, true, true},
      {"building input, no flag", {building}, false, false},
      {"complete inputs, flag set", {complete, complete}, true, false},
      {"no existing input, flag set", {"missing"}, true, false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Task> task =
        tm->create_task(option(kOpen, nullptr, Json{{"dataset_in", c.inputs}, {"complete_dataset_in", c.complete_flag}}));
    ASSERT_TRUE(task) << c.name;
    const std::vector<std::string> waiting = waiting_ids();
    const bool is_waiting = std::find(waiting.begin(), waiting.end(), task->id()) != waiting.end();
    EXPECT_EQ(is_waiting, c.parked) << c.name;
    EXPECT_EQ(stored_state(task->id()),
              static_cast<int>(c.parked ? TaskState::WAITING_FOR_DATASET : TaskState::QUEUING))
        << c.name;
    // The state is set in memory separately from the store write, so both are checked.
    EXPECT_EQ(task->state(), c.parked ? TaskState::WAITING_FOR_DATASET : TaskState::QUEUING) << c.name;
  }
  // Three of the four cases are queued; the parked task must not appear here as well.
  EXPECT_EQ(queue_ids(kOpen).size(), 3u);
}

TEST_F(TaskCreationTest, RefusedInsertLeavesNothing) {
  testing::SchemaLogCapture log;
  // The insert's statement fails to prepare (the trigger reads a table that does not exist), so
  // the store answers false; a RAISE in the trigger would make the insert throw instead.
  testing::execute_sql(db, "CREATE TRIGGER refuse_tasks BEFORE INSERT ON tasks BEGIN SELECT * FROM missing_table; END;");
  // The folder already exists when the insert fails, so the zero folder count below shows that it
  // was removed again.
  EXPECT_EQ(tm->create_task(option(kDemo)), nullptr);
  bool logged = false;
  for (const std::string& m : log.messages())
    logged = logged || m.rfind("Failed to create task: the task document could not be stored", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(folder_count(), 0u);
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_TRUE(waiting_ids().empty());

  testing::execute_sql(db, "DROP TRIGGER refuse_tasks;");
  expect_created(tm->create_task(option(kDemo)), "after the trigger is gone");
}

TEST_F(TaskCreationTest, RefusedQueuingWriteUndoesTheCreation) {
  // The insert goes through, the QUEUING write that follows it does not: the creation is refused
  // and leaves no document (which the next start would skip as NONE), no folder and no queued task.
  testing::SchemaLogCapture log;
  // Taken before the trigger exists, as the baseline that the undone creation must return to.
  const size_t before = stored_count();
  // The trigger covers updates only. The insert before it and the delete that undoes the insert
  // both still work, which this test depends on.
  testing::execute_sql(db, "CREATE TRIGGER refuse_queuing BEFORE UPDATE ON tasks BEGIN SELECT * FROM missing_table; END;");
  EXPECT_EQ(tm->create_task(option(kDemo)), nullptr);
  bool logged = false;
  for (const std::string& m : log.messages())
    logged = logged || m.rfind("Failed to create task: the task could not be stored as queuing", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(stored_count(), before);
  EXPECT_EQ(folder_count(), 0u);
  EXPECT_EQ(queued_count(), 0u);
  testing::execute_sql(db, "DROP TRIGGER refuse_queuing;");
  expect_created(tm->create_task(option(kDemo)), "after the trigger is gone");
}

}  // namespace
}  // namespace tolvo::core
