// Races between task threads and the engine: no final state or slot is lost or freed twice,
// and no task thread outlives its engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "tolvo/engine/engine.h"
#include "tolvo/engine/engine_test_support.h"

namespace tolvo::engine {
namespace {

using namespace test_support;  // NOLINT
using namespace ::testing;     // NOLINT
using core::EngineTaskState;

// Lets several threads change tasks of one engine at the same moment and checks that the outcome
// does not depend on who comes first. Barriers line threads up for a direct race, and loops repeat
// it under different timings. Other tests run the changes inside the task's own worker, against
// snapshots or the engine's destruction. The results are read from the pending keys, the engine's
// store and the slot count.
class StateRaceTest : public Test {
 protected:
  void SetUp() override {
    ensure_process_logger();
    layout.write_config(layout.config_json());
  }
  // max_tasks is the number of slots, which the tests compare free_slots with.
  std::unique_ptr<Engine> make_engine(const DummyFactory& f, int64_t max_tasks) {
    return std::make_unique<Engine>(layout.config_path, max_tasks, "", schemas_of(f.factory()), std::nullopt,
                                    without_daemon());
  }
  ServiceLayout layout;
};

// Both orders must end in 11. If RUNNING comes first, ABORTED overwrites it; if ABORTED comes
// first, the task has left the active list and RUNNING is refused.
TEST_F(StateRaceTest, RunningRacingAbortedEndsAborted) {
  DummyFactory f;
  auto engine = make_engine(f, 1);
  for (int i = 0; i < 40; ++i) {
    const std::string id = "T" + std::to_string(i);
    ASSERT_EQ(engine->_create_task(core::EngineTaskProperties(task_json(id))).first, 0);
    auto task = f.last();
    engine->_take_state_sync();
    // Holds both threads until each has started, so the two changes really compete.
    std::barrier sync(2);
    std::thread running([&] {
      sync.arrive_and_wait();
      task->set_state(EngineTaskState::RUNNING);
    });
    std::thread aborted([&] {
      sync.arrive_and_wait();
      task->set_state(EngineTaskState::ABORTED);
    });
    running.join();
    aborted.join();
    EXPECT_EQ(engine->pending_changes()["tasks." + id + ".state"], 11) << i;
    EXPECT_EQ((*engine->task_store().find_one(Json{{"id", id}}))["state"], 11) << i;
    // The slot came back once: a second release would show 2.
    EXPECT_EQ(engine->engine_state().free_slots(), 1);
  }
}

TEST_F(StateRaceTest, FinishedFromRacingThreadsFreesOneSlot) {
  DummyFactory f;
  auto engine = make_engine(f, 2);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(engine->_create_task(core::EngineTaskProperties(task_json("T" + std::to_string(i)))).first, 0);
    auto task = f.last();
    EXPECT_EQ(engine->engine_state().free_slots(), 1);
    std::barrier sync(4);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        // Goes to the engine directly, because set_state would stop a repeated FINISHED at its
        // same-state check.
        engine->update_task_state(*task, EngineTaskState::FINISHED);
      });
    for (auto& t : threads) t.join();
    // The first thread removes the task and raises the count from 1 to 2; the other three find no
    // active task and change nothing.
    EXPECT_EQ(engine->engine_state().free_slots(), 2) << i;
    EXPECT_EQ(engine->pending_changes()["engine.free_slots"], 2);
  }
}

// A task that finishes at once after start() keeps neither its slot nor loses its final state.
TEST_F(StateRaceTest, TaskThatFinishesAtOnce) {
  // The worker may reach FINISHED before _create_task has returned, so creation must not overwrite
  // the final state or take the slot back.
  DummyFactory f{{.work = [](DummyTask& t) {
    t.set_state(EngineTaskState::RUNNING);
    t.set_progress(core::TaskProgress(Json{{"total", 1.0}}));
    t.set_state(EngineTaskState::FINISHED);
  }}};
  auto engine = make_engine(f, 1);
  for (int i = 0; i < 10; ++i) {
    const std::string id = "T" + std::to_string(i);
    ASSERT_EQ(engine->_create_task(core::EngineTaskProperties(task_json(id))).first, 0) << i;
    f.last()->join();
    EXPECT_EQ(engine->engine_state().free_slots(), 1);
    EXPECT_EQ((*engine->task_store().find_one(Json{{"id", id}}))["state"], 12);
    EXPECT_EQ(engine->pending_changes()["tasks." + id + ".state"], 12);
  }
}

// A snapshot taken while tasks change reads each task's state and progress whole.
TEST_F(StateRaceTest, SnapshotWhileTasksChange) {
  // Declared before the factory and the engine, so it outlives the workers that read it by
  // reference.
  std::atomic<bool> stop{false};
  DummyFactory f{{.work = [&stop](DummyTask& t) {
    // The total cycles from 0 to 0.99; n = 250, for example, gives 0.5.
    for (int n = 0; !stop; ++n) t.set_progress(core::TaskProgress(Json{{"total", double(n % 100) / 100}}));
    t.set_state(EngineTaskState::FINISHED);
  }}};
  auto engine = make_engine(f, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(engine->_create_task(core::EngineTaskProperties(task_json("T" + std::to_string(i)))).first, 0);
  for (int k = 0; k < 200; ++k) {
    Json snapshot = engine->_init_state_sync();
    EXPECT_TRUE(snapshot.contains("engine.free_slots"));
  }
  // The workers loop until this is set, so it must come before the joins.
  stop = true;
  for (const auto& t : *f.built) t->join();
  EXPECT_EQ(engine->engine_state().free_slots(), 3);
}

// Destroying an engine aborts its running tasks and joins their workers; their stored state
// stays as it was, so the next start finds them interrupted.
TEST_F(StateRaceTest, DestroyingTheEngineAbortsAndJoinsItsTasks) {
  std::atomic<int> ended{0};
  DummyFactory f{{.work = [&ended](DummyTask& t) {
                    t.set_state(EngineTaskState::RUNNING);
                    // The wait is far longer than the test should take, so it is the engine's
                    // abort that ends it.
                    t.wait_for_abort(std::chrono::minutes(5));
                    t.set_state(EngineTaskState::ABORTED);
                    ++ended;
                  },
                  .abort_answer = std::make_pair(int64_t(0), std::string("OK"))}};
  {
    auto engine = std::make_unique<Engine>(layout.config_path, 2, "", schemas_of(f.factory()));
    ASSERT_EQ(engine->_create_task(core::EngineTaskProperties(task_json("A"))).first, 0);
    // The wait that follows ends once two keys are pending, one RUNNING state per task, so neither
    // is destroyed before it has reported.
    ASSERT_EQ(engine->_create_task(core::EngineTaskProperties(task_json("B"))).first, 0);
    while (engine->pending_changes().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The destructor returned after both workers had run to their end.
  EXPECT_EQ(ended.load(), 2);
  for (const auto& t : *f.built) EXPECT_TRUE(t->work_done());
  auto store = layout.engine_store();
  // Recording is switched off before the tasks are aborted, so their ABORTED reports never reach
  // the store and 4 remains.
  EXPECT_EQ((*store->find_one(Json{{"id", "A"}}))["state"], 4);
  Engine next(layout.config_path, 1, "", schemas_of(f.factory()), std::nullopt, without_daemon());
  // The next engine finds the tasks stored as running and lists both as 13.
  EXPECT_EQ(next.restore_list(), (Json{{"tasks.A.state", 13}, {"tasks.B.state", 13}}));
}

}  // namespace
}  // namespace tolvo::engine
