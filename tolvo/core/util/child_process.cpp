#include "tolvo/core/util/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace tolvo::core {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + strerror(err);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Keeps our descriptors clear of 0, 1 and 2, so that the child's dup2 calls cannot clash with
// them when the process runs with a standard stream closed.
bool move_above_stderr(int& fd) {
  if (fd > 2) return true;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(fd);
  fd = moved;
  return true;
}

// fds[0] is the reading end and fds[1] the writing end, as pipe2 gives them.
bool make_pipe(int fds[2], bool socket = false) {
  if (socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 : pipe2(fds, O_CLOEXEC) != 0) return false;
  if (!move_above_stderr(fds[0]) || !move_above_stderr(fds[1])) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE on this thread around a write and swallows the one the write raised, so a
// child that has gone cannot kill the process, whatever the process's own disposition is.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&_set);
    sigaddset(&_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    _was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &_set, &_old);
  }
  ~SigpipeBlock() {
    if (_raised && !_was_pending) {
      struct timespec zero {};
      while (sigtimedwait(&_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  void raised() { _raised = true; }

 private:
  sigset_t _set;
  sigset_t _old;
  bool _was_pending = false;
  bool _raised = false;
};

// Rounded up, so that a wait never ends before its deadline.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 1000 * 1000 * 1000) return 1000 * 1000 * 1000;
  return static_cast<int>(left.count());
}

// Where the bytes of one output pipe go: a buffer kept up to a cap, the rest counted.
struct OutputSink {
  std::string* kept = nullptr;  // null: everything is discarded
  size_t limit = SIZE_MAX;
  size_t* dropped = nullptr;

  void take(const char* data, size_t n) const {
    if (!kept) return;
    size_t room = kept->size() < limit ? limit - kept->size() : 0;
    size_t keep = n < room ? n : room;
    kept->append(data, keep);
    if (dropped) *dropped += n - keep;
  }
};

// Reads what one ready pipe holds; closes it at end of file. Returns false on a read error.
bool read_ready(int& fd, const OutputSink& sink, bool& progressed) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.take(buffer, static_cast<size_t>(n));
      progressed = true;
      if (static_cast<size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n == 0) {
      close_fd(fd);
      progressed = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// A child that neither runs its program nor ends within this long is taken to be stuck.
constexpr std::chrono::seconds kExecLimit{60};

struct ExecWait {
  int failed_errno = 0;     // the exec's errno, when it failed
  bool stuck = false;       // neither exec nor end within kExecLimit
  std::string stuck_state;  // what the stuck child was doing
};

// Whether the child has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info {};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == pid;  // no such child: nothing left to wait for
}

// Whether the process whose /proc folder is `proc` runs this program's own executable.
bool runs_this_program(const std::string& proc, const struct stat& own) {
  struct stat st {};
  if (stat((proc + "/exe").c_str(), &st) != 0) return true;  // cannot tell
  return st.st_dev == own.st_dev && st.st_ino == own.st_ino;
}

std::string process_state(const std::string& proc) {
  std::ifstream stat_file(proc + "/stat");
  std::string stat_line;
  std::getline(stat_file, stat_line);
  const size_t name_end = stat_line.rfind(')');
  const std::string state = name_end != std::string::npos && name_end + 2 < stat_line.size()
                                ? stat_line.substr(name_end + 2, 1)
                                : std::string("?");
  std::ifstream wchan_file(proc + "/wchan");
  std::string wchan;
  std::getline(wchan_file, wchan);
  return "state " + state + (wchan.empty() || wchan == "0" ? std::string() : ", waiting in " + wchan);
}

// Waits for the child to run its program, or to fail to. The status pipe's write end closes at
// the child's exec, but a child that another thread forks meanwhile holds a copy of it until it
// execs in turn, or for good when it never does: so the wait also ends once the child runs
// another program than this one, or has ended (having written its errno first, if it failed).
ExecWait wait_for_exec(pid_t pid, int status_fd) {
  struct stat own {};
  const bool knows_own = stat("/proc/self/exe", &own) == 0;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = Clock::now() + kExecLimit;
  ExecWait result;
  for (bool last_look = false;; ) {
    struct pollfd p = {status_fd, POLLIN, 0};
    const int ready = poll(&p, 1, last_look ? 0 : 20);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) {
      int e = 0;
      ssize_t n;
      do {
        n = read(status_fd, &e, sizeof e);
      } while (n < 0 && errno == EINTR);
      if (n > 0) result.failed_errno = e != 0 ? e : EIO;
      return result;  // n == 0: every copy closed, the child's own at its exec
    }
    if (last_look) return result;
    if (knows_own && !runs_this_program(proc, own)) return result;
    // An ended child wrote its errno (if any) before it ended: one more look at the pipe.
    if (has_ended(pid)) {
      last_look = true;
      continue;
    }
    if (Clock::now() >= deadline) {
      result.stuck = true;
      result.stuck_state = process_state(proc);
      return result;
    }
  }
}

}  // namespace

