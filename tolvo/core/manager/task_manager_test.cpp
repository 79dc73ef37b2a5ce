#include "tolvo/core/manager/task_manager.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "tolvo/core/manager/manager_test_support.h"

namespace tolvo::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using TaskManagerTest = ManagerFixture;

// Covers the outcomes of a reload in one store: queued, parked, skipped, marked CORRUPTED, lost,
// and not matched by the query at all.
TEST_F(TaskManagerTest, ReloadRequeuesReparksAndMarksCorrupted) {
  seed_tasks({
      task_doc("101", TaskState::QUEUING, "schema_a", {{"priority", 1}}),
      task_doc("102", TaskState::QUEUING, "schema_a", {{"priority", -1}}),
      task_doc("103", TaskState::QUEUING, "schema_b"),
      task_doc("104", TaskState::WAITING_FOR_DATASET, "schema_a", {{"dataset_in", {"d1"}}}),
      task_doc("105", TaskState::CREATING),
      task_doc("106", TaskState::QUEUING, "short_7"),                  // schema id of 7 characters
      Json{{"schema_id", "schema_a"}, {"state", 2}, {"priority", "x"}},  // invalid, without id
      task_doc("108", TaskState::RUNNING),                             // no engine: lost
      Json{{"id", "109"}, {"schema_id", "schema_a"}},                  // no state: not read
      task_doc("110", TaskState::WAITING_FOR_DATASET, "schema_a",
               {{"source", {{"credentials", "secret-pass"}}}, {"state", 19}, {"schema_id", 5}}),
  });
  // The managers are built by hand here, so that the store's counters can be reset right before
  // the task manager is constructed and count only the writes of its constructor.
  em = std::make_unique<EngineManager>(engines_store, tmp.file("engines"));
  tasks_store->reset();
  VerboseLogCapture logs;
  tm = std::make_unique<TaskManager>(em.get(), dm.get(), tasks_store, tmp.file("tasks"));

  // The lower priority number comes first: 102 has -1 and 101 has 1, although 101 was stored
  // first.
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("102", "101"));
  EXPECT_THAT(queue_ids("schema_b"), ElementsAre("103"));
  EXPECT_THAT(waiting_ids(), ElementsAre("104"));
  EXPECT_EQ(stored_state("105"), 1);
  EXPECT_EQ(stored_state("106"), 100);
  EXPECT_EQ(stored_state("110"), 100);
  EXPECT_EQ(stored_state("108"), 16);
  // The three writes are for 106, 110 and 108. The requeued tasks were already QUEUING, so putting
  // them back on their queues writes nothing.
  EXPECT_EQ(tasks_store->update_one_calls, 3);  // the two corrupted documents and the lost one

  std::vector<std::string> messages = logs.messages();
  EXPECT_TRUE(contains_message(messages, "invalid task state 1 for task 105, skip it."));
  for (const char* id : {"101", "102", "103"})
    EXPECT_TRUE(contains_message(messages, std::string("Successfully created task ") + id + "."));
  int invalid = 0;
  for (const auto& m : messages) {
    // rfind with position 0 can only match at the start, so this is a "starts with" test.
    if (m.rfind("invalid task properties ", 0) != 0) continue;
    ++invalid;
    EXPECT_THAT(m, HasSubstr(", error message: "));
    // Document 110 is invalid and carries a credential, so its error line shows that the redaction
    // is applied.
    EXPECT_THAT(m, ::testing::Not(HasSubstr("secret-pass")));
  }
  // Counts 106, 110 and the document without an id: the last is logged like the others but cannot
  // be marked.
  EXPECT_EQ(invalid, 3);

  // CREATING is still active; a parked task is not.
  std::vector<std::string> active;
  // The default text stands in for a missing id, so the document without one can still be matched
  // below.
  for (const Json& d : tm->get_task_active()) active.push_back(d.value("id", "<no id>"));
  // The invalid document without an id could not be marked and keeps its state.
  EXPECT_THAT(active, ::testing::UnorderedElementsAre("101", "102", "103", "105", "<no id>"));
  // Ten documents were seeded, and construction changes states but removes nothing.
  EXPECT_EQ(tm->get_task_all().size(), 10u);
  EXPECT_EQ(tm->get_task_by_id("nope"), std::nullopt);
  EXPECT_EQ((*tm->get_task_by_id("103"))["schema_id"], "schema_b");
  EXPECT_EQ(tm->database_name(), std::make_pair(db, std::string("tasks")));
}

