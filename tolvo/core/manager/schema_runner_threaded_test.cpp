#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/manager/schema_test_support.h"
#include "tolvo/core/util/child_test_support.h"

namespace tolvo::core {
namespace {

TEST(SchemaRunnerThreadedTest, RequestsFromSeveralThreadsTakeTurns) {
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

}  // namespace
}  // namespace tolvo::core
