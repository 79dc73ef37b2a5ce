#pragma once
// Programs that process tests start as children.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::process_test {

struct ProgramOptions {
  // When set, standard output and error go to this file (a long run never blocks on a full
  // pipe) and standard input is /dev/null, or the console pipe.
  std::string output;
  // The folder it starts in; the test's own when empty.
  std::string cwd;
  // Standard input is a pipe the test writes to (a service host's console).
  bool console = false;
};

// A started program (the first argument is its path); killed and reaped if the test did not
// end it.
class Program {
 public:
  explicit Program(std::vector<std::string> args, const std::string& output = "")
      : Program(std::move(args), ProgramOptions{output, "", false}) {}
  Program(std::vector<std::string> args, const ProgramOptions& options) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int console[2] = {-1, -1};
    if (options.console && pipe2(console, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    _pid = fork();
    if (_pid == 0) {
      // Only async-signal-safe calls between fork and exec: the test runs gRPC threads.
      // The program must not outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      // A group of its own: in the group of the test run, a program the test has stopped makes
      // the kernel send SIGHUP to it when that group is orphaned (the shell that started the run
      // ends first), which ends the program.
      setpgid(0, 0);
      if (!options.output.empty()) {
        const int out = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = options.console ? console[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
      } else if (options.console) {
        dup2(console[0], 0);
      }
      if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Also here, so that no signal of the test comes before the child's own call.
    if (_pid > 0) setpgid(_pid, _pid);
    if (options.console) {
      close(console[0]);
      _console = console[1];
    }
  }
  ~Program() {
    close_input();
    if (_pid > 0 && !_reaped) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Whether it was started.
  bool running() const { return _pid > 0; }
  pid_t pid() const { return _pid; }
  // Whether it was started and has not ended.
  bool alive() { return _pid > 0 && !_reaped && !reap(WNOHANG); }
  void signal(int sig) {
    if (_pid > 0 && !_reaped) kill(_pid, sig);
  }
  // Console input (ProgramOptions::console); false when it could not all be written.
  bool write_raw(const std::string& text) {
    return _console >= 0 && ::write(_console, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  bool write_line(const std::string& line) { return write_raw(line + "\n"); }
  void close_input() {
    if (_console >= 0) close(_console);
    _console = -1;
  }
  // SIGKILL (a stopped program too) and reap.
  void kill_now() {
    if (_pid <= 0 || _reaped) return;
    kill(_pid, SIGKILL);
    reap(0);
  }
  // The end of its input and SIGTERM; SIGKILL after the grace. The exit code, or -1.
  int stop(std::chrono::milliseconds grace) {
    if (_pid <= 0) return -1;
    close_input();
    signal(SIGTERM);
    const int status = wait(grace);
    if (!_reaped) kill_now();
    return status;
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
  int _console = -1;
};

// Every live process below `root`, from the parent links in /proc.
inline std::set<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = pid_t(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, pid);
  }
  std::set<pid_t> found;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it)
      if (found.insert(it->second).second) todo.push_back(it->second);
  }
  return found;
}

// A process that exists and has not ended (a zombie has ended).
inline bool process_alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

#ifdef TOLVO_DEMO_ENGINE
// The demo engine's command line with these arguments.
inline std::vector<std::string> demo_engine_command(std::vector<std::string> args) {
  args.insert(args.begin(), TOLVO_DEMO_ENGINE);
  return args;
}
#endif

}  // namespace tolvo::process_test
