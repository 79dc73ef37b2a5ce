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

// A start waits for its own child's exec only. A child that another thread forks meanwhile
// holds copies of the start's pipes until it execs in turn, or for good when it never does.
TEST_F(ChildProcessThreadedTest, AStartDoesNotWaitForAnotherThreadsChild) {
  constexpr int kStarts = 20, kMostForks = 400;
  std::atomic<bool> stop{false};
  std::vector<pid_t> others;
  // Children that never exec, forked back to back while the starts run.
  std::thread forker([&] {
    while (!stop && others.size() < kMostForks) {
      const pid_t pid = fork();
      if (pid == 0) {
        pause();
        _exit(0);
      }
      if (pid > 0) others.push_back(pid);
    }
  });
  std::atomic<int> started{0};
  std::thread starter([&] {
    for (int i = 0; i < kStarts; ++i) {
      ChildStart s = ChildProcess::start("/bin/true", {});
      if (s.child) s.child->stop(2s);
      ++started;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (started < kStarts && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const int done = started;
  stop = true;
  forker.join();
  // Their end also ends a start that waits for them.
  for (pid_t pid : others) kill(pid, SIGKILL);
  for (pid_t pid : others) waitpid(pid, nullptr, 0);
  starter.join();
  EXPECT_EQ(done, kStarts) << "a start waited for a child that another thread forked";
}

}  // namespace
}  // namespace tolvo::core
