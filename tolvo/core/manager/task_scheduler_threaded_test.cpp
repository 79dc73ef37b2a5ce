// The scheduler thread against real stores: start and quit in every order, draining, and the
// queue table, waiting list and engine list changed while passes run.
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "tolvo/core/manager/manager_test_support.h"

namespace tolvo::core::testing {
namespace {

using namespace std::chrono_literals;

// The ids the stand-in assigner was offered, shared with the scheduler thread.
class Offers {
 public:
  void add(const std::string& id) {
    std::lock_guard lock(_mutex);
    _ids.push_back(id);
    _changed.notify_all();
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(_mutex);
    return _ids;
  }
  // Waits (bounded) until the id was offered.
  bool wait_for_id(const std::string& id, std::chrono::seconds bound = 20s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, bound, [&] { return std::count(_ids.begin(), _ids.end(), id) > 0; });
  }
  // Waits (bounded) until at least n offers were made.
  bool wait_for(size_t n, std::chrono::seconds bound = 20s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, bound, [&] { return _ids.size() >= n; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _ids;
};

int count_of(const std::vector<std::string>& messages, const std::string& m) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), m));
}

class SchedulerThreadTest : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    build_managers();
  }
  void assign_with(std::function<AssignOutcome(const std::shared_ptr<Task>&)> decide) {
    tm->_set_assigner([this, decide](const std::shared_ptr<Task>& task) {
      offers.add(task->id());
      return decide(task);
    });
  }
  Offers offers;
};

TEST_F(SchedulerThreadTest, StartAssignsQuitDrainsAndLogsOnce) {
  assign_with([](const std::shared_ptr<Task>& t) {
    return t->schema_id() == "schema_a" ? AssignOutcome::ASSIGNED : AssignOutcome::NOT_ASSIGNED;
  });
  queue_task(task_doc("1", TaskState::QUEUING, "schema_a"));
  queue_task(task_doc("2", TaskState::QUEUING, "schema_b"));
  VerboseLogCapture logs;
  tm->start();
  tm->start();  // a second start does nothing
  ASSERT_TRUE(offers.wait_for_id("1"));
  ASSERT_TRUE(offers.wait_for_id("2"));
  // A task parked while the scheduler runs is released and then offered.
  park_task(task_doc("3", TaskState::WAITING_FOR_DATASET, "schema_a"));
  ASSERT_TRUE(offers.wait_for_id("3"));
  tm->quit();
  EXPECT_EQ(count_of(logs.messages(), "Task scheduler quit."), 1);
  // The refused task was drained from memory and stays QUEUING in the store.
  EXPECT_TRUE(queue_ids("schema_b").empty());
  EXPECT_EQ(stored_state("2"), 2);
  std::vector<std::string> ids = offers.ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "1"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "3"), 1);

  // After a restart the task manager queues it again.
  tm.reset();
  build_managers();
  EXPECT_THAT(queue_ids("schema_b"), ::testing::ElementsAre("2"));
}

TEST_F(SchedulerThreadTest, QuitBeforeStartTwiceAndDuringAPass) {
  {
    VerboseLogCapture logs;
    tm->quit();
    tm->quit();
    tm->start();  // after quit: nothing runs
    EXPECT_EQ(count_of(logs.messages(), "Task scheduler quit."), 2);
  }
  tm.reset();
  build_managers();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool in_pass = false;
  assign_with([&](const std::shared_ptr<Task>&) {
    {
      std::lock_guard lock(gate_mutex);
      in_pass = true;
    }
    gate.notify_all();
    std::this_thread::sleep_for(100ms);
    return AssignOutcome::NOT_ASSIGNED;
  });
  queue_task(task_doc("1", TaskState::QUEUING, "schema_a"));
  VerboseLogCapture logs;
  tm->start();
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, 20s, [&] { return in_pass; }));
  }
  tm->quit();  // the pass under way ends, its sleep wakes at once
  tm->quit();
  EXPECT_EQ(count_of(logs.messages(), "Task scheduler quit."), 2);  // once for each quit
  EXPECT_EQ(stored_state("1"), 2);
}

// Queues created, tasks queued and parked, and engines appended and removed while passes run:
// every task is offered exactly once.
TEST_F(SchedulerThreadTest, ConcurrentProducersLoseNoTask) {
  assign_with([](const std::shared_ptr<Task>& t) {
    auto engine = t->engine();  // reads a client that may be removed meanwhile
    if (engine) (void)engine->supported_task(t->schema_id());
    return AssignOutcome::ASSIGNED;
  });
  {
    auto lock = em->_lock_engines();
    em->_append_engine_locked(std::make_shared<EngineClient>(EngineClientProperties(engine_doc("eng", {})), em.get()));
  }
  tm->start();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(1000 + p * 100 + i);
        Json doc = task_doc(id, TaskState::QUEUING, "schema_" + std::to_string(i % 5), {{"engine_id", "eng"}});
        if (i % 3 == 0) {
          doc["state"] = static_cast<int>(TaskState::WAITING_FOR_DATASET);
          park_task(doc);
        } else {
          queue_task(doc);
        }
      }
    });
  }
  std::thread churn([&] {
    for (int i = 0; i < 50; ++i) {
      auto lock = em->_lock_engines();
      auto removed = em->_remove_engine_locked("eng");
      em->_append_engine_locked(std::make_shared<EngineClient>(EngineClientProperties(engine_doc("eng", {})), em.get()));
    }
  });
  for (auto& t : producers) t.join();
  churn.join();
  ASSERT_TRUE(offers.wait_for(kThreads * kPerThread));
  tm->quit();
  std::vector<std::string> ids = offers.ids();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
}  // namespace tolvo::core::testing
