/*
 * Checks the queue from a single thread: order, size, time-outs and items that can only be moved.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tolvo/core/util/timed_queue.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;

TEST(TimedQueue, ItemsLeaveInPushOrderAndSizeFollows) {
  TimedQueue<std::string> q;
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.try_take(), std::nullopt);
  q.push("a");
  q.push("b");
  q.push("c");
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.try_take(), "a");
  // A zero time-out still yields an item that is present, since the wait tests its condition
  // before giving up.
  EXPECT_EQ(q.take(0ms), "b");
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.take(10s), "c");  // an item already there comes without waiting
  EXPECT_TRUE(q.empty());
}

TEST(TimedQueue, TimedTakeOnAnEmptyQueueAnswersNothingAfterTheTimeOut) {
  TimedQueue<int> q;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.take(30ms), std::nullopt);
  // Only the lower bound is checked, as a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(q.take_until(std::chrono::steady_clock::now() - 1s), std::nullopt);  // past deadline
}

TEST(TimedQueue, HoldsMoveOnlyItems) {
  TimedQueue<std::unique_ptr<int>> q;
  q.push(std::make_unique<int>(7));
  auto item = q.take(0ms);
  // The first test is for the optional and the second for the pointer inside it; the double
  // dereference below needs both.
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, 7);
}

}  // namespace
}  // namespace tolvo::core