// Tasks the store says an engine holds, at construction: an assignment of no registered engine
// never reached one and is queued again (once); a task on an engine that is gone is lost. Tasks
// of a registered engine wait for its next login.
TEST_F(TaskManagerTest, ConstructionRecoversTasksOfNoRegisteredEngine) {
  // Only e1 is registered, so a case naming "gone" or no engine at all is one that no login can
  // settle later.
  seed_engines({engine_doc("e1", {{"schema_a", "x = 1"}})});
  // Each case gives the seeded state, the extra fields, the stored state expected after
  // construction, and whether the task must be on the queue.
  struct Case {
    const char* id;
    TaskState state;
    Json extra;
    int after;
    bool queued;
  } cases[] = {
      {"301", TaskState::ASSIGNING, Json::object(), 2, true},                     // no engine_id
      {"302", TaskState::ASSIGNING, {{"engine_id", ""}}, 2, true},                // cleared by a cancel
      {"303", TaskState::ASSIGNING, {{"engine_id", nullptr}}, 2, true},
      {"304", TaskState::ASSIGNING, {{"engine_id", "gone"}}, 2, true},            // unregistered
      {"305", TaskState::ASSIGNING, {{"engine_id", "e1"}}, 3, false},             // its login decides
      {"306", TaskState::RUNNING, {{"engine_id", "gone"}}, 16, false},
      {"307", TaskState::PAUSED, {{"engine_id", "gone"}}, 16, false},
      {"308", TaskState::RESTORING, {{"engine_id", "gone"}}, 16, false},
      {"309", TaskState::ABORTING, Json::object(), 16, false},
      {"310", TaskState::RUNNING, {{"engine_id", "e1"}}, 4, false},
      {"311", TaskState::FINISHED, {{"engine_id", "gone"}}, 12, false},           // not held
      {"312", TaskState::RUNNING, {{"engine_id", "gone"}, {"priority", "x"}}, 100, false},
  };
  // The documents must be in the store before build_managers, because recovery runs inside the
  // constructor.
  for (const Case& c : cases) seed_tasks({task_doc(c.id, c.state, "schema_a", c.extra)});
  LogCapture logs;
  build_managers();
  std::vector<std::string> queued = queue_ids("schema_a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(stored_state(c.id), c.after);
    // An exact count of 1 also catches a task queued twice, once by the reload and once by the
    // recovery.
    EXPECT_EQ(std::count(queued.begin(), queued.end(), c.id), c.queued ? 1 : 0);
    if (c.queued) {
      // Taking a task back clears its engine_id to an empty string, even where the field was
      // missing or null before, as in 301 and 303.
      EXPECT_EQ(stored_task(c.id)["engine_id"], "");
    }
    if (c.after == 16) {
      // A lost task keeps the engine it was on. A missing engine_id reads as null on both sides,
      // so 309 must not gain one.
      EXPECT_EQ(stored_task(c.id).value("engine_id", Json()), c.extra.value("engine_id", Json()));
    }
  }
  EXPECT_TRUE(contains_message(logs.messages(), "Task 306 (state 4) was on engine gone, which is not registered: LOST_ENGINE."));
  EXPECT_TRUE(contains_message(logs.messages(), "Task 304 was being assigned to engine gone, it is queued again."));
}

