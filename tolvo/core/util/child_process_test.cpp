#include "tolvo/core/util/child_process.h"

#include "tolvo/core/util/child_test_support.h"
#include "tolvo/core/util/temp_dir_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

class ChildProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::become_subreaper(); }

  void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a child or grandchild is left"; }

  static std::unique_ptr<ChildProcess> start_sh(const std::string& script, ChildOptions options = {}) {
    ChildStart s = ChildProcess::start("/bin/sh", {"-c", script}, options);
    EXPECT_TRUE(s.child) << s.error;
    return std::move(s.child);
  }

  static bool out_has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
  }
};

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

TEST_F(ChildProcessTest, FindExecutableSearchesOnlyAbsoluteEntries) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  fs::create_directories(dir.path / "plain");
  fs::create_directories(dir.path / "bin" / "folder");
  write_file(dir.path / "bin" / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(dir.path / "plain" / "tool", "data\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir.path / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  const std::string bin = (dir.path / "bin").string();
  const std::string plain = (dir.path / "plain").string();

  // The current folder holds an executable "tool": neither an empty nor a relative entry, nor
  // a relative name, may reach it.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  struct Case {
    std::string name;
    std::string search_path;
    std::optional<std::string> expected;
  } cases[] = {
      {"tool", bin, bin + "/tool"},
      {"tool", ":.:bin:" + plain + ":" + bin + "/", bin + "/tool"},  // not executable: skipped
      {"tool", "", std::nullopt},
      {"tool", ":", std::nullopt},
      {"tool", ".", std::nullopt},
      {"tool", "./", std::nullopt},
      {"folder", bin, std::nullopt},  // a folder is no program
      {"./tool", bin, std::nullopt},
      {"bin/tool", "/", std::nullopt},
      {bin + "/tool", "", bin + "/tool"},
      {plain + "/tool", "", std::nullopt},
      {"", bin, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_executable(c.name, c.search_path), c.expected) << c.name << " on " << c.search_path;
  }
  fs::current_path(cwd);
}

