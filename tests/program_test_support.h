#pragma once
// Programs that process tests start as children.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::process_test {

// A started program (the first argument is its path); killed and reaped if the test did not
// end it.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    _pid = fork();
    if (_pid == 0) {
      // The program must not outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (_pid > 0 && !_reaped) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  bool running() const { return _pid > 0; }
  void signal(int sig) { kill(_pid, sig); }
  // The exit code, or -1 when it did not end within `timeout` (or ended by a signal).
  int wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        _reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
};

#ifdef TOLVO_DEMO_ENGINE
// The demo engine's command line with these arguments.
inline std::vector<std::string> demo_engine_command(std::vector<std::string> args) {
  args.insert(args.begin(), TOLVO_DEMO_ENGINE);
  return args;
}
#endif

}  // namespace tolvo::process_test