// Construction must get through a task store that cannot be read. The queues stay empty, but the
// schemas come from the engine store and are still loaded.
TEST_F(TaskManagerTest, ReloadSurvivesAFailedQuery) {
  seed_tasks({task_doc("101", TaskState::QUEUING)});
  seed_engines({engine_doc("e1", {{"schema_a", "x = 1"}})});
  // Set after seeding and before building, so that the constructor's own query is the one that
  // fails.
  tasks_store->fail_reads = true;
  build_managers();
  EXPECT_TRUE(tm->queued_tasks().empty());
  EXPECT_THAT(tm->task_schema_ids(), ElementsAre("schema_a"));
  EXPECT_THAT(tm->get_task_all(), IsEmpty());
  EXPECT_THAT(tm->get_task_active(), IsEmpty());
}

TEST_F(TaskManagerTest, SchemaTableFromStoredEngines) {
  Json first = engine_doc("e1", {{"s_ok_1", "x = 'one'"}, {"s_shared", "v = 1"}});
  std::string wrapped = base64_encode("# a long schema line\nx = 2\n");
  // Position 8 is the end of the second group of four characters, so the break falls between two
  // groups.
  wrapped.insert(8, "\n");  // line breaks inside the stored text are skipped
  first["task_schemas"]["s_wrapped"] = wrapped;
  first["task_schemas"]["s_accented"] = "eD0x  # caf\xc3\xa9";       // not ASCII
  first["task_schemas"]["s_bad_b64"] = "eD0xx";                      // no complete last group
  first["task_schemas"]["s_bad_utf8"] = base64_encode("x = '\xff'");  // not UTF-8
  Json second = engine_doc("e2", {{"s_shared", "v = 2"}, {"s_ok_2", "y = 1"}});
  Json twin = engine_doc("e1", {{"s_twin", "z = 1"}});  // a second document with the first's id
  seed_engines({first, second, twin});
  VerboseLogCapture logs;
  build_managers();

  // s_shared keeps the place it got from e1 although its text now comes from e2, and the schemas
  // that could not be decoded have no entry. s_twin shows that a second document with a known
  // engine id still brings its schemas.
  EXPECT_THAT(tm->task_schema_ids(), ElementsAre("s_ok_1", "s_shared", "s_wrapped", "s_ok_2", "s_twin"));
  EXPECT_EQ(tm->task_schema("s_shared"), std::optional<std::string>("v = 2"));  // the later engine wins
  EXPECT_EQ(tm->task_schema("s_wrapped"), std::optional<std::string>("# a long schema line\nx = 2\n"));
  EXPECT_EQ(tm->task_schema("s_accented"), std::nullopt);
  std::vector<std::string> messages = logs.messages();
  for (const char* sid : {"s_accented", "s_bad_b64", "s_bad_utf8"}) {
    EXPECT_TRUE(contains_message(messages, std::string("Failed to decode schema ") + sid + " for engine e1. error: "))
        << sid;
  }
  int legacy = 0;
  for (const auto& m : messages) legacy += m == "this warning is triggered by legacy built-in engine, please ignore it.";
  // One such line follows each of the three decoding failures.
  EXPECT_EQ(legacy, 3);
  // Documents are counted, not distinct ids, so the two that are called e1 both count.
  EXPECT_EQ(em->engine_count(), 3);
  EXPECT_TRUE(em->_get_engine("e1")->supported_task("s_ok_1"));  // the first with the id
}

TEST_F(TaskManagerTest, UpdateTaskProperties) {
  seed_tasks({task_doc("201", TaskState::RUNNING, "schema_a",
                       {{"progress", {{"total", 0.1}, {"stages", {{"old", {{"stage_name", "old"}, {"progress", 1.0}}}}}}}})});
  build_managers();
  // The nested change reaches the store as dotted paths such as progress.stages.s1.progress, which
  // is why the stored stage "old" survives next to the new s1.
  tm->update_task_properties(
      "201", Json::parse(R"({"progress": {"total": 0.5, "stages": {"s1": {"stage_name": "s1", "progress": 0.25}}}})"));
  Json progress = stored_task("201")["progress"];
  EXPECT_EQ(progress["total"], 0.5);
  EXPECT_EQ(progress["stages"]["s1"]["progress"], 0.25);
  EXPECT_EQ(progress["stages"]["old"]["progress"], 1.0);  // the rest of the stored progress stays

  VerboseLogCapture logs;
  Json before = stored_task("201");
  // These two calls fail at different points. The empty object gets as far as the store, which
  // rejects an update without fields. In the second, the key "a.b" and the nested a and b flatten
  // to the same path, so the update is dropped before the store is called.
  tm->update_task_properties("201", Json::object());
  tm->update_task_properties("201", Json::parse(R"({"a.b": 1, "a": {"b": 2}})"));
  EXPECT_EQ(stored_task("201"), before);
  std::vector<std::string> messages = logs.messages();
  EXPECT_TRUE(contains_message(messages, "Invalid update operation: "));
  EXPECT_TRUE(contains_message(messages, "Failed to flatten the changes of task 201"));
}

