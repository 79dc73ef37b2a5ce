/*
 * Checks tasks and the engine list they resolve against: what a stored record becomes at
 * construction, which setter calls reach the store, what a task hands on as JSON, how two tasks
 * are ordered, and how engines are loaded, looked up and removed. Tasks are built by hand from
 * small records rather than taken from a queue, and nothing here starts the scheduler, so a
 * counting store can tell exactly how many writes a call caused. The order of setup matters:
 * engines are seeded first, then the managers load them, and only then can a task turn its engine
 * id into a client.
 */
#include "tolvo/core/manager/task.h"

#include <gmock/gmock.h>

#include "tolvo/core/manager/manager_test_support.h"

namespace tolvo::core::testing {
namespace {

using ::testing::ElementsAre;

class TaskTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // Has to come before build_managers: the engine manager reads its store while it is
    // constructed, so an engine seeded later would not be in the list and "eng1" would resolve to
    // nothing.
    seed_engines({engine_doc("eng1", {{"schema_a", "x = 1"}})});
    build_managers();
  }
  // With a null manager the task neither looks up its engine nor records its changes, which lets a
  // test look at the in-memory behaviour alone.
  std::shared_ptr<Task> make(Json doc, TaskManager* manager) {
    return std::make_shared<Task>(TaskProperties(doc), manager);
  }
};

