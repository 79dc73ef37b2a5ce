// State synchronisation and the task base: pending keys, the store, slots, the snapshot with the
// restore list, the progress rules, and the dataset operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tolvo/core/model/dataset_records.h"
#include "tolvo/engine/engine.h"
#include "tolvo/engine/engine_test_support.h"

namespace tolvo::engine {
namespace {

using namespace test_support;  // NOLINT
using namespace ::testing;     // NOLINT
using core::EngineTaskState;
using core::TaskProgress;

// Checks how one task change spreads to the engine's own store, the pending dotted keys, the slot
// count and the task object. Each test assigns tasks to an Engine built with one slot, changes
// them through the task's setters or through update_task_state directly, and compares exact key
// sets. _take_state_sync empties the pending keys between steps, so that a later comparison sees
// just the later changes. The second fixture adds a task document in the shared collection, which
// the output-dataset operations write to beside the task's own lists.
class StateSyncTest : public Test {
 protected:
  // The config file has to exist before the engine is built, because the constructor is handed its
  // path. The 1 is the slot count: one assigned task brings free_slots to 0.
  void SetUp() override {
    ensure_process_logger();
    layout.write_config(layout.config_json());
    engine = std::make_unique<Engine>(layout.config_path, 1, "", schemas_of(factory.factory()), std::nullopt,
                                      without_daemon());
  }
  // The engine goes while layout and factory are still alive. The members' declaration order would
  // give the same result, so keep engine last if this method ever changes.
  void TearDown() override {
    engine.reset();
  }
  // A null task means the standard record for the id. Joining the worker does not end the task for
  // the engine: it stays active and holds its slot until a final state is reported. The check is
  // an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<DummyTask> assign(const std::string& id, Json task = Json()) {
    if (task.is_null()) task = task_json(id);
    EXPECT_EQ(engine->_create_task(core::EngineTaskProperties(task)), std::make_pair(int64_t(0), std::string("OK")));
    auto t = factory.last();
    t->join();  // no work: the worker ends at once
    return t;
  }
  // Reads the engine's own store, not the shared task collection. A missing record comes back as
  // null, so a comparison on one of its fields fails instead of throwing.
  Json stored(const std::string& id) { return engine->task_store().find_one(Json{{"id", id}}).value_or(Json()); }