TEST_F(TaskManagerTest, EnqueueCreatesOneQueuePerSchema) {
  build_managers();
  // The task starts as NONE, so that enqueuing has a state change to record.
  Json doc = task_doc("301", TaskState::NONE);
  // The document must exist first: the state change is an update by id and would otherwise have
  // nothing to change.
  ASSERT_TRUE(tasks_store->insert_one(doc));
  auto first = std::make_shared<Task>(TaskProperties(doc), tm.get());
  EXPECT_EQ(tm->_enqueue_task(first), (CodeMessage{0, "success to enqueue task"}));
  EXPECT_EQ(stored_state("301"), 2);
  queue_task(task_doc("302", TaskState::QUEUING, "schema_a", {{"time_created", 0.5}}));
  queue_task(task_doc("303", TaskState::QUEUING, "schema_z"));
  auto queues = tm->queued_tasks();
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].first, "schema_a");
  // Task 302 was put second, but its time_created of 0.5 places it ahead of 301 at equal priority.
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("302", "301"));
  EXPECT_EQ(tasks_store->update_one_calls, 1);  // only the task that was not QUEUING yet
}

// ---------------------------------------------------------------------------------------------
// Scheduler passes with a stand-in assigner

class SchedulerPassTest : public ManagerFixture {
 protected:
  // The base set-up comes first because build_managers needs its stores, and the assigner can only
  // be replaced once tm exists.
  void SetUp() override {
    ManagerFixture::SetUp();
    build_managers();
    tm->_set_assigner([this](const std::shared_ptr<Task>& task) {
      // The offer is recorded before the decision, so a task whose decision throws still shows up
      // in the list.
      offered.push_back(task->id());
      if (decide) return decide(task);
      return AssignOutcome::ASSIGNED;
    });
  }
  std::vector<std::string> offered;
  // Left empty, it means that each offered task is accepted.
  std::function<AssignOutcome(const std::shared_ptr<Task>&)> decide;
};

TEST_F(SchedulerPassTest, OffersInPriorityOrderAndQueueOrder) {
  queue_task(task_doc("1", TaskState::QUEUING, "schema_a", {{"priority", 5}}));
  queue_task(task_doc("2", TaskState::QUEUING, "schema_a", {{"priority", -1}}));
  queue_task(task_doc("3", TaskState::QUEUING, "schema_b", {{"priority", -9}}));
  queue_task(task_doc("4", TaskState::QUEUING, "schema_a", {{"priority", nullptr}, {"time_created", 2.0}}));
  queue_task(task_doc("5", TaskState::QUEUING, "schema_a", {{"priority", 0}, {"time_created", 0.5}}));
  tm->_schedule_pass();
  // Within schema_a, -1 goes first, then 0, then the null priority, then 5. Task 3 has the lowest
  // number, -9, yet comes last: priorities compare only inside one queue, and schema_a's queue was
  // created before schema_b's.
  EXPECT_THAT(offered, ElementsAre("2", "5", "4", "1", "3"));
  EXPECT_THAT(queue_ids("schema_a"), IsEmpty());
}

