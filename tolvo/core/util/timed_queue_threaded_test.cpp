/*
 * Checks the queue across real threads: waking a waiting consumer, and several producers feeding
 * one consumer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tolvo/core/util/timed_queue.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;

TEST(TimedQueueThreaded, ATakeWakesOnAPushFromAnotherThread) {
  TimedQueue<int> q;
  std::optional<int> got;
  std::thread consumer([&] { got = q.take(60s); });
  // Gives the consumer time to be waiting when the push comes; if it is not, it finds the item at
  // once and the result is the same.
  std::this_thread::sleep_for(20ms);
  q.push(5);
  consumer.join();
  EXPECT_EQ(got, 5);
}

TEST(TimedQueueThreaded, SeveralProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kProducers = 4, kItems = 2000;
  TimedQueue<std::pair<int, int>> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) q.push({p, i});
    });
  // next[p] is the number due from producer p. Producers may interleave freely, but the items of
  // each must arrive as 0, 1, 2 and so on.
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  while (taken < kProducers * kItems) {
    auto item = q.take(10s);
    ASSERT_TRUE(item) << "an item was lost";
    EXPECT_EQ(item->second, next[item->first]++);
    ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.try_take(), std::nullopt);
}

}  // namespace
}  // namespace tolvo::core
