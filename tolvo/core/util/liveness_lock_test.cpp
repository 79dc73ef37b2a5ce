// The liveness lock against real files and a real killed process.
#include "tolvo/core/util/liveness_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::core {
namespace {

using Probe = LivenessLock::Probe;

TEST(LivenessLock, HeldFreeAndAbsent) {
  test_support::TempDir dir;
  const std::string path = (dir.path / "build.lock").string();
  std::string error;
  EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::ABSENT);
  {
    std::optional<LivenessLock> held = LivenessLock::hold(path, &error);
    ASSERT_TRUE(held) << error;
    // Another open file of this same process does not get it either.
    EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::HELD);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
  }
  // Released without removal: the file stays, free.
  std::optional<LivenessLock> taken;
  EXPECT_EQ(LivenessLock::probe(path, &taken, &error), Probe::FREE);
  ASSERT_TRUE(taken);
  EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::HELD);  // the prober holds it now
  taken->release_and_remove();
  EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::ABSENT);

  // A file left by a dead holder is replaced by the next holder.
  std::ofstream(path) << "stale";
  std::optional<LivenessLock> next = LivenessLock::hold(path, &error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::HELD);

  // A folder that does not exist: no lock, and a reason.
  error.clear();
  EXPECT_FALSE(LivenessLock::hold((dir.path / "missing" / "build.lock").string(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(LivenessLock::probe((dir.path / "missing" / "build.lock").string(), nullptr, &error), Probe::ABSENT);
}

TEST(LivenessLock, RemovalSparesAFileThatReplacedIt) {
  test_support::TempDir dir;
  const std::string path = (dir.path / "build.lock").string();
  std::string error;
  std::optional<LivenessLock> old_holder = LivenessLock::hold(path, &error);
  ASSERT_TRUE(old_holder) << error;
  std::optional<LivenessLock> new_holder = LivenessLock::hold(path, &error);  // renamed over it
  ASSERT_TRUE(new_holder) << error;
  old_holder->release_and_remove();
  EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::HELD);
}

TEST(LivenessLock, TheKernelReleasesTheLockOfAKilledProcess) {
  test_support::TempDir dir;
  const std::string path = (dir.path / "build.lock").string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);  // the kill below must never get -1
  if (pid == 0) {
    close(ready[0]);
    std::string child_error;
    std::optional<LivenessLock> held = LivenessLock::hold(path, &child_error);
    const char go = held ? 'y' : 'n';
    if (write(ready[1], &go, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  close(ready[0]);
  ASSERT_EQ(go, 'y');
  std::string error;
  EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::HELD);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(LivenessLock::probe(path, nullptr, &error), Probe::FREE);
}

}  // namespace
}  // namespace tolvo::core
