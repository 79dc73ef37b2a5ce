#pragma once
// Programs that process tests start as children.
#include <fcntl.h>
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
// end it. With an `output` file, its standard output and error go there (a long run never blocks
// on a full pipe) and its standard input is /dev/null.
class Program {
 public:
  explicit Program(std::vector<std::string> args, const std::string& output = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    _pid = fork();
    if (_pid == 0) {
      // Only async-signal-safe calls between fork and exec: the test runs gRPC threads.
      // The program must not outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      if (!output.empty()) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
      }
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
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Whether it was started.
  bool running() const { return _pid > 0; }
  // Whether it was started and has not ended.
  bool alive() { return _pid > 0 && !_reaped && !reap(WNOHANG); }
  void signal(int sig) {
    if (_pid > 0 && !_reaped) kill(_pid, sig);
  }
  // The exit code, or -1 when it did not end within `timeout` (or ended by a signal).
  int wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!_reaped && !reap(WNOHANG)) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return _status;
  }

 private:
  bool reap(int flags) {
    int status = 0;
    if (waitpid(_pid, &status, flags) != _pid) return false;
    _reaped = true;
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  pid_t _pid = -1;
  bool _reaped = false;
  int _status = -1;
};

#ifdef TOLVO_DEMO_ENGINE
// The demo engine's command line with these arguments.
inline std::vector<std::string> demo_engine_command(std::vector<std::string> args) {
  args.insert(args.begin(), TOLVO_DEMO_ENGINE);
  return args;
}
#endif

}  // namespace tolvo::process_test