TEST_F(ChildProcessTest, RoundTripAndExitStatus) {
  ChildStart s = ChildProcess::start("/bin/cat", {});
  ASSERT_TRUE(s.child) << s.error;
  ASSERT_TRUE(s.child->write_input("hello\nwörld\n").ok());
  ChildIoResult r = s.child->read_until([](const std::string& out, const std::string&) {
    return out.find("wörld\n") != std::string::npos;
  });
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(s.child->out(), "hello\nwörld\n");
  ChildExit e = s.child->stop(5s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(s.child->stop(0ms).text(), "exit status 0");  // later calls repeat the result

  auto child = start_sh("exit 7");
  r = child->read_until([](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(r.status, ChildIoStatus::CLOSED);
  EXPECT_EQ(child->stop(5s).text(), "exit status 7");
}

TEST_F(ChildProcessTest, StartFailuresAreReportedByValue) {
  TempDir dir;
  write_file(dir.path / "data", "x", fs::perms::owner_read);
  struct Case {
    std::string executable;
    std::string error_start;
  } cases[] = {
      {"cat", "not an absolute path"},
      {"", "not an absolute path"},
      {(dir.path / "data").string(), "cannot execute"},
      {(dir.path / "missing").string(), "cannot execute"},
  };
  for (const Case& c : cases) {
    ChildStart s = ChildProcess::start(c.executable, {});
    EXPECT_FALSE(s.child);
    EXPECT_EQ(s.error.rfind(c.error_start, 0), 0u) << s.error;
  }
}

TEST_F(ChildProcessTest, FullErrorPipeDoesNotBlockTheReader) {
  // 1 MiB on standard error before the line the reader waits for on standard output.
  auto child = start_sh("head -c 1048576 /dev/zero >&2; echo done");
  ChildIoResult r = child->read_until([](const std::string& out, const std::string&) {
    return out.find("done\n") != std::string::npos;
  });
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(child->err().size(), 1048576u);
  EXPECT_TRUE(child->stop(5s).exited);
}

TEST_F(ChildProcessTest, LargeInputWhileTheChildAnswers) {
  // cat answers while it reads: a write of 4 MiB must not wait for a reader that waits for us.
  ChildStart s = ChildProcess::start("/bin/cat", {});
  ASSERT_TRUE(s.child) << s.error;
  std::string big(4 << 20, 'x');
  ASSERT_TRUE(s.child->write_input(big).ok());
  s.child->close_input();
  ChildIoResult r = s.child->read_until([](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(r.status, ChildIoStatus::CLOSED);
  EXPECT_EQ(s.child->out().size(), big.size());
  EXPECT_TRUE(s.child->stop(5s).exited);
}

TEST_F(ChildProcessTest, IdleDeadlineEndsTheWaitAndStopKills) {
  ChildOptions options;
  options.idle_timeout = 1000ms;
  auto child = start_sh("echo started; exec sleep 30", options);
  auto begin = std::chrono::steady_clock::now();
  ChildIoResult r = child->read_until([](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(r.status, ChildIoStatus::TIMEOUT);
  EXPECT_EQ(child->out(), "started\n");
  ChildExit e = child->stop(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_TRUE(e.signaled);
  EXPECT_EQ(e.signal, SIGKILL);
}

TEST_F(ChildProcessTest, OutputKeepsTheIdleDeadlineAlive) {
  ChildOptions options;
  options.idle_timeout = 1500ms;
  // 2.5 s in all, never more than 0.5 s without output.
  auto child = start_sh("for i in 1 2 3 4 5; do sleep 0.5; echo $i; done; echo end", options);
  ChildIoResult r = child->read_until([](const std::string& out, const std::string&) {
    return out.find("end\n") != std::string::npos;
  });
  EXPECT_TRUE(r.ok()) << r.text();
  EXPECT_TRUE(child->stop(5s).exited);
}

TEST_F(ChildProcessTest, CallDeadlineStopsAChildThatPrintsForEver) {
  // Output every few milliseconds keeps the idle deadline alive; only the call's deadline ends
  // the wait. The cap keeps memory bounded while the rest is read and counted.
  ChildOptions options;
  options.idle_timeout = 30s;
  options.keep_limit = 1000;
  auto child = start_sh("while :; do echo 0123456789; echo abcdefghij >&2; done", options);
  auto begin = std::chrono::steady_clock::now();
  ChildIoResult r = child->read_until([](const std::string&, const std::string&) { return false; },
                                      begin + 700ms);
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.status, ChildIoStatus::DEADLINE) << r.text();
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(child->out().size(), 1000u);
  EXPECT_EQ(child->err().size(), 1000u);
  EXPECT_EQ(child->out().substr(0, 11), "0123456789\n");
  EXPECT_GT(child->out_dropped(), 0u);
  EXPECT_GT(child->err_dropped(), 0u);
  EXPECT_TRUE(child->stop(0ms).signaled);
}

TEST_F(ChildProcessTest, CapMakesRoomAsTheCallerConsumesAndDeadlineInThePastReturnsAtOnce) {
  ChildOptions options;
  options.keep_limit = 8;
  ChildStart s = ChildProcess::start("/bin/cat", {}, options);
  ASSERT_TRUE(s.child) << s.error;
  ChildProcess& cat = *s.child;
  auto has = [](size_t n) {
    return [n](const std::string& out, const std::string&) { return out.size() >= n; };
  };
  ASSERT_TRUE(cat.write_input("0123456789AB").ok());
  // 12 bytes sent, 8 kept: wait until the 4 others have been counted.
  ASSERT_TRUE(cat.read_until([&](const std::string& out, const std::string&) {
    return out.size() == 8 && cat.out_dropped() == 4;
  }).ok());
  EXPECT_EQ(cat.out(), "01234567");
  cat.out().clear();
  cat.out_dropped() = 0;
  ASSERT_TRUE(cat.write_input("xyz").ok());
  ASSERT_TRUE(cat.read_until(has(3)).ok());
  EXPECT_EQ(cat.out(), "xyz");
  EXPECT_EQ(cat.out_dropped(), 0u);

  // A condition that already holds wins over a past deadline; an unmet one fails at once.
  auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_TRUE(cat.read_until(has(3), past).ok());
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(cat.read_until(has(100), past).status, ChildIoStatus::DEADLINE);
  EXPECT_EQ(cat.write_input("more", past).status, ChildIoStatus::DEADLINE);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_TRUE(cat.stop(5s).exited);
}

TEST_F(ChildProcessTest, GrandchildHoldingThePipesIsKilledWithTheGroup) {
  ChildOptions options;
  options.idle_timeout = 1000ms;
  // The child leaves at once; the grandchild keeps both output pipes open.
  auto child = start_sh("sleep 30 & echo $!; exit 0", options);
  // The line first: on a loaded machine the shell may not have written it within one idle limit.
  ChildIoResult r = child->read_until([](const std::string& out, const std::string&) {
    return out.find('\n') != std::string::npos;
  });
  ASSERT_TRUE(r.ok()) << r.text();
  r = child->read_until([](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(r.status, ChildIoStatus::TIMEOUT);
  pid_t grandchild = static_cast<pid_t>(std::stol(child->out()));
  EXPECT_EQ(getpgid(grandchild), child->pid());  // same group as the child
  ChildExit e = child->stop(1s);
  EXPECT_EQ(e.text(), "exit status 0");
  // TearDown reaps the killed grandchild and checks that nothing else is left.
}

TEST_F(ChildProcessTest, DestructorStopsAndReaps) {
  pid_t pid;
  {
    auto child = start_sh("exec sleep 30");
    pid = child->pid();
    EXPECT_FALSE(child->has_exited());
  }
  EXPECT_EQ(kill(pid, 0), -1);  // gone, and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildProcessTest, BrokenPipeIsReportedAndSigpipeDoesNotKill) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // the default action would end this process

  auto child = start_sh("exit 0");
  child->read_until([](const std::string&, const std::string&) { return false; });
  while (!child->has_exited()) std::this_thread::sleep_for(1ms);
  ChildIoResult r = child->write_input(std::string(1 << 20, 'x'));
  EXPECT_EQ(r.status, ChildIoStatus::BROKEN_PIPE);
  EXPECT_EQ(child->write_input("again").status, ChildIoStatus::BROKEN_PIPE);
  EXPECT_TRUE(child->stop(1s).exited);

  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // no SIGPIPE left waiting either
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ChildProcessTest, ChildStartsCleanOwnGroupNoStrayDescriptors) {
  // Parent state the child must not inherit: an ignored and a blocked signal, a descriptor
  // without close-on-exec.
  struct sigaction ign {};
  struct sigaction old_int {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(dup2(stray, 100), 0);
  close(stray);

  ChildStart s = ChildProcess::start("/bin/grep", {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"});
  ASSERT_TRUE(s.child) << s.error;
  EXPECT_EQ(getpgid(s.child->pid()), s.child->pid());
  s.child->read_until([](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(s.child->out(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  s.child->stop(5s);

  ChildStart ls = ChildProcess::start("/bin/ls", {"/proc/self/fd"});
  ASSERT_TRUE(ls.child) << ls.error;
  ls.child->read_until([](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(ls.child->out().find("100\n"), std::string::npos) << ls.child->out();
  ls.child->stop(5s);

  close(100);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
}

TEST_F(ChildProcessTest, OwnEnvironmentFolderAndSocketStreams) {
  // The given environment replaces the inherited one, the child starts in the given folder, and
  // with socket streams its standard input and output are sockets that still carry the data
  // both ways and end like pipes.
  TempDir dir;
  setenv("TOLVO_CHILD_SECRET", "x", 1);
  ChildOptions options;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=1"};
  options.working_dir = dir.path.string();
  options.socket_streams = true;
  auto child = start_sh("env | sort; pwd; for f in 0 1 2; do t=$(readlink /proc/$$/fd/$f); echo ${t%%:*}; done; "
                        "read line; echo got $line",
                        options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_input("ping\n").ok());
  child->close_input();
  child->read_until([](const std::string&, const std::string&) { return false; });
  const std::string expected = "ONLY=1\nPATH=/usr/bin:/bin\nPWD=" + dir.path.string() + "\n" + dir.path.string() +
                               "\nsocket\nsocket\npipe\ngot ping\n";
  EXPECT_EQ(child->out(), expected);
  EXPECT_TRUE(child->stop(5s).exited);
  unsetenv("TOLVO_CHILD_SECRET");

  // A folder that cannot be entered fails the start by value.
  options.working_dir = (dir.path / "missing").string();
  ChildStart missing = ChildProcess::start("/bin/true", {}, options);
  EXPECT_FALSE(missing.child);
  EXPECT_FALSE(missing.error.empty());
}

TEST_F(ChildProcessTest, ChildIsToldToEndWhenItsParentEnds) {
  // A helper process starts the child and ends without stopping it; the child gets SIGTERM.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t helper = fork();
  if (helper == 0) {
    close(fds[0]);
    ChildStart s = ChildProcess::start("/bin/sleep", {"30"});
    pid_t pid = s.child ? s.child->pid() : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    _exit(0);  // no destructor: the child is left to the parent-death signal
  }
  close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  // This process is a subreaper, so the orphan comes to us.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace tolvo::core