// A refused task goes back on its queue and is not offered again in the same pass, which moves on
// to the other schema.
TEST_F(SchedulerPassTest, RefusalRequeuesAndMovesToTheNextQueue) {
  queue_task(task_doc("1", TaskState::QUEUING, "schema_a", {{"priority", 1}}));
  queue_task(task_doc("2", TaskState::QUEUING, "schema_a", {{"priority", 2}}));
  queue_task(task_doc("3", TaskState::QUEUING, "schema_b"));
  decide = [](const std::shared_ptr<Task>& t) {
    return t->id() == "2" ? AssignOutcome::NOT_ASSIGNED : AssignOutcome::ASSIGNED;
  };
  // Clears the counters after the set-up, so that the check below sees only what the pass wrote.
  tasks_store->reset();
  tm->_schedule_pass();
  EXPECT_THAT(offered, ElementsAre("1", "2", "3"));
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("2"));
  EXPECT_EQ(tasks_store->update_one_calls, 0);  // still QUEUING: nothing written

  // A refused task that an engine client had marked ASSIGNING is recorded QUEUING again.
  decide = [](const std::shared_ptr<Task>& t) {
    t->set_state(TaskState::ASSIGNING);
    return AssignOutcome::NOT_ASSIGNED;
  };
  tm->_schedule_pass();
  EXPECT_EQ(stored_state("2"), 2);
  // One write records ASSIGNING and one records the return to QUEUING.
  EXPECT_EQ(tasks_store->update_one_calls, 2);
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("2"));
}

// Unlike a refusal, a task that cannot be sent does not end the work on its queue: it is taken off
// for good and task 2 is offered in the same pass.
TEST_F(SchedulerPassTest, TaskThatCannotBeSentFailsAndTheNextIsOffered) {
  queue_task(task_doc("1", TaskState::QUEUING, "schema_a", {{"priority", 1}}));
  queue_task(task_doc("2", TaskState::QUEUING, "schema_a", {{"priority", 2}}));
  decide = [](const std::shared_ptr<Task>& t) {
    return t->id() == "1" ? AssignOutcome::CANNOT_BE_SENT : AssignOutcome::ASSIGNED;
  };
  VerboseLogCapture logs;
  tm->_schedule_pass();
  EXPECT_THAT(offered, ElementsAre("1", "2"));
  EXPECT_EQ(stored_state("1"), -14);
  EXPECT_THAT(queue_ids("schema_a"), IsEmpty());
  EXPECT_TRUE(contains_message(logs.messages(), "Task 1 cannot be sent to any engine, set to FAIL_ASSIGNED."));
}

// Tells apart the reasons for which a queued task is not offered: its document is gone, the entry
// is null, or the store cannot be read. Only the last keeps the task on its queue.
TEST_F(SchedulerPassTest, DeletedDroppedFailedReadKeptNullReported) {
  queue_task(task_doc("1", TaskState::QUEUING, "schema_a", {{"priority", 1}}));
  queue_task(task_doc("2", TaskState::QUEUING, "schema_a", {{"priority", 2}}));
  tm->_queue_put("schema_a", nullptr);
  // The queue still holds task 1 after this. The pass finds the document missing and drops the
  // task without offering it.
  tasks_store->delete_one(Json{{"id", "1"}});
  VerboseLogCapture logs;
  tm->_schedule_pass();
  EXPECT_THAT(offered, ElementsAre("2"));
  EXPECT_TRUE(contains_message(logs.messages(), "Got wrong task from queue (null)"));
  EXPECT_THAT(queue_ids("schema_a"), IsEmpty());

  // A store that fails to read is no deletion: the task stays, and is offered once it reads again.
  queue_task(task_doc("3", TaskState::QUEUING, "schema_a"));
  // Two ways of failing are tried in turn: a read that returns an error, then one that throws. The
  // task must survive both.
  tasks_store->fail_reads = true;
  tm->_schedule_pass();
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("3"));
  tasks_store->fail_reads = false;
  tasks_store->throw_reads = true;
  tm->_schedule_pass();
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("3"));
  EXPECT_TRUE(contains_message(logs.messages(), "Failed to offer task 3, kept on its queue: database is locked"));
  tasks_store->throw_reads = false;
  tm->_schedule_pass();
  // Task 3 appears once, so neither of the failed passes had offered it.
  EXPECT_THAT(offered, ElementsAre("2", "3"));
}