std::optional<std::string> find_executable(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (path.front() == '/' && is_executable_file(path)) return path;
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry means the current folder: never searched.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_executable(std::string_view name) {
  const char* path = getenv("PATH");
  if (!path) return name.find('/') != std::string_view::npos ? find_executable(name, "") : std::nullopt;
  return find_executable(name, path);
}

std::string ChildExit::text() const {
  if (exited) return "exit status " + std::to_string(code);
  if (signaled) return "killed by signal " + std::to_string(signal);
  return "not ended";
}

std::string ChildIoResult::text() const {
  switch (status) {
    case ChildIoStatus::OK:
      return "ok";
    case ChildIoStatus::CLOSED:
      return "the child closed its output";
    case ChildIoStatus::BROKEN_PIPE:
      return "the child closed its input";
    case ChildIoStatus::TIMEOUT:
      return "no output from the child within the time limit";
    case ChildIoStatus::DEADLINE:
      return "the child did not finish within its deadline";
    case ChildIoStatus::FAILED:
      return error;
  }
  return error;
}

ChildStart ChildProcess::start(const std::string& executable, const std::vector<std::string>& args,
                               ChildOptions options) {
  ChildStart result;
  if (executable.empty() || executable.front() != '/') {
    result.error = "not an absolute path: " + executable;
    return result;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (!make_pipe(in, options.socket_streams) || !make_pipe(out, options.socket_streams) || !make_pipe(err) ||
      !make_pipe(status)) {
    result.error = errno_text("cannot create pipes", errno);
    close_all();
    return result;
  }

  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> own_env;
  if (options.environment) {
    for (const std::string& entry : *options.environment) own_env.push_back(const_cast<char*>(entry.c_str()));
    own_env.push_back(nullptr);
  }
  char** env = options.environment ? own_env.data() : environ;
  const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  const pid_t parent = getpid();
  sigset_t all, none, old;
  sigfillset(&all);
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);

  // Blocked across fork so that none of our handlers runs in the child before it resets them.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the parent ended before the line above
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        (working_dir != nullptr && chdir(working_dir) != 0)) {
      int e = errno;
      (void)!write(status[1], &e, sizeof e);
      _exit(127);
    }
#ifdef SYS_close_range
    // Descriptors that another thread opened without close-on-exec stay out of the child.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(executable.c_str(), argv.data(), env);
    int e = errno;
    (void)!write(status[1], &e, sizeof e);
    _exit(127);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    result.error = errno_text("cannot start a child process", fork_errno);
    close_all();
    return result;
  }
  setpgid(pid, pid);  // also here, so that a group kill never precedes the child's own call
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status[1]);

  const ExecWait exec = wait_for_exec(pid, status[0]);
  close_fd(status[0]);
  if (exec.failed_errno != 0 || exec.stuck) {
    if (exec.stuck) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    result.error = exec.stuck ? "the child did not start its program within " +
                                    std::to_string(kExecLimit.count()) + " s (" + exec.stuck_state + ")"
                              : errno_text(("cannot execute " + executable).c_str(), exec.failed_errno);
    close_all();
    return result;
  }
  set_nonblocking(in[1]);
  set_nonblocking(out[0]);
  set_nonblocking(err[0]);
  result.child.reset(new ChildProcess(pid, in[1], out[0], err[0], options));
  return result;
}

ChildProcess::ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd, ChildOptions options)
    : _pid(pid), _in_fd(in_fd), _out_fd(out_fd), _err_fd(err_fd), _options(options) {}

ChildProcess::~ChildProcess() { stop(std::chrono::milliseconds(0)); }