TEST_F(TaskTest, ConstructionStatesAndEngines) {
  struct Case {
    const char* name;
    Json extra;
    bool with_manager;
    TaskState state;
    const char* engine;           // expected engine id, or nullptr
    const char* warning = nullptr;
  } cases[] = {
      {"old_none_becomes_creating", {{"state", 0}}, true, TaskState::CREATING, nullptr},
      {"none_stays", {{"state", -1}}, true, TaskState::NONE, nullptr},
      {"empty_engine", {{"state", 2}, {"engine_id", ""}}, true, TaskState::QUEUING, nullptr},
      {"null_engine", {{"state", 2}, {"engine_id", nullptr}}, true, TaskState::QUEUING, nullptr},
      {"known_engine", {{"state", 4}, {"engine_id", "eng1"}}, true, TaskState::RUNNING, "eng1"},
      {"unknown_engine", {{"state", 4}, {"engine_id", "gone"}}, true, TaskState::RUNNING, nullptr,
       "engine gone is not registered anymore."},
      {"no_manager_resolves_nothing", {{"state", 4}, {"engine_id", "eng1"}}, false, TaskState::RUNNING, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that the warning of one case cannot count against the
    // next.
    LogCapture logs;
    // The members in extra replace the defaults, so the QUEUING passed here holds only for a case
    // that gives no state of its own.
    Json doc = task_doc("1", TaskState::QUEUING, "schema_a", c.extra);
    auto task = make(doc, c.with_manager ? tm.get() : nullptr);
    EXPECT_EQ(task->state(), c.state);
    auto engine = task->engine();
    // Both sides map null to the same text, since a missing engine is an expected result here and
    // a null pointer must not be read as a string.
    EXPECT_EQ(engine ? engine->id() : std::string("<none>"), c.engine ? c.engine : "<none>");
    if (c.warning) {
      EXPECT_THAT(logs.messages(), ElementsAre(c.warning));
    } else {
      EXPECT_TRUE(logs.messages().empty());
    }
  }
  EXPECT_EQ(tasks_store->calls(), 0);  // construction records nothing
}

TEST_F(TaskTest, SettersRecordOnlyChanges) {
  seed_tasks({task_doc("11", TaskState::QUEUING)});
  // The counts below start from here, so seeding the record cannot be mistaken for a write by a
  // setter.
  tasks_store->reset();
  auto task = make(task_doc("11", TaskState::QUEUING), tm.get());
  LogCapture logs;
  task->set_state(TaskState::QUEUING);  // unchanged
  EXPECT_EQ(tasks_store->update_one_calls, 0);
  // A raw number that is no task state is logged and dropped: the task keeps its old state and the
  // store is not touched.
  for (int64_t bad : {20, 101}) {
    task->set_state(bad);
    EXPECT_EQ(task->state(), TaskState::QUEUING);
  }
  EXPECT_THAT(logs.messages(), ElementsAre("invalid task state 20.", "invalid task state 101."));
  EXPECT_EQ(tasks_store->update_one_calls, 0);

  task->set_state(3);
  EXPECT_EQ(task->state(), TaskState::ASSIGNING);
  EXPECT_EQ(stored_state("11"), 3);
  EXPECT_EQ(tasks_store->update_one_calls, 1);

  auto engine = em->_get_engine("eng1");
  task->set_engine(engine);
  task->set_engine(engine);  // the same engine again writes again
  // One write from the state change to 3 plus two from set_engine: unlike set_state, set_engine
  // does not compare with the value it already holds.
  EXPECT_EQ(tasks_store->update_one_calls, 3);
  EXPECT_EQ(stored_task("11")["engine_id"], "eng1");
  EXPECT_EQ(stored_task("11")["schema_id"], "schema_a");  // the rest of the document stays

  // Without a manager neither setter records anything.
  auto loose = make(task_doc("11", TaskState::QUEUING), nullptr);
  // It shares id 11 with the stored record, so a stray write would hit a real document; the count
  // staying at 3 shows there was none, though the state in memory does change.
  loose->set_state(TaskState::RUNNING);
  loose->set_engine(engine);
  EXPECT_EQ(tasks_store->update_one_calls, 3);
  EXPECT_EQ(loose->state(), TaskState::RUNNING);
}

TEST_F(TaskTest, PropertiesAndEngineCopy) {
  Json doc = task_doc("12", TaskState::RUNNING, "schema_a",
                      Json::parse(R"({"name": "n", "priority": 5, "dataset_in": ["d1"], "para": {"k": [1, 2]},
                                      "progress": {"total": 0.5}, "undeclared": 1, "engine_id": "eng1"})"));
  auto task = make(doc, tm.get());
  Json props = task->properties().to_json(true);
  EXPECT_EQ(props["engine_id"], "eng1");
  EXPECT_EQ(props["priority"], 5);
  EXPECT_EQ(props["state"], 4);
  EXPECT_EQ(props["progress"], Json::parse(R"({"total": 0.5})"));
  EXPECT_FALSE(props.contains("undeclared"));  // only the declared fields travel

  // The copy meant for an engine leaves out the priority and carries state -1 (NONE) although the
  // task itself is RUNNING (4); the inputs and parameters go along unchanged.
  EngineTaskProperties copy = task->properties_engine();
  Json sent = copy.to_json(true);
  EXPECT_EQ(sent["state"], -1);
  EXPECT_FALSE(sent.contains("priority"));
  EXPECT_EQ(sent["para"], Json::parse(R"({"k": [1, 2]})"));
  EXPECT_EQ(sent["dataset_in"], Json::array({"d1"}));

  auto no_engine = make(task_doc("13", TaskState::QUEUING), tm.get());
  // to_json(true) drops a member that has no value, while plain to_json() keeps it as null; a
  // reader of the first form must test for presence.
  EXPECT_FALSE(no_engine->properties().to_json(true).contains("engine_id"));
  EXPECT_TRUE(no_engine->properties().to_json()["engine_id"].is_null());

  // An empty id is accepted at construction and refused only when the engine copy is made.
  auto no_id = make(task_doc("", TaskState::QUEUING), tm.get());
  EXPECT_THROW(
      {
        try {
          no_id->properties_engine();
        } catch (const ValidationError& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("id is required"));
          // Thrown on so that the outer EXPECT_THROW still sees the exception; the inner handler
          // is there only to check its text.
          throw;
        }
      },
      ValidationError);
}

TEST_F(TaskTest, Ordering) {
  auto at = [&](Json priority, double time) {
    return make(task_doc("1", TaskState::QUEUING, "schema_a", {{"priority", priority}, {"time_created", time}}),
                nullptr);
  };
  struct Case {
    Json pa;
    double ta;
    Json pb;
    double tb;
    bool a_first;
    bool b_first;
  } cases[] = {
      {-1, 9.0, 0, 1.0, true, false},
      {0, 9.0, 5, 1.0, true, false},
      {3, 1.0, 3, 2.0, true, false},
      {3, 1.0, 3, 1.0, false, false},
      {nullptr, 1.0, 0, 2.0, true, false},   // no priority sorts as 0
      {nullptr, 1.0, -1, 2.0, false, true},
      {nullptr, 2.0, 1, 1.0, true, false},
  };
  for (const auto& c : cases) {
    auto a = at(c.pa, c.ta);
    auto b = at(c.pb, c.tb);
    EXPECT_EQ(Task::comes_before(*a, *b), c.a_first) << c.pa << "/" << c.ta << " vs " << c.pb << "/" << c.tb;
    // Asked in both directions because a full tie must give false both ways, as a strict ordering
    // requires; sorting or heap code may misbehave otherwise.
    EXPECT_EQ(Task::comes_before(*b, *a), c.b_first) << c.pa << "/" << c.ta << " vs " << c.pb << "/" << c.tb;
  }
}

