// The programs that process tests start: one the test has stopped lives on when the test run's
// own process group loses its last link to the session, as when the shell that started ctest
// ends while the run goes on (the kernel then sends SIGHUP and SIGCONT to that group if it holds
// a stopped process).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/program_test_support.h"

namespace tolvo::process_test {
namespace {

using namespace std::chrono_literals;

void on_hangup(int) {}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The run (ctest, say), in the group of the shell that started it, which is the group's only
// link to the session. It starts a program, stops it, lets the shell end and answers on `report`
// whether the program is still there.
[[noreturn]] void run(int shell_go, int report) {
  // A handler, not SIG_IGN: the program started below keeps the default action.
  struct sigaction hangup {};
  hangup.sa_handler = on_hangup;
  sigaction(SIGHUP, &hangup, nullptr);
  const pid_t shell = getppid();
  char answer = 'x';
  try {
    Program program({"/bin/sleep", "60"});
    // Stopped once it runs the program: before, it would still have the handler above.
    const auto exec_bound = std::chrono::steady_clock::now() + 10s;
    while (program.running() && comm_of(program.pid()) != "sleep" && std::chrono::steady_clock::now() < exec_bound)
      std::this_thread::sleep_for(5ms);
    program.signal(SIGSTOP);
    siginfo_t info{};
    if (program.running() && waitid(P_PID, id_t(program.pid()), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
        info.si_code == CLD_STOPPED) {
      (void)!write(shell_go, "g", 1);
      while (getppid() == shell) std::this_thread::sleep_for(5ms);
      // A hangup that ends it comes with the shell's end; a second is plenty to see it.
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (program.alive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      answer = program.alive() ? 'y' : 'n';
    }
  } catch (...) {
  }
  (void)!write(report, &answer, 1);
  _exit(0);
}

// The forked processes below run C++ before they exec or end: the test starts no threads first.
TEST(Program, AStoppedProgramOutlivesTheShellThatStartedTheRun) {
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    close(report[0]);
    setpgid(0, 0);  // the job of the run
    if (fork() == 0) run(go[1], report[1]);
    close(go[1]);
    char c = 0;
    (void)!read(go[0], &c, 1);  // the program is stopped
    _exit(0);
  }
  close(report[1]);
  close(go[0]);
  close(go[1]);
  int status = 0;
  EXPECT_EQ(waitpid(shell, &status, 0), shell);

  pollfd answer_ready{report[0], POLLIN, 0};
  char answer = 0;
  ASSERT_EQ(poll(&answer_ready, 1, 20000), 1);
  ASSERT_EQ(read(report[0], &answer, 1), 1);
  close(report[0]);
  EXPECT_EQ(answer, 'y') << (answer == 'n' ? "the stopped program ended with the shell" : "the run could not start it");
}

}  // namespace
}  // namespace tolvo::process_test