ChildIoResult ChildProcess::pump(bool want_write, std::string_view& pending,
                                 const ReadCondition* done, Deadline call_deadline) {
  auto deadline = Clock::now() + _options.idle_timeout;
  const OutputSink out_sink{&_out, _options.keep_limit, &_out_dropped};
  const OutputSink err_sink{&_err, _options.keep_limit, &_err_dropped};
  for (;;) {
    if (done && (*done)(_out, _err)) return {};
    if (want_write && pending.empty()) return {};
    if (want_write && _in_fd < 0) return {ChildIoStatus::BROKEN_PIPE, ""};
    if (!want_write && _out_fd < 0 && _err_fd < 0) return {ChildIoStatus::CLOSED, ""};

    struct pollfd fds[3];
    nfds_t count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (want_write) {
      in_index = static_cast<int>(count);
      fds[count++] = {_in_fd, POLLOUT, 0};
    }
    if (_out_fd >= 0) {
      out_index = static_cast<int>(count);
      fds[count++] = {_out_fd, POLLIN, 0};
    }
    if (_err_fd >= 0) {
      err_index = static_cast<int>(count);
      fds[count++] = {_err_fd, POLLIN, 0};
    }
    bool call_first = call_deadline && *call_deadline < deadline;
    int wait_ms = remaining_ms(call_first ? *call_deadline : deadline);
    if (call_first && wait_ms == 0) return {ChildIoStatus::DEADLINE, ""};
    int ready = poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {ChildIoStatus::FAILED, errno_text("poll", errno)};
    }
    if (ready == 0) {
      if (call_first) return {ChildIoStatus::DEADLINE, ""};
      return {ChildIoStatus::TIMEOUT, ""};
    }

    bool progressed = false;
    if (out_index >= 0 && fds[out_index].revents) {
      if (!read_ready(_out_fd, out_sink, progressed)) return {ChildIoStatus::FAILED, errno_text("read", errno)};
    }
    if (err_index >= 0 && fds[err_index].revents) {
      if (!read_ready(_err_fd, err_sink, progressed)) return {ChildIoStatus::FAILED, errno_text("read", errno)};
    }
    if (in_index >= 0 && fds[in_index].revents) {
      SigpipeBlock block;
      ssize_t n = write(_in_fd, pending.data(), pending.size());
      if (n > 0) {
        pending.remove_prefix(static_cast<size_t>(n));
        progressed = true;
      } else if (n < 0 && errno == EPIPE) {
        block.raised();
        close_input();
        return {ChildIoStatus::BROKEN_PIPE, ""};
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return {ChildIoStatus::FAILED, errno_text("write", errno)};
      }
    }
    if (progressed) deadline = Clock::now() + _options.idle_timeout;
  }
}

ChildIoResult ChildProcess::write_input(std::string_view data, Deadline deadline) {
  if (_in_fd < 0) return {ChildIoStatus::BROKEN_PIPE, ""};
  return pump(true, data, nullptr, deadline);
}

ChildIoResult ChildProcess::read_until(const ReadCondition& done, Deadline deadline) {
  std::string_view nothing;
  return pump(false, nothing, &done, deadline);
}

void ChildProcess::close_input() { close_fd(_in_fd); }

bool ChildProcess::has_exited() { return _result || has_ended(_pid); }

ChildExit ChildProcess::stop(std::chrono::milliseconds grace) {
  if (_result) return *_result;
  close_input();
  auto deadline = Clock::now() + grace;
  while (!has_exited()) {
    int left = remaining_ms(deadline);
    if (left <= 0) break;
    int slice = left < 10 ? left : 10;
    struct pollfd fds[2];
    nfds_t count = 0;
    if (_out_fd >= 0) fds[count++] = {_out_fd, POLLIN, 0};
    if (_err_fd >= 0) fds[count++] = {_err_fd, POLLIN, 0};
    if (count == 0) {
      usleep(static_cast<useconds_t>(slice) * 1000);
      continue;
    }
    if (poll(fds, count, slice) > 0) {
      // Output after the stop request is not wanted, but it must not fill the pipes.
      bool progressed = false;
      for (nfds_t i = 0; i < count; ++i) {
        if (!fds[i].revents) continue;
        int& fd = fds[i].fd == _out_fd ? _out_fd : _err_fd;
        if (!read_ready(fd, OutputSink{}, progressed)) close_fd(fd);
      }
    }
  }
  // The whole group goes, the child too when it outlived the grace period; the leader is not
  // reaped yet, so its id cannot have been reused for another group.
  kill(-_pid, SIGKILL);
  kill(_pid, SIGKILL);
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(_pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  close_fd(_out_fd);
  close_fd(_err_fd);
  ChildExit result;
  if (rc == _pid) {
    if (WIFEXITED(status)) {
      result.exited = true;
      result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signaled = true;
      result.signal = WTERMSIG(status);
    }
  }
  _result = result;
  return result;
}

}  // namespace tolvo::core