TEST_F(SchedulerPassTest, ExceptionMidPassKeepsTheTask) {
  queue_task(task_doc("1", TaskState::QUEUING, "schema_a"));
  queue_task(task_doc("2", TaskState::QUEUING, "schema_b"));
  bool fail = true;
  decide = [&](const std::shared_ptr<Task>& t) {
    if (t->id() == "1" && fail) throw std::runtime_error("engine list broke");
    return AssignOutcome::ASSIGNED;
  };
  VerboseLogCapture logs;
  tm->_schedule_pass();
  EXPECT_THAT(offered, ElementsAre("1", "2"));  // the next queue is still served
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("1"));
  EXPECT_TRUE(contains_message(logs.messages(), "Failed to offer task 1, kept on its queue: engine list broke"));
  fail = false;
  tm->_schedule_pass();
  // Only task 1 is offered again; task 2 was accepted in the first pass and has left its queue.
  EXPECT_THAT(offered, ElementsAre("1", "2", "1"));
  EXPECT_THAT(queue_ids("schema_a"), IsEmpty());
}

TEST_F(SchedulerPassTest, ReleasesParkedTasks) {
  const std::string complete = seed_dataset(DatasetState::COMPLETE);
  const std::string building = seed_dataset(DatasetState::BUILDING);
  const std::string corrupted = seed_dataset(DatasetState::CORRUPTED);
  // A dataset document without a state does not count as complete, so task 5, which needs it,
  // stays parked through the whole test.
  ASSERT_TRUE(ds_store->insert_one(Json{{"id", "no_state"}}));
  auto waiting = [](const char* id, Json inputs) {
    return task_doc(id, TaskState::WAITING_FOR_DATASET, "schema_a", {{"dataset_in", inputs}});
  };
  park_task(waiting("1", {complete}));
  park_task(waiting("2", {complete, building}));
  // An input that is not in the store holds nothing back: task 3 is released like one without
  // inputs.
  park_task(waiting("3", {"missing_dataset"}));
  park_task(waiting("4", Json::array()));
  park_task(waiting("5", {"no_state"}));
  park_task(waiting("6", {complete, corrupted}));
  park_task(waiting("7", {building, corrupted}));  // the building input holds it first
  park_task(waiting("8", nullptr));
  VerboseLogCapture logs;
  tm->_schedule_pass();
  EXPECT_THAT(offered, IsEmpty());  // released tasks are offered from the next pass
  // Tasks 2 and 7 wait for the dataset being built and 5 for the one without a state. Task 6 is on
  // neither list, since its corrupted input ends it.
  EXPECT_THAT(waiting_ids(), ElementsAre("2", "5", "7"));
  // Released tasks are queued in the order in which they were parked.
  EXPECT_THAT(queue_ids("schema_a"), ElementsAre("1", "3", "4", "8"));
  for (const char* id : {"1", "3", "4", "8"}) EXPECT_EQ(stored_state(id), 2) << id;
  EXPECT_EQ(stored_state("6"), 100);
  EXPECT_EQ(stored_state("2"), 19);
  EXPECT_TRUE(contains_message(logs.messages(),
                               "Input dataset " + corrupted + " of task 6 is corrupted, set the task to CORRUPTED."));

  tm->_schedule_pass();
  EXPECT_THAT(offered, ElementsAre("1", "3", "4", "8"));
  // Completing the dataset settles both tasks that waited for it: 2 now has complete inputs and is
  // queued, while for 7 the check reaches the corrupted input and the task ends as CORRUPTED, 100.
  set_dataset_state(building, DatasetState::COMPLETE);
  tm->_schedule_pass();
  EXPECT_THAT(waiting_ids(), ElementsAre("5"));
  EXPECT_EQ(stored_state("2"), 2);
  EXPECT_EQ(stored_state("7"), 100);
}

}  // namespace
}  // namespace tolvo::core::testing
