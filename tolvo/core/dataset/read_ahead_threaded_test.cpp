// The read-ahead window on its own: in-order hand-over whatever order the reads end in, the
// window's bound, one reader on the caller's thread, a read's exception at its turn, and the
// stop predicate with the wait for reads in flight.
#include "tolvo/core/dataset/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::core::testing {
namespace {

using namespace std::chrono_literals;

// What the reads saw: how many ran at once at most, and any read that started outside the
// window (unit u before unit u - readers had been taken).
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most_running = 0;
  std::vector<std::string> faults;
  std::vector<std::thread::id> threads;
};

TEST(ReadAheadTest, HandsOverInOrderWithinTheWindow) {
  struct Case {
    size_t count;
    size_t readers;
  };
  for (const Case c : {Case{7, 3}, Case{5, 4}, Case{2, 4}, Case{4, 1}, Case{3, 0}, Case{0, 3}}) {
    SCOPED_TRACE(std::to_string(c.count) + " units, " + std::to_string(c.readers) + " readers");
    const size_t readers = std::max<size_t>(1, c.readers);
    Watch watch;
    std::atomic<size_t> taken{0};
    {
      ReadAhead<size_t> reads(
          c.count, c.readers,
          [&](size_t u) {
            {
              std::lock_guard<std::mutex> lock(watch.mutex);
              if (u >= readers && taken.load() < u - readers + 1) {
                watch.faults.push_back("unit " + std::to_string(u) + " started with " +
                                       std::to_string(taken.load()) + " taken");
              }
              watch.most_running = std::max(watch.most_running, ++watch.running);
              watch.threads.push_back(std::this_thread::get_id());
            }
            watch.changed.notify_all();
            if (u == 0 && readers > 1 && c.count > 1) {
              // The first read lasts until a second is under way, so that a loaded machine's
              // slow thread start cannot hide a window that does read ahead.
              std::unique_lock<std::mutex> lock(watch.mutex);
              watch.changed.wait_for(lock, 5s, [&] { return watch.running > 1; });
            }
            // Later units end first.
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * (c.count - u)));
            std::lock_guard<std::mutex> lock(watch.mutex);
            --watch.running;
            return u * 10;
          },
          [] { return false; });
      std::vector<size_t> got;
      while (std::optional<size_t> r = reads.take()) {
        got.push_back(*r);
        taken.fetch_add(1);
        reads.fill();
      }
      std::vector<size_t> expected;
      for (size_t u = 0; u < c.count; ++u) expected.push_back(u * 10);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(reads.started(), c.count);
    }
    EXPECT_TRUE(watch.faults.empty()) << watch.faults.front();
    EXPECT_LE(watch.most_running, static_cast<int>(readers));
    if (readers == 1) {
      // Read when asked, on the caller's thread.
      for (std::thread::id t : watch.threads) EXPECT_EQ(t, std::this_thread::get_id());
    } else if (c.count > 1) {
      EXPECT_GT(watch.most_running, 1);
      for (std::thread::id t : watch.threads) EXPECT_NE(t, std::this_thread::get_id());
    }
  }
}

TEST(ReadAheadTest, ReadErrorRaisedAtItsTurnAfterTheUnitsBefore) {
  for (size_t readers : {1, 3}) {
    SCOPED_TRACE(readers);
    std::atomic<int> started{0}, ended{0};
    {
      ReadAhead<int> reads(
          4, readers,
          [&](size_t u) {
            started.fetch_add(1);
            std::this_thread::sleep_for(u == 2 ? 30ms : 1ms);
            ended.fetch_add(1);
            if (u == 1) throw std::runtime_error("unit 1 failed");
            return static_cast<int>(u);
          },
          [] { return false; });
      EXPECT_EQ(reads.take(), 0);
      reads.fill();
      try {
        reads.take();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unit 1 failed");
      }
    }
    // Reads still in flight ended before the window went.
    EXPECT_EQ(ended.load(), started.load());
    EXPECT_EQ(started.load(), readers == 1 ? 2 : 4);
  }
}

TEST(ReadAheadTest, StopStartsNoReadAndTheEndWaitsForReadsInFlight) {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, ended{0};
  auto reads = std::make_unique<ReadAhead<int>>(
      6, 3,
      [&](size_t u) {
        started.fetch_add(1);
        if (u > 0) {
          std::unique_lock<std::mutex> lock(mutex);
          cv.wait_for(lock, 20s, [&] { return open; });
        }
        ended.fetch_add(1);
        return static_cast<int>(u);
      },
      [&] { return stop.load(); });
  EXPECT_EQ(reads->take(), 0);
  stop.store(true);
  reads->fill();  // unit 3 may not start now
  EXPECT_EQ(reads->started(), 3u);

  std::atomic<bool> gone{false};
  std::thread end([&] {
    reads.reset();
    gone.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(gone.load());  // units 1 and 2 still run
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  cv.notify_all();
  end.join();
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(ended.load(), 3);
}

TEST(ReadAheadTest, StoppedWindowHandsOverWhatItStartedThenEnds) {
  std::atomic<bool> stop{false};
  ReadAhead<int> reads(5, 2, [](size_t u) { return static_cast<int>(u); }, [&] { return stop.load(); });
  EXPECT_EQ(reads.take(), 0);
  stop.store(true);
  reads.fill();
  EXPECT_EQ(reads.take(), 1);  // started before the stop
  EXPECT_EQ(reads.take(), std::nullopt);
  EXPECT_EQ(reads.started(), 2u);

  ReadAhead<int> one(3, 1, [](size_t u) { return static_cast<int>(u); }, [&] { return stop.load(); });
  EXPECT_EQ(one.take(), std::nullopt);  // stopped before its first read
  EXPECT_EQ(one.started(), 0u);
}

}  // namespace
}  // namespace tolvo::core::testing
