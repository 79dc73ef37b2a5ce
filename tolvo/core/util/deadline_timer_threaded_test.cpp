/*
 * Checks both ends of a DeadlineTimer: a 10 ms bound runs its action once, and a 60 s one is
 * destroyed without acting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tolvo/core/util/deadline_timer.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTimerThreaded, ActsOnceTheBoundPassesAndNeverAfterItsEnd) {
  std::atomic<int> fired{0};
  {
    DeadlineTimer timer(10ms, [&] { ++fired; });
    // The action runs under the timer's lock, so expired() below waits for it to return.
    for (int i = 0; i < 1000 && fired == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(timer.expired());
  }
  {
    DeadlineTimer timer(60s, [&] { ++fired; });
    EXPECT_FALSE(timer.expired());
  }  // ends at once, without acting
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace tolvo::core