// ---------------------------------------------------------------------------------------------
// Engine registry

TEST_F(TaskTest, EngineRegistry) {
  EXPECT_EQ(em->engine_count(), 1);
  auto engine = em->_get_engine("eng1");
  ASSERT_TRUE(engine);
  EXPECT_EQ(em->_get_engine(""), nullptr);
  EXPECT_EQ(em->_get_engine("other"), nullptr);
  // Loaded engines start offline without slots.
  EXPECT_FALSE(engine->is_online());
  EXPECT_FALSE(engine->available());
  // A loaded engine is LOGGING_OUT, whereas set_online(false) below gives LOG_OUT; both count as
  // offline, so test is_online() rather than one of these values.
  EXPECT_EQ(engine->state().login_state(), EngineLoginState::LOGGING_OUT);
  EXPECT_TRUE(engine->supported_task("schema_a"));
  EXPECT_FALSE(engine->supported_task("schema_b"));

  engine->set_state(EngineState(Json{{"login_state", 0}, {"free_slots", 2}}));
  EXPECT_TRUE(engine->is_online());
  engine->set_online(false);
  EXPECT_FALSE(engine->is_online());
  // available() can thus be true for an offline engine, and does not by itself show that the
  // engine is logged in.
  EXPECT_TRUE(engine->available());  // slots are left as they were
  EXPECT_EQ(engine->state().login_state(), EngineLoginState::LOG_OUT);
}

TEST_F(TaskTest, EngineLoading) {
  // No engine at all.
  auto empty_store = std::make_shared<CountingStore>(db, "engines_none", std::string(), true);
  EXPECT_EQ(EngineManager(empty_store, tmp.file("e")).engine_count(), 0);

  // Stored order is selection order; the credential digest is carried.
  auto store = std::make_shared<CountingStore>(db, "engines_two", std::string(), true);
  Json second = engine_doc("e2", {});
  second["credential_sha256"] = "abcd";
  store->insert_one(engine_doc("e1", {{"s", "t"}}));
  store->insert_one(second);
  EngineManager two(store, tmp.file("e"));
  ASSERT_EQ(two.engine_count(), 2);
  EXPECT_EQ((*two.engines())[0]->id(), "e1");
  EXPECT_EQ((*two.engines())[1]->credential_sha256(), std::optional<std::string>("abcd"));
  // A record without a digest gives no value at all, which callers can tell apart from an empty
  // one.
  EXPECT_EQ((*two.engines())[0]->credential_sha256(), std::nullopt);

  // A document that is no engine record stops the construction.
  auto bad = std::make_shared<CountingStore>(db, "engines_bad", std::string(), true);
  // An id alone does not make an engine record.
  bad->insert_one(Json{{"id", "e1"}});
  EXPECT_THROW(EngineManager(bad, tmp.file("e")), ValidationError);
}

// A client removed from the list stays alive while a task holds it.
TEST_F(TaskTest, RemovedEngineOutlivesItsHolders) {
  seed_tasks({task_doc("14", TaskState::RUNNING, "schema_a", {{"engine_id", "eng1"}})});
  // The task must be built while eng1 is still listed, because that is when it gets hold of the
  // client; built after the removal it would have no engine.
  auto task = make(stored_task("14"), tm.get());
  {
    auto lock = em->_lock_engines();
    EXPECT_EQ(em->_remove_engine_locked("eng1")->id(), "eng1");
    // Removing an id that is no longer listed returns null, so a repeated removal does no harm.
    EXPECT_EQ(em->_remove_engine_locked("eng1"), nullptr);
  }
  EXPECT_EQ(em->engine_count(), 0);
  EXPECT_EQ(em->_get_engine("eng1"), nullptr);
  EXPECT_EQ(task->properties().engine_id(), std::optional<std::string>("eng1"));
  EXPECT_TRUE(task->engine()->supported_task("schema_a"));
  {
    auto lock = em->_lock_engines();
    em->_append_engine_locked(std::make_shared<EngineClient>(EngineClientProperties(engine_doc("eng2", {})), em.get()));
  }
  EXPECT_EQ(em->engine_count(), 1);
  EXPECT_EQ(em->_get_engine("eng2")->em(), em.get());
}

}  // namespace
}  // namespace tolvo::core::testing