  ServiceLayout layout;
  DummyFactory factory;
  std::unique_ptr<Engine> engine;
};

// A null stages argument leaves the key out, so the record then carries nothing but its total.
TaskProgress progress(double total, Json stages = Json()) {
  Json p = {{"total", total}};
  if (!stages.is_null()) p["stages"] = stages;
  return TaskProgress(p);
}

// Calls update_task_state directly, which records the change without touching the task object's
// own progress.
TEST_F(StateSyncTest, ProgressChangeIsStoredAndPending) {
  auto x = assign("X");
  engine->update_task_state(*x, std::nullopt, Json{{"total", 0.5}});
  // The flat key is unflattened under "progress" and flattened again to "progress.total", which
  // the store's $set applies as a path. The stored record is therefore nested while the pending
  // key stays dotted. The exact match on the pending keys also shows that creating the task left
  // none behind.
  EXPECT_EQ(stored("X")["progress"], (Json{{"total", 0.5}}));
  EXPECT_EQ(engine->pending_changes(), (Json{{"tasks.X.progress.total", 0.5}}));
  // Two changes of one key before the next message: the later value; other keys all stay.
  engine->update_task_state(*x, std::nullopt, Json{{"total", 0.75}, {"stages.s1.progress", 0.1}});
  EXPECT_EQ(engine->pending_changes(),
            (Json{{"tasks.X.progress.total", 0.75}, {"tasks.X.progress.stages.s1.progress", 0.1}}));
  EXPECT_EQ(stored("X")["progress"], (Json{{"total", 0.75}, {"stages", {{"s1", {{"progress", 0.1}}}}}}));
  // Nothing given: nothing happens.
  engine->update_task_state(*x);
  // The two keys are the total and the stage's progress. Taking them leaves an empty object rather
  // than null, which the next line relies on.
  EXPECT_EQ(engine->_take_state_sync().size(), 2u);
  EXPECT_EQ(engine->pending_changes(), Json::object());
}

// Repeats one cycle for each final state: assign, end, and compare slot, pending keys and store.
TEST_F(StateSyncTest, FinalStatesFreeTheSlot) {
  for (auto final_state : {EngineTaskState::FINISHED, EngineTaskState::SUSPENDED, EngineTaskState::ABORTED,
                           EngineTaskState::INTERRUPTED, EngineTaskState::FAIL_CREATION}) {
    SCOPED_TRACE(int(final_state));
    // Drops the keys of the round before; otherwise the exact comparison below would depend on
    // what that round left pending.
    engine->_take_state_sync();
    auto x = assign("X");
    EXPECT_EQ(engine->engine_state().free_slots(), 0);
    x->set_state(final_state);
    EXPECT_TRUE(engine->active_tasks().empty());
    EXPECT_EQ(engine->engine_state().free_slots(), 1);
    // The task's state and the new slot count are merged in one step under the engine lock, so no
    // message can carry one without the other.
    EXPECT_EQ(engine->pending_changes(), (Json{{"tasks.X.state", int(final_state)}, {"engine.free_slots", 1}}));
    EXPECT_EQ(stored("X")["state"], int(final_state));
    // Removes the stored record, so the next round can assign X again with nothing left from this
    // one.
    engine->task_store().delete_many(Json::object());
  }
}

TEST_F(StateSyncTest, StatesTheServiceDoesNotKnowAreStoredOnly) {
  auto x = assign("X");
  // A fresh task is already in CREATING, and setting the same state again merely warns. Moving to
  // RUNNING first makes the later CREATING a real change.
  x->set_state(EngineTaskState::RUNNING);
  engine->_take_state_sync();
  x->set_state(EngineTaskState::CREATING);
  // The store is written before the state is dropped from the update, so 101 is stored although
  // nothing is left to synchronise.
  EXPECT_EQ(stored("X")["state"], 101);
  EXPECT_EQ(engine->pending_changes(), Json::object());
  x->set_state(EngineTaskState::READY);
  EXPECT_EQ(engine->pending_changes(), (Json{{"tasks.X.state", 100}}));
}

// A task leaves the active list with its final state, so later changes find no entry and return
// before the store write.
TEST_F(StateSyncTest, ChangeOfATaskThatEndedIsRefused) {
  auto x = assign("X");
  x->set_state(EngineTaskState::FINISHED);
  engine->_take_state_sync();
  LevelCapture capture;
  ::testing::internal::CaptureStdout();
  engine->update_task_state(*x, EngineTaskState::RUNNING);
  // The refusal prints the ids of the active tasks. X was the one task, so the list is empty and a
  // bare newline is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
  x->set_progress(progress(0.3));
  // A progress change carries no state, hence "None" in the second message; the first shows
  // RUNNING as 4.
  EXPECT_THAT(capture.at("ERROR"), ElementsAre("task X not found, new state (4)", "task X not found, new state (None)"));
  EXPECT_EQ(engine->pending_changes(), Json::object());
  EXPECT_EQ(stored("X")["state"], 12);
}

TEST_F(StateSyncTest, SameStateWarnsAndReportsNothing) {
  auto x = assign("X");
  LevelCapture capture;
  // The task already holds 101, so the setter warns and reports nothing to the engine.
  x->set_state(EngineTaskState::CREATING);
  EXPECT_THAT(capture.at("WARNING"), ElementsAre("task (X) new state is the same as the old state: 101"));
  EXPECT_EQ(engine->pending_changes(), Json::object());
  x->set_state(EngineTaskState::RUNNING);
  EXPECT_EQ(x->state(), EngineTaskState::RUNNING);
  EXPECT_EQ(engine->pending_changes(), (Json{{"tasks.X.state", 4}}));
}

TEST_F(StateSyncTest, ProgressSetterReportsTheDifference) {
  auto x = assign("X");
  // A fresh task's total is -1.0, so this equals what it already holds.
  x->set_progress(progress(-1.0));  // equal: an empty change set
  EXPECT_EQ(engine->pending_changes(), Json::object());
  x->set_progress(progress(0.2));
  EXPECT_EQ(engine->_take_state_sync(), (Json{{"tasks.X.progress.total", 0.2}}));
  // The total stays 0.2 and is not reported again; the two keys of the new stage are. In the next
  // step stage a is unchanged in turn, so just b's keys appear.
  x->set_progress(progress(0.2, {{"a", {{"stage_name", "a"}, {"progress", 0.5}}}}));
  EXPECT_EQ(engine->_take_state_sync(),
            (Json{{"tasks.X.progress.stages.a.stage_name", "a"}, {"tasks.X.progress.stages.a.progress", 0.5}}));
  x->set_progress(progress(0.2, {{"a", {{"stage_name", "a"}, {"progress", 0.5}}}, {"b", {{"stage_name", "b"}, {"progress", 0.0}}}}));
  EXPECT_EQ(engine->_take_state_sync(),
            (Json{{"tasks.X.progress.stages.b.stage_name", "b"}, {"tasks.X.progress.stages.b.progress", 0.0}}));
  x->set_progress(progress(0.2, {{"b", {{"stage_name", "b"}, {"progress", 0.0}}}}));  // a stage removed
  // The difference names new or changed keys, so a removed stage yields none. The task's own
  // progress is still replaced, which the next line checks.
  EXPECT_EQ(engine->_take_state_sync(), Json::object());
  EXPECT_FALSE(x->progress().get("stages").contains("a"));
}

// Each value would break the flat form or cannot be written as JSON. For instance, a stage named
// "a.b" would read as two path levels once its key is dotted.
TEST_F(StateSyncTest, RefusedProgressChangesNothing) {
  auto x = assign("X");
  x->set_progress(progress(0.4));
  engine->_take_state_sync();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<const char*, TaskProgress>> refused = {
      {"dotted_stage", progress(0.5, {{"a.b", {{"stage_name", "a.b"}, {"progress", 0.1}}}})},
      {"empty_stage", progress(0.5, {{"", {{"stage_name", ""}, {"progress", 0.1}}}})},
      {"not_utf8", progress(0.5, {{"s\xff", {{"stage_name", "s"}, {"progress", 0.1}}}})},
      {"infinite_total", progress(inf)},
      {"infinite_stage", progress(0.5, {{"s", {{"stage_name", "s"}, {"progress", inf}}}})},
  };
  for (const auto& [name, p] : refused) {
    SCOPED_TRACE(name);
    LevelCapture capture;
    x->set_progress(p);
    // The state comes with a refused progress and must be refused too, which is why the task is
    // still in CREATING below. Two calls give two error lines.
    x->update_state_progress(EngineTaskState::RUNNING, p);
    EXPECT_EQ(capture.at("ERROR").size(), 2u);
    EXPECT_THAT(capture.at("ERROR")[0], StartsWith("task (X) progress refused: "));
    EXPECT_EQ(x->progress().total(), 0.4);
    EXPECT_EQ(x->state(), EngineTaskState::CREATING);
    EXPECT_EQ(engine->pending_changes(), Json::object());
  }
}

// State and progress go out as one change, and the task object keeps both.
TEST_F(StateSyncTest, UpdateStateProgressReportsBothAndKeepsThem) {
  auto x = assign("X");
  x->update_state_progress(EngineTaskState::RUNNING, progress(0.5, {{"s", {{"stage_name", "s"}, {"progress", 0.5}}}}));
  EXPECT_EQ(engine->_take_state_sync(), (Json{{"tasks.X.state", 4},
                                              {"tasks.X.progress.total", 0.5},
                                              {"tasks.X.progress.stages.s.stage_name", "s"},
                                              {"tasks.X.progress.stages.s.progress", 0.5}}));
  EXPECT_EQ(x->state(), EngineTaskState::RUNNING);
  EXPECT_EQ(x->progress().total(), 0.5);
  EXPECT_EQ(stored("X")["state"], 4);
  // With no state and an equal progress there is nothing to report.
  x->update_state_progress(std::nullopt, progress(0.5, {{"s", {{"stage_name", "s"}, {"progress", 0.5}}}}));
  EXPECT_EQ(engine->pending_changes(), Json::object());
}

TEST_F(StateSyncTest, SnapshotAndRestoreList) {
  // With no active task the snapshot has no tasks keys, just the engine's own state.
  EXPECT_EQ(engine->_init_state_sync(), (Json{{"engine.login_state", 3}, {"engine.free_slots", 1}}));
  auto y = assign("Y");
  y->update_state_progress(EngineTaskState::RUNNING, progress(0.25, {{"s", {{"stage_name", "s"}, {"progress", 1.0}}}}));
  EXPECT_FALSE(engine->pending_changes().empty());
  EXPECT_EQ(engine->_init_state_sync(), (Json{{"engine.login_state", 3},
                                              {"engine.free_slots", 0},
                                              {"tasks.Y.state", 4},
                                              {"tasks.Y.progress.total", 0.25},
                                              {"tasks.Y.progress.stages.s.stage_name", "s"},
                                              {"tasks.Y.progress.stages.s.progress", 1.0}}));
  EXPECT_EQ(engine->pending_changes(), Json::object());  // superseded by the snapshot
  // A task in CREATING has no state key in the snapshot.
  y->set_state(EngineTaskState::CREATING);
  // Just the state key is missing: the snapshot still holds the task's progress keys.
  EXPECT_FALSE(engine->_init_state_sync().contains("tasks.Y.state"));
}

// A final state reached while logged out is not lost: with the task's last progress, it joins
// every full state until a login succeeds.
TEST_F(StateSyncTest, FinalStateWhileLoggedOutAppearsInTheNextFullStates) {
  auto x = assign("X");
  x->set_progress(progress(0.5));
  x->set_state(EngineTaskState::FINISHED);
  const Json carried = {{"tasks.X.state", 12}, {"tasks.X.progress.total", 0.5}};
  // The slot is free again although the final state has not been confirmed; the two are tracked
  // apart.
  Json expected = {{"engine.login_state", 3}, {"engine.free_slots", 1}};
  expected.update(carried);
  // Building a full state does not use up the carried entries, so the second call gives the same
  // result and also names the ids it included.
  EXPECT_EQ(engine->_full_state(), expected);
  std::vector<std::string> ids;
  EXPECT_EQ(engine->_full_state(&ids), expected);
  EXPECT_EQ(ids, std::vector<std::string>{"X"});
  EXPECT_EQ(engine->unconfirmed_final_states(), carried);
  EXPECT_EQ(engine->restore_list(), Json::object());
  // Confirms exactly the ids that went out with the login. A final state recorded after that
  // snapshot would not be in the list and would stay.
  engine->_logged_in_with(ids);
  EXPECT_EQ(engine->unconfirmed_final_states(), Json::object());
}

// ---- the task base

TEST_F(StateSyncTest, FreshTaskAndItsRecord) {
  Json t = task_json("X");
  t["state"] = 4;
  t["progress"] = {{"total", 0.9}};
  t["dataset_in"] = {"in1"};
  auto x = assign("X", t);
  EXPECT_EQ(x->state(), EngineTaskState::CREATING);
  EXPECT_EQ(x->progress().to_json(true), (Json{{"total", -1.0}}));
  EXPECT_EQ(x->properties_base().to_json(true),
            (Json{{"id", "X"}, {"name", ""}, {"owner", ""}, {"viewers", Json::array()}, {"editors", Json::array()},
                  {"time_created", 0.0}, {"work_dir", ""}, {"schema_id", kSchemaId}, {"state", 101},
                  {"progress", {{"total", -1.0}}}, {"engine_id", ""}, {"dataset_in", {"in1"}},
                  {"dataset_out", Json::array()}, {"complete_dataset_in", false}, {"para", {{"steps", 3}}}}));
  // The factory was given no abort answer, so the task refuses to abort with code -1.
  EXPECT_EQ(x->abort(), std::make_pair(int64_t(-1), std::string("unsupported operation")));
  EngineTask& base = *x;
  auto answer = base.request_dataset(core::DatasetRequest(Json{{"dataset_id", "d"}, {"request_body", Json::object()}}));
  EXPECT_EQ(answer.to_json(true), (Json{{"code", -1}, {"message", "unsupported"}}));
}

// The documents must be in place before the task is assigned, since its constructor looks them up.
TEST_F(StateSyncTest, OutputDatasetsFoundAtConstruction) {
  ASSERT_TRUE(layout.datasets->insert_one(Json{{"id", "bad"}, {"type", "not a type"}}));
  ASSERT_TRUE(layout.datasets->insert_one(Json{{"id", "good"}, {"type", 0}, {"name", "g"}}));
  Json t = task_json("X");
  t["dataset_out"] = {"missing", "bad", "good"};
  LevelCapture capture;
  auto x = assign("X", t);
  ASSERT_EQ(x->dataset_out_meta().size(), 1u);
  EXPECT_EQ(x->dataset_out_meta()[0].id(), "good");
  // The missing id is skipped without an error; the unreadable record is logged. Neither stops the
  // task from being built.
  EXPECT_THAT(capture.at("ERROR"), ElementsAre(StartsWith("invalid dataset meta: {\"id\": \"bad\"")));
}

// Adds what the dataset tests need in the shared task collection, which assign alone does not
// fill.
class TaskDatasetsTest : public StateSyncTest {
 protected:
  // The document goes in before the task is assigned, with an empty dataset_out list for
  // add_dataset_out to extend.
  std::shared_ptr<DummyTask> stored_task() {
    EXPECT_TRUE(layout.tasks->insert_one(Json{{"id", "X"}, {"schema_id", kSchemaId}, {"state", 4}, {"dataset_out", Json::array()}}));
    return assign("X");
  }
  Json shared(const std::string& id) { return layout.tasks->find_one(Json{{"id", id}}).value_or(Json()); }
};

// The name falls back to "task X" when none is given, and origin records the task's id.
TEST_F(TaskDatasetsTest, CreateDatasetStampsTheTask) {
  auto x = assign("X");
  auto made = x->create_dataset(core::DatasetNew(Json{{"type", 0}}));
  ASSERT_TRUE(made);
  Json doc = *layout.datasets->find_one(Json{{"id", made->id()}});
  EXPECT_EQ(doc["name"], "task X");
  EXPECT_EQ(doc["owner"], "acc1");
  EXPECT_EQ(doc["viewers"], (Json{"v1"}));
  EXPECT_EQ(doc["editors"], (Json{"e1"}));
  EXPECT_EQ(doc["origin"], "X");
  auto named = x->create_dataset(core::DatasetNew(Json{{"type", 0}, {"name", "own"}}));
  EXPECT_EQ((*layout.datasets->find_one(Json{{"id", named->id()}}))["name"], "own");
  // create_dataset adds to the task's metadata list but not to its dataset_out ids;
  // add_dataset_out does both.
  EXPECT_EQ(x->dataset_out_meta().size(), 2u);
  EXPECT_TRUE(x->dataset_out().empty());
}

TEST_F(TaskDatasetsTest, AddDatasetOutRollsBackWithoutTaskDocument) {
  auto x = assign("X");  // no stored document in the shared collection
  LevelCapture capture;
  // The dataset is created first and then appended to the task's document. With no document the
  // append fails, so the dataset is deleted again and both lists stay empty.
  EXPECT_FALSE(x->add_dataset_out(core::DatasetNew(Json{{"type", 0}})));
  EXPECT_TRUE(x->dataset_out().empty());
  EXPECT_TRUE(x->dataset_out_meta().empty());
  EXPECT_TRUE(layout.datasets->find_many(Json::object())->empty());
  EXPECT_THAT(capture.at("ERROR"),
              Contains(StartsWith("Fail to append new dataset to the task, remove the newly added dataset: ")));
}

TEST_F(TaskDatasetsTest, AFailedCreationIsLoggedWithoutCredentials) {
  auto x = stored_task();
  LevelCapture capture;
  // An id that names no dataset folder: the manager refuses it.
  core::Dataset refused(Json{{"id", "not-an-id"}, {"type", 0}, {"source", {{"type", 1}, {"credentials", "pa55word"}}}});
  EXPECT_FALSE(x->add_dataset_out(refused));
  const std::vector<std::string> errors = capture.at("ERROR");
  EXPECT_THAT(errors, Contains(AllOf(StartsWith("Fail to create dataset for task X: "), HasSubstr("not-an-id"))));
  // The error quotes the refused id, but no line may repeat the credentials value.
  for (const std::string& line : errors) EXPECT_THAT(line, Not(HasSubstr("pa55word")));
}

TEST_F(TaskDatasetsTest, AddUpdateAndDeleteOutputDatasets) {
  auto x = stored_task();
  auto made = x->add_dataset_out(core::DatasetNew(Json{{"type", 0}, {"name", "n"}}));
  ASSERT_TRUE(made);
  const std::string id = made->id();
  EXPECT_EQ(x->dataset_out(), std::vector<std::string>{id});
  EXPECT_EQ(shared("X")["dataset_out"], (Json{id}));

  Json only_id = {{"id", id}};
  // The id is taken out of the caller's object to select the dataset, so the argument is changed
  // even when the answer is -1.
  EXPECT_EQ(x->update_dataset_out(only_id), -1);  // nothing left to set
  EXPECT_FALSE(only_id.contains("id"));
  Json update = {{"id", id}, {"name", "renamed"}, {"not_a_field", 1}, {"owner", "acc1"}};
  // Answers the number of datasets updated. The field the record does not know is dropped, not
  // stored; an unknown id gives 0 below.
  EXPECT_EQ(x->update_dataset_out(update), 1);
  Json doc = *layout.datasets->find_one(Json{{"id", id}});
  EXPECT_EQ(doc["name"], "renamed");
  EXPECT_FALSE(doc.contains("not_a_field"));
  Json unknown = {{"id", "nope"}, {"name", "x"}};
  EXPECT_EQ(x->update_dataset_out(unknown), 0);

  EXPECT_FALSE(x->delete_dataset_out("nope"));
  EXPECT_TRUE(x->delete_dataset_out(id));
  EXPECT_TRUE(x->dataset_out().empty());
  EXPECT_EQ(shared("X")["dataset_out"], Json::array());
  EXPECT_FALSE(layout.datasets->find_one(Json{{"id", id}}));

  // A dataset made with create_dataset alone: removed, deleted, the unchanged list written back.
  auto alone = x->create_dataset(core::DatasetNew(Json{{"type", 0}}));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(x->delete_dataset_out(alone->id()));
  EXPECT_TRUE(x->dataset_out_meta().empty());

  // delete_dataset leaves the task's lists alone.
  auto kept = x->add_dataset_out(core::DatasetNew(Json{{"type", 0}}));
  // Deletes the shared dataset record alone. The task still lists the id and its metadata, while
  // get_dataset_meta no longer finds it.
  EXPECT_EQ(x->delete_dataset(kept->id()), 1);
  EXPECT_EQ(x->dataset_out().size(), 1u);
  EXPECT_EQ(x->dataset_out_meta().size(), 1u);
  EXPECT_FALSE(x->get_dataset_meta(kept->id()));
}

}  // namespace
}  // namespace tolvo::engine
