/*
 * Drives one DeadlineQueue per test with real clocks and threads, and checks what ran through
 * vectors and atomics that the actions capture by reference. The first test compares the run order
 * with the deadlines. The second cancels an action while it runs, then has eight threads schedule
 * and cancel on one queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tolvo/core/util/deadline_queue.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineQueueThreaded, RunsEachActionOnceInDeadlineOrderAndNoneThatWasCancelled) {
  DeadlineQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  // `n` is captured by value because the parameter is gone once the factory returns; the vector is
  // shared, so each push takes the mutex.
  const auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
    };
  };
  std::vector<DeadlineQueue::Entry> entries;
  entries.push_back(queue.schedule(300ms, record(3)));
  entries.push_back(queue.schedule(100ms, record(1)));
  entries.push_back(queue.schedule(60s, record(99)));
  entries.push_back(queue.schedule(200ms, record(2)));
  DeadlineQueue::Entry cancelled = queue.schedule(150ms, record(98));
  cancelled.cancel();
  // Ends when only the 60 s entry is left; 2000 rounds of 5 ms give the others about 10 s before
  // the test goes on regardless.
  for (int i = 0; i < 2000 && queue.pending() > 1; ++i) std::this_thread::sleep_for(5ms);
  entries.clear();  // the far one is cancelled without waiting for it
  EXPECT_EQ(queue.pending(), 0u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DeadlineQueueThreaded, ACancelWaitsForARunningActionAndManyEntriesShareOneThread) {
  DeadlineQueue queue;
  std::atomic<bool> started{false}, finished{false};
  DeadlineQueue::Entry slow = queue.schedule(0ms, [&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  slow.cancel();
  EXPECT_TRUE(finished);  // the action's objects may go once cancel() returns

  // Many waits from many threads: no action runs once its entry was cancelled.
  std::atomic<int> ran{0}, late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::atomic<bool>> cancelled(200);
      for (int i = 0; i < 200; ++i) {
        // Delays of 0, 1 or 2 ms against a sleep on odd `i` only let a cancel land before, near or
        // after the deadline.
        DeadlineQueue::Entry e = queue.schedule(std::chrono::milliseconds((i + t) % 3), [&, i] {
          ++(cancelled[i] ? late : ran);
        });
        if (i % 2) std::this_thread::sleep_for(1ms);
        e.cancel();
        // Set only after cancel() has returned, so an action that reads true started too late and
        // counts in `late`.
        cancelled[i] = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(late, 0);
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace tolvo::core
