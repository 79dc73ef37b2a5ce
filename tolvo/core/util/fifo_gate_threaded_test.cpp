/*
 * Exercises FifoGate with real waiting threads: arrival order, a cancelled waiter in front of
 * another, wake() without polling, and the limit on holders under load. Tests that depend on who
 * is in line first poll waiting() through eventually(), since starting a thread does not tell when
 * it reaches the gate. Results come back through atomics or a locked vector and are checked after
 * the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tolvo/core/util/fifo_gate.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; the bound only keeps a broken build from hanging.
template <typename F>
bool eventually(F done, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FifoGateThreaded, WaitersGetPlacesInTheOrderTheyCame) {
  FifoGate gate(1);
  auto first = gate.acquire(nullptr);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto place = gate.acquire(nullptr);
      ASSERT_TRUE(place);
      // The place is still held during the push and is given back after this lock, as locals are
      // destroyed in reverse order. With one place, the order of pushes is therefore the order of
      // entry.
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next waiter comes only once this one is in line.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  first.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.in_use(), 0u);
}

TEST(FifoGateThreaded, ACancelledWaiterLeavesTheLineAndTheNextMovesUp) {
  FifoGate gate(1, 5ms);
  auto held = gate.acquire(nullptr);
  std::atomic<bool> cancel_first{false};
  std::atomic<int> first_result{-1}, second_result{-1};
  std::thread first([&] { first_result = gate.enter([&] { return cancel_first.load(); }) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  std::thread second([&] {
    auto place = gate.acquire(nullptr);
    second_result = place ? 1 : 0;
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));

  // `held` keeps the only place, so the second waiter moves to the front but stays in line, which
  // the count of 1 below shows.
  cancel_first = true;
  first.join();
  EXPECT_EQ(first_result, 0);
  EXPECT_EQ(gate.waiting(), 1u);
  EXPECT_EQ(gate.in_use(), 1u);  // the cancelled waiter took nothing

  held.release();
  second.join();
  EXPECT_EQ(second_result, 1);
  EXPECT_EQ(gate.in_use(), 0u);
}

TEST(FifoGateThreaded, WakeMakesWaitersSeeTheirCancellationWithoutAPoll) {
  FifoGate gate(1, std::chrono::hours(1));  // no poll would come in the test's life
  auto held = gate.acquire(nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  std::atomic<int> without_place{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (!gate.enter([&] { return stop.load(); })) ++without_place;
    });
  // A waiter joins the line and starts its wait under one hold of the gate's lock, so a count of 3
  // means that all three are blocked.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
  // The flag must be set before wake(): a waiter woken first could read false and go back to sleep
  // for up to an hour.
  stop = true;
  gate.wake();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(without_place, 3);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(FifoGateThreaded, NeverMoreHoldersThanPlacesUnderContention) {
  constexpr std::size_t kPlaces = 3;
  FifoGate gate(kPlaces, 1ms);
  std::atomic<int> inside{0}, most{0}, entered{0}, cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Some callers give up at once while in line, as cancelled calls do.
        const bool gives_up = (t % 4 == 0) && (i % 3 == 0);
        // A predicate that is true from the start is caught by enter()'s first check, before a
        // ticket is taken. Threads 0, 4 and 8 do so for 67 of their 200 rounds each, 201 in all.
        if (!gate.enter([&] { return gives_up; })) {
          ++cancelled;
          continue;
        }
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once `now` is stored or another
        // thread has recorded at least as much.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Lowered before leave(); otherwise the next holder could count itself while this one
        // still counts, and `most` could reach 4 with 3 places.
        --inside;
        ++entered;
        gate.leave();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), static_cast<int>(kPlaces));
  EXPECT_EQ(entered + cancelled, 12 * 200);
  EXPECT_EQ(gate.in_use(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace tolvo::core
