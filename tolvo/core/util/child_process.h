#pragma once
// Child processes for outside programs (ExifTool, the Python schema runner).
//
// - No shell: the program is started by absolute path with an argument vector. find_executable
//   searches PATH itself and skips empty and relative entries (both mean the current folder),
//   so a program is never picked up from the current folder.
// - The pipes close on exec; the child's standard output and standard error are read together
//   with poll(), so a child that fills one pipe never dead-locks a reader waiting on the other.
// - Every wait has an idle deadline: no byte read or written for `idle_timeout` ends the wait.
//   A wait may also be given a deadline for the whole call, which output does not push back, so
//   a child that prints for ever is still stopped on time.
// - What is kept of each output stream can be capped (`keep_limit`): bytes beyond the cap are
//   still read, so the child never blocks on a full pipe, but only counted.
// - The child runs in its own process group, with default signal dispositions and an empty
//   signal mask, and gets SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG
//   follows the forking thread, not the process: start and stop a child on one thread that
//   outlives it). stop() and the destructor kill the whole process group and reap the child on
//   every path, so no zombie and no grandchild holding the pipes is left behind. (Nothing else
//   in the process may reap children it did not start, e.g. with waitpid(-1): the group kill
//   relies on the child being reaped here.)
// - Writing to a child that has gone reports a broken pipe by value; SIGPIPE never reaches the
//   process.
//
// Nothing here logs; failures come back as values and the callers log them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::core {

// Absolute path of `name` on the search path `search_path` (entries separated by ":"), or
// nullopt. Empty and relative entries are skipped. A name holding "/" is not searched: it is
// returned when it is absolute and names an executable regular file.
std::optional<std::string> find_executable(std::string_view name, std::string_view search_path);

// find_executable with the process's PATH (an unset PATH finds nothing).
std::optional<std::string> find_executable(std::string_view name);

// How a child ended.
struct ChildExit {
  bool exited = false;    // ended by exit(); `code` holds its status
  int code = 0;
  bool signaled = false;  // ended by a signal; `signal` holds it
  int signal = 0;

  std::string text() const;  // "exit status 3", "killed by signal 9"
};

enum class ChildIoStatus {
  OK,           // the write completed / the read condition was met
  CLOSED,       // both output pipes reached end of file before the condition was met
  BROKEN_PIPE,  // the child's standard input is closed (the child ended or closed it)
  TIMEOUT,      // nothing was read or written for the idle timeout
  DEADLINE,     // the deadline of the whole call passed
  FAILED,       // a system call failed; see `error`
};

struct ChildIoResult {
  ChildIoStatus status = ChildIoStatus::OK;
  std::string error;  // system error text for FAILED

  bool ok() const { return status == ChildIoStatus::OK; }
  std::string text() const;
};

struct ChildOptions {
  // A wait ends when nothing has been read or written for this long.
  std::chrono::milliseconds idle_timeout{60000};
  // At most this many bytes are kept in each of out() and err(); the rest is dropped and
  // counted in out_dropped() / err_dropped().
  size_t keep_limit = SIZE_MAX;
  // The child's whole environment ("NAME=value" entries) in place of the inherited one.
  std::optional<std::vector<std::string>> environment;
  // The folder the child starts in; the current one when empty.
  std::string working_dir;
  // Standard input and output are UNIX socket pairs rather than pipes: a pipe can be opened
  // again through /proc/<pid>/fd by any process of the same user, a socket cannot, so no other
  // process can write into or read from these streams.
  bool socket_streams = false;
};

class ChildProcess;

struct ChildStart {
  std::unique_ptr<ChildProcess> child;  // null on failure
  std::string error;                    // why the start failed
};

class ChildProcess {
 public:
  // Starts `executable` (an absolute path) with argv[0] = executable and then `args`, its
  // standard input, output and error connected to pipes (see `socket_streams`), the
  // environment inherited unless `environment` is given.
  static ChildStart start(const std::string& executable, const std::vector<std::string>& args,
                          ChildOptions options = {});

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process group at once and reaps the child when stop() has not run.
  ~ChildProcess();

  pid_t pid() const { return _pid; }
  const ChildOptions& options() const { return _options; }
  void set_idle_timeout(std::chrono::milliseconds timeout) { _options.idle_timeout = timeout; }

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Writes all of `data` to the child's standard input. Output that arrives meanwhile is
  // collected into the buffers, so a child that answers while reading never blocks us.
  // With a `deadline` the call also ends (DEADLINE) when that time has come.
  ChildIoResult write_input(std::string_view data, Deadline deadline = std::nullopt);

  // Reads both output pipes into the buffers until `done(out, err)` holds (checked after
  // every read, and once before the first), both pipes end, the idle timeout passes, or the
  // `deadline` of the whole call (when given) comes.
  using ReadCondition = std::function<bool(const std::string& out, const std::string& err)>;
  ChildIoResult read_until(const ReadCondition& done, Deadline deadline = std::nullopt);

  // Collected output; the caller removes what it has consumed (which makes room under the cap).
  std::string& out() { return _out; }
  std::string& err() { return _err; }
  // Bytes read but not kept because of `keep_limit`; the caller may reset them.
  size_t& out_dropped() { return _out_dropped; }
  size_t& err_dropped() { return _err_dropped; }

  void close_input();

  // True once the child has ended (it is not reaped by this call).
  bool has_exited();

  // Closes standard input, waits up to `grace` for the child to end (reading and discarding
  // its output meanwhile), then kills its process group with SIGKILL and reaps the child.
  // Later calls return the first result.
  ChildExit stop(std::chrono::milliseconds grace);

 private:
  ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd, ChildOptions options);
  ChildIoResult pump(bool want_write, std::string_view& pending, const ReadCondition* done,
                     Deadline deadline);

  pid_t _pid;
  int _in_fd;
  int _out_fd;
  int _err_fd;
  ChildOptions _options;
  std::string _out;
  std::string _err;
  size_t _out_dropped = 0;
  size_t _err_dropped = 0;
  std::optional<ChildExit> _result;
};

}  // namespace tolvo::core
