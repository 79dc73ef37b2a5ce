#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/manager/schema_test_support.h"
#include "tolvo/core/util/child_test_support.h"

namespace tolvo::core {
namespace {

TEST(SchemaRunnerThreadedTest, RequestsFromSeveralThreadsAllGetTheirOwnAnswers) {
  testing::become_subreaper();
  {
    SchemaRunner runner;
    const std::string text = testing::demo_schema_text();
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The worker starts on the runner's thread, whichever caller comes first; the thread
      // that made the request may end before the worker does.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          SchemaCheck c = runner.check_task(text, {}, Json{{"steps", (t + i) % 2 == 0 ? 3 : 20000}});
          ((t + i) % 2 == 0 ? accepted : refused) +=
              c.outcome == ((t + i) % 2 == 0 ? SchemaOutcome::OK : SchemaOutcome::VALUE_ERROR);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 6);
    EXPECT_EQ(refused.load(), 6);
    // The threads that made the requests are gone; the worker still serves.
    EXPECT_EQ(runner.check_task(text, {}, nullptr).outcome, SchemaOutcome::OK);
  }
  EXPECT_TRUE(testing::no_children_left());
}

TEST(SchemaRunnerThreadedTest, HangingSchemasDoNotDelayAValidOne) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  testing::become_subreaper();
  {
    SchemaRunnerSettings settings;
    settings.timeout = 3000ms;
    ASSERT_EQ(settings.parallel, 4);
    SchemaRunner runner(settings);
    ASSERT_EQ(runner.warm_up(), std::nullopt);
    std::vector<SchemaCheck> hung(3);
    std::vector<Clock::duration> took(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hung.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto begin = Clock::now();
        hung[i] = runner.check_task("import time\ntime.sleep(60)\n", {}, nullptr);
        took[i] = Clock::now() - begin;
      });
      std::this_thread::sleep_for(100ms);
    }
    const auto begin = Clock::now();
    SchemaCheck valid = runner.check_task(testing::demo_schema_text(), {}, Json{{"steps", 3}});
    EXPECT_LT(Clock::now() - begin, 1s);
    EXPECT_EQ(valid.outcome, SchemaOutcome::OK) << valid.error;
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < hung.size(); ++i) {
      EXPECT_EQ(hung[i].outcome, SchemaOutcome::FAILED);
      EXPECT_EQ(hung[i].error, "the task schema did not finish within 3000 ms");
      // Each from its own start: not one after another.
      EXPECT_GE(took[i], 3000ms);
      EXPECT_LT(took[i], 6000ms);
    }
    // More requests than places: the fifth waits for a free one, and all are answered.
    std::vector<std::thread> many;
    std::atomic<int> refused{0};
    for (int i = 0; i < 6; ++i)
      many.emplace_back([&] {
        refused += runner.check_task(testing::demo_schema_text(), {}, Json{{"steps", -1}}).outcome == SchemaOutcome::VALUE_ERROR;
      });
    for (std::thread& t : many) t.join();
    EXPECT_EQ(refused.load(), 6);
  }
  EXPECT_TRUE(testing::no_children_left());
}

}  // namespace
}  // namespace tolvo::core
