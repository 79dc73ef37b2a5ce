#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/child_test_support.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;

class ChildProcessThreadedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::become_subreaper(); }
  void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a child or grandchild is left"; }
};

// The parent-death signal follows the thread that started the child: when that thread ends,
// the child is told to end, even though the process lives on. Children are therefore started
// and stopped on one thread that outlives them.
TEST_F(ChildProcessThreadedTest, ChildEndsWithTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread starter([&] { child = ChildProcess::start("/bin/sleep", {"30"}).child; });
  starter.join();
  ASSERT_TRUE(child);
  // Waits for the end without reaping: the child object reaps it below.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGTERM);
  EXPECT_TRUE(child->stop(0ms).signaled);
}

TEST_F(ChildProcessThreadedTest, ChildrenOnSeveralThreadsStayApart) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        ChildStart s = ChildProcess::start("/bin/cat", {});
        if (!s.child) return;
        const std::string line = "thread " + std::to_string(t) + " round " + std::to_string(round) + "\n";
        if (!s.child->write_input(line).ok()) return;
        s.child->close_input();
        s.child->read_until([](const std::string&, const std::string&) { return false; });
        if (s.child->out() == line && s.child->stop(5s).exited) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace tolvo::core
