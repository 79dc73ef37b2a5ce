/*
 * Runs Python schema text in forked children of one long-lived worker process and turns the JSON
 * lines it answers with into typed results. A public call builds a JSON body, and `run` queues it
 * and blocks the caller; the runner's thread picks it up in `thread_body`, and `serve_step` starts
 * the worker if needed, writes the request, reads answers for a short slice and checks deadlines.
 * Answers find their request by nonce in `_running`, and `complete` wakes the caller. `_mutex`
 * covers the queue, the stop flag and the finished answers, while the worker and `_running` belong
 * to the runner's thread alone and need no lock.
 */
#include "tolvo/core/manager/schema_runner.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The worker forks for each request except a cancel, and a request ends in one of two ways: its
// socket reaches end of file (`serve`), or its child exits while another process still holds the
// socket (`reap`). Both lead to `finish`, which writes the single answer. A cancel gets no answer
// of its own; the killed request answers under its own nonce, usually with "cancelled". Any `op`
// other than "register" and "cancel" runs as a creation. `json.dumps` escapes line breaks and
// non-ASCII text, so a newline in the stream ends an answer and nothing else.
const char* const kDriver = R"PY(
import json, os, select, signal, socket, sys, types

# The worker: reads JSON requests, one a line, on standard input and answers each exactly once
# with one JSON line on its own copy of the original standard output, carrying the request's
# nonce. Several requests run at once, each in a forked child that runs in its own process group
# and answers the worker through a socket made for it alone; everything else the worker holds is
# closed in the child. Prints of the schemas go to standard error, never between the answers.

_MAX_RESULT = 1 << 20
_runs = {}  # child pid -> _Run


def _text(value, limit=65536):
    # Lone surrogates cannot travel as UTF-8 (they become "?"); answers stay short.
    try:
        text = str(value)
    except BaseException:
        text = "<" + type(value).__name__ + " without a text form>"
    return text[:limit].encode("utf-8", "replace").decode("utf-8")


def _failure(kind, error):
    return {"result": kind, "error": _text(error)}


def _create(text, datasets, para):
    try:
        module = types.ModuleType("module")
        exec(compile(text, "<string>", "exec"), module.__dict__)
        records = [module.DatasetInput(**document) for document in datasets]
        descriptor = {}
        if records:
            descriptor["dataset_in_descriptors"] = records if len(records) > 1 else records[0]
        if para:
            descriptor["parameters"] = module.TaskParameters(**para)
        module.TaskSchema(**descriptor)
    except SyntaxError as e:
        return _failure("syntax_error", e)
    except (TypeError, ValueError) as e:
        return _failure("value_error", e)
    except BaseException as e:
        return _failure("error", type(e).__name__ + ": " + _text(e))
    return {"result": "ok"}


def _register(text):
    module = types.ModuleType("task_schema")
    try:
        exec(compile(text, "<string>", "exec"), module.__dict__)
    except SyntaxError as e:
        return _failure("syntax_error", e)
    except BaseException as e:
        return _failure("error", type(e).__name__ + ": " + _text(e))
    answer = {"result": "ok"}
    try:
        value = module.id
        answer["id_is_text"] = isinstance(value, str)
        answer["id"] = _text(value)
        answer["name"] = _text(module.name)
        answer["description"] = _text(module.description)
    except BaseException as e:
        answer["missing"] = _text(e)
    return answer


def _child(request, result_fd, worker, prctl):
    dumps, write, exit_now = json.dumps, os.write, os._exit
    try:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.setpgid(0, 0)
        if prctl is not None:
            prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: the child goes when the worker goes
            prctl(36, 1)  # PR_SET_CHILD_SUBREAPER: its orphans stay below it, in reach
        if os.getppid() != worker:
            exit_now(1)
        # No standard input, and of the worker's descriptors only the output streams: the
        # answer comes back on descriptor 3, the child's own socket.
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(result_fd, 3)
        os.closerange(4, 1 << 20)
        result_fd = 3
        sys.stdin = open(os.devnull)
        _runs.clear()
        if request.get("op") == "register":
            answer = _register(request["text"])
        else:
            answer = _create(request["text"], request.get("datasets") or [], request.get("para"))
        data = dumps(answer).encode("ascii")
        while data:
            data = data[write(result_fd, data):]
    except BaseException:
        pass
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        except BaseException:
            pass
        exit_now(0)


class _Run:
    def __init__(self, nonce, fd):
        self.nonce = nonce
        self.fd = fd
        self.chunks = []
        self.size = 0
        self.cancelled = False


def _ended(status):
    if os.WIFSIGNALED(status):
        return "killed by signal " + str(os.WTERMSIG(status))
    if os.WIFEXITED(status):
        return "exit status " + str(os.WEXITSTATUS(status))
    return "ended"


def _kill_group(pid):
    # The child itself too: it may have moved to another group. Called before the child is
    # reaped, so neither id can have been given to another process yet.
    for kill in (os.killpg, os.kill):
        try:
            kill(pid, signal.SIGKILL)
        except OSError:
            pass


def _leftovers():
    # Children of the worker that no request runs in: what a finished request left behind
    # (the worker is the subreaper of its children's orphans).
    try:
        with open("/proc/self/task/%d/children" % os.getpid()) as f:
            pids = [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return
    for pid in pids:
        if pid not in _runs:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def _drain(run, block=False):
    # False once the child's socket has ended.
    while True:
        try:
            chunk = os.read(run.fd, 65536)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not chunk:
            return False
        run.size += len(chunk)
        if run.size <= _MAX_RESULT:
            run.chunks.append(chunk)


class _Worker:
    def __init__(self, answer_fd, prctl):
        self.answer_fd = answer_fd
        self.prctl = prctl
        self.pid = os.getpid()
        self.poller = select.poll()
        self.by_fd = {}
        self.reaping = False  # killed processes may still wait to be reaped

    def answer(self, reply, nonce):
        if isinstance(nonce, str):
            reply["nonce"] = nonce
        data = (json.dumps(reply) + "\n").encode("ascii")
        while data:
            data = data[os.write(self.answer_fd, data):]

    def start(self, request):
        nonce = request.get("nonce")
        if request.get("op") == "cancel":
            for pid, run in _runs.items():
                if run.nonce == nonce and isinstance(nonce, str):
                    run.cancelled = True
                    _kill_group(pid)
            return
        mine, theirs = socket.socketpair()
        pid = os.fork()
        if pid == 0:
            mine.close()
            _child(request, theirs.detach(), self.pid, self.prctl)
        theirs.close()
        try:
            os.setpgid(pid, pid)  # also here, so that no group kill comes before the child's own
        except OSError:
            pass
        fd = mine.detach()
        os.set_blocking(fd, False)
        _runs[pid] = _Run(nonce, fd)
        self.by_fd[fd] = pid
        self.poller.register(fd, select.POLLIN)

    def finish(self, pid, status):
        run = _runs.pop(pid)
        if self.by_fd.pop(run.fd, None) is not None:
            self.poller.unregister(run.fd)
        # Never a blocking read: a process that left the group may still hold the socket. What
        # the child wrote before it ended is all in the socket's buffer already.
        _drain(run)
        os.close(run.fd)
        reply = None
        if run.size <= _MAX_RESULT:
            try:
                reply = json.loads(b"".join(run.chunks))
            except ValueError:
                pass
        if not (isinstance(reply, dict) and isinstance(reply.get("result"), str)):
            if run.cancelled:
                reply = {"result": "cancelled"}
            elif run.size > _MAX_RESULT:
                reply = {"result": "died", "error": "its answer is too long"}
            else:
                reply = {"result": "died", "error": _ended(status)}
        self.answer(reply, run.nonce)

    def reap(self):
        ended = False
        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                self.reaping = False  # no child at all
                break
            if info is None or info.si_pid == 0:
                break
            pid = info.si_pid
            if pid in _runs:
                # The request is over: its whole group goes, before the leader is reaped.
                _kill_group(pid)
            _, status = os.waitpid(pid, 0)
            if pid in _runs:
                self.finish(pid, status)
                ended = True
        if ended:
            _leftovers()
            self.reaping = True

    def request_line(self, line):
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("not a mapping")
        except BaseException as e:
            self.answer(_failure("failed", "bad request: " + type(e).__name__ + ": " + _text(e)), None)
            return
        try:
            self.start(request)
        except BaseException as e:
            self.answer(_failure("failed", "bad request: " + type(e).__name__ + ": " + _text(e)), request.get("nonce"))

    def serve(self):
        os.set_blocking(0, False)
        self.poller.register(0, select.POLLIN)
        parts = []  # of the request line being read
        while True:
            events = self.poller.poll(20 if _runs or self.reaping else None)
            for fd, _ in events:
                if fd == 0:
                    try:
                        chunk = os.read(0, 1 << 16)
                    except BlockingIOError:
                        continue
                    if not chunk:
                        return  # the service has gone or stops us
                    while True:
                        end = chunk.find(b"\n")
                        if end < 0:
                            parts.append(chunk)
                            break
                        parts.append(chunk[:end])
                        line, parts, chunk = b"".join(parts), [], chunk[end + 1:]
                        self.request_line(line)
                elif fd in self.by_fd:
                    pid = self.by_fd[fd]
                    if not _drain(_runs[pid]):
                        # The child's answer is complete: the request is over. Killed, the
                        # child ends at once, so waiting for it cannot hang the worker.
                        _kill_group(pid)
                        _, status = os.waitpid(pid, 0)
                        self.finish(pid, status)
                        _leftovers()
                        self.reaping = True
            self.reap()


def _end_everything(*_):
    for pid in list(_runs):
        _kill_group(pid)
    _leftovers()
    os._exit(0)


def main():
    answer_fd = os.dup(1)
    os.dup2(2, 1)
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
        prctl(4, 0)  # PR_SET_DUMPABLE off: no process of the user can open its descriptors or trace it
        prctl(36, 1)  # PR_SET_CHILD_SUBREAPER: what a schema leaves behind comes back to the worker
    except BaseException:
        prctl = None
    signal.signal(signal.SIGTERM, _end_everything)
    try:
        import pydantic  # noqa: F401  (loaded once here, so each forked child finds it ready)
    except BaseException:
        pass
    worker = _Worker(answer_fd, prctl)
    worker.answer({"result": "ready"}, None)
    try:
        worker.serve()
    finally:
        _end_everything()


main()
)PY";

// Kept of each of the worker's streams: answers are short (the driver cuts error texts to 64 Ki
// characters); of what schemas print, each log line takes the first 64 KiB.
constexpr size_t kKeepOutput = 1 << 20;
constexpr size_t kLoggedOutput = 64 << 10;
// While requests run, the runner's thread looks this often at new requests, deadlines and the stop.
constexpr std::chrono::milliseconds kSlice{20};
// A request that ran out of time is cancelled; the worker that does not report its child ended
// within this is broken, and restarted.
constexpr std::chrono::milliseconds kCancelGrace{2000};
// At a stop the worker kills every child and ends once its input closes; after this it is killed.
constexpr std::chrono::milliseconds kStopGrace{300};

// All the worker gets of an environment: nothing of the service's own.
const std::vector<std::string>& worker_environment() {
  // LANG still counts in isolated mode, which ignores only the PYTHON* variables; it makes the
  // interpreter's text streams UTF-8. The vector is built once, at the first worker start.
  static const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  return environment;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Has the two-stream form that `read_until` expects, though only standard output matters here. It
// serves the start of the worker; `serve_step` uses its own test because it must also wake on
// dropped output.
bool has_line(const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }

// Every word not listed becomes FAILED, which covers "died", "cancelled", "failed" and an empty or
// missing result. A new result word in the driver therefore needs its own line here to be told
// apart.
SchemaOutcome outcome_of(const std::string& result) {
  if (result == "ok") return SchemaOutcome::OK;
  if (result == "syntax_error") return SchemaOutcome::SYNTAX_ERROR;
  if (result == "value_error") return SchemaOutcome::VALUE_ERROR;
  if (result == "error") return SchemaOutcome::OTHER_ERROR;
  return SchemaOutcome::FAILED;
}

// A missing member and one that is not a string both read as empty, so callers need not check the
// shape of an answer first.
std::string text_member(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike `text_member`, this keeps "absent" apart from "empty": a schema whose name is "" gives an
// engaged optional holding an empty string.
std::optional<std::string> optional_text(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Handles the worker's answers and the runner's own `failure` objects alike, since both carry
// `result` and `error`. A child that called exit(3) before answering arrives as "died" with "exit
// status 3" and becomes "the task schema ended without an answer (exit status 3)".
void fill_check(SchemaCheck& check, const Json& answer) {
  std::string result = text_member(answer, "result");
  check.outcome = outcome_of(result);
  check.error = text_member(answer, "error");
  if (result == "died") check.error = "the task schema ended without an answer (" + check.error + ")";
  // A FAILED check always leaves here with a text, even when the answer had a known nonce but no
  // usable members.
  if (check.outcome == SchemaOutcome::FAILED && check.error.empty()) {
    check.error = "unexpected answer from the schema worker";
  }
}

// Has the shape of a worker answer, so that waiting callers need no second path for failures that
// arise on this side.
Json failure(std::string error) { return Json{{"result", "failed"}, {"error", std::move(error)}}; }

const char* const kStopped = "the schema runner is stopped";

// A fresh, empty folder only this user can enter; empty on failure (errno tells why).
std::string private_folder() {
  // An unusable temporary folder setting is not an error, because /tmp takes its place. Only a
  // failed `mkdtemp` gives the empty result, and that call sets errno. It replaces the six X
  // characters in the string's own buffer, which is why `pattern` cannot be const.
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  std::string pattern = (base / "tolvo-schema-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

}  // namespace

// Shared between the waiting caller and the runner's thread. After a time-out the caller returns
// while `_running` still holds the request, so neither side can be its sole owner. Once `done` is
// set the answer is not written again, as `complete` refuses a second one.
struct SchemaRunner::Request {
  Json body;  // null for a warm-up
  std::string nonce;
  Clock::time_point deadline{};
  Clock::time_point cancel_deadline{};
  bool timed_out = false;  // answered with the time-out; the worker's answer is still awaited
  bool done = false;       // guarded by _mutex, with `answer`
  Json answer;
};

// The thread starts in the body, when every member is constructed, since it uses them at once. No
// Python process exists yet; the first request or warm-up starts it.
SchemaRunner::SchemaRunner(SchemaRunnerSettings settings) : _settings(std::move(settings)) {
  _thread = std::thread([this] { thread_body(); });
}

// Joining is required here: destroying a `std::thread` that is still joinable ends the whole
// process.
SchemaRunner::~SchemaRunner() { stop(); }

// One copy for the life of the process, so the returned reference stays valid.
const std::string& SchemaRunner::driver() {
  static const std::string text(kDriver);
  return text;
}

// Blocks until the runner's thread has killed the worker and answered every caller. It must not
// run on that thread, which would then be joining itself.
void SchemaRunner::stop() {
  {
    // The flag changes under the mutex so that the runner's thread cannot test it, miss the
    // notification and then sleep with the stop already set.
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _wake.notify_all();
  // A second caller returns only once the thread has ended.
  std::call_once(_joined, [this] { _thread.join(); });
}

// Takes `_mutex`, which is not recursive, so it must not be called with the lock held;
// `thread_body` and `run` read `_stop` directly for that reason.
bool SchemaRunner::stopping() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _stop;
}

// The first answer wins and later ones are dropped without a trace, so error paths may complete a
// request that could already be done. The caller must not hold `_mutex`.
void SchemaRunner::complete(const RequestPtr& request, Json answer) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (request->done) return;
    request->answer = std::move(answer);
    request->done = true;
  }
  // All callers share this one condition variable and each waits for its own request; waking just
  // one could pick the wrong caller and leave the right one asleep.
  _done.notify_all();
}

// Blocks the calling thread for the wait in the queue, a worker start if one is needed, and the
// request itself. The request's time-out covers only the last of these.
Json SchemaRunner::run(Json body) {
  auto request = std::make_shared<Request>();
  request->body = std::move(body);
  std::unique_lock<std::mutex> lock(_mutex);
  // The test and the push happen under one lock. `thread_body` empties the queue under the same
  // lock after it sees `_stop`, so a request is either refused here or found there, and no caller
  // is left waiting.
  if (_stop) return failure(kStopped);
  _queue.push_back(request);
  _wake.notify_all();
  // The runner's thread answers every request it takes: by its answer, its time-out or the stop.
  _done.wait(lock, [&] { return request->done; });
  return request->answer;
}

// Each round takes what may start now, then serves with the lock released. After a stop the loop
// ends and the rest answers everything that is still open.
void SchemaRunner::thread_body() {
  // A setting of zero or less counts as one; with no place at all, a queued request would never
  // start and its caller would wait for ever.
  const size_t parallel = static_cast<size_t>(std::max(1, _settings.parallel));
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stop) {
    // Sleeping without a time limit is right only when nothing runs. With requests in flight,
    // `serve_step` must be entered again to read answers and check deadlines, and its read slice
    // paces the loop.
    if (_queue.empty() && _running.empty()) {
      _wake.wait(lock, [this] { return _stop || !_queue.empty(); });
      continue;
    }
    std::vector<RequestPtr> starting;
    // Requests already answered with a time-out still sit in `_running` and hold their place until
    // the worker reports them ended, so children being cancelled count towards the limit.
    size_t places = _running.size();
    // A warm-up takes no place, but the queue keeps its order. With a limit of 4 and 3 running,
    // the queue [warm-up, A, B] starts the warm-up and A, and B waits. With 4 running, [A,
    // warm-up] starts neither, because A blocks the front.
    while (!_queue.empty() && (_queue.front()->body.is_null() || places < parallel)) {
      if (!_queue.front()->body.is_null()) ++places;
      starting.push_back(std::move(_queue.front()));
      _queue.pop_front();
    }
    // `serve_step` reaches `complete` and `stopping`, which lock the mutex themselves, and callers
    // must be able to queue requests while it reads.
    lock.unlock();
    try {
      serve_step(starting);
    } catch (const std::exception& e) {
      TLOG_ERROR_AS("schema_runner", std::string("schema request failed: ") + e.what());
      try {
        worker_failed(std::string("schema request failed: ") + e.what(), false);
      } catch (...) {
      }
      // An exception may have come before some of these were sent, when `_running` does not know
      // them yet. Those already answered are skipped by `complete`.
      for (const RequestPtr& r : starting) complete(r, failure(std::string("schema request failed: ") + e.what()));
    }
    lock.lock();
  }
  // The queue is taken while the lock is still held from the loop; anything pushed later is
  // refused by `run`, since `_stop` is set for good.
  std::deque<RequestPtr> queued;
  queued.swap(_queue);
  lock.unlock();
  // The children go first, then every caller gets its answer.
  try {
    stop_worker();
  } catch (...) {
  }
  // Requests that had already timed out are in this map too, and keep their first answer.
  for (auto& [nonce, r] : _running) complete(r, failure(kStopped));
  _running.clear();
  for (const RequestPtr& r : queued) complete(r, failure(kStopped));
}

// One round on the runner's thread: send the new requests, read for at most one slice, hand out
// answers, then check the worker's state and the deadlines. Any of these steps may drop the
// worker, hence the repeated tests of `_worker`.
void SchemaRunner::serve_step(std::vector<RequestPtr>& starting) {
  for (size_t i = 0; i < starting.size(); ++i) {
    const RequestPtr& r = starting[i];
    if (stopping()) {
      complete(r, failure(kStopped));
      continue;
    }
    // Tested for each request and not once per round: a failed `send` resets the worker, and the
    // next request in the list then gets a new one.
    if (!_worker) {
      if (std::optional<std::string> error = start_worker()) {
        // A worker that cannot start now will not start for the next request of this round.
        for (size_t j = i; j < starting.size(); ++j) complete(starting[j], failure(*error));
        return;
      }
    }
    // Reaching this point means that the worker runs, which is all a warm-up asks; nothing is
    // written to the worker for it.
    if (r->body.is_null()) {
      complete(r, Json{{"result", "ready"}});
      continue;
    }
    send(r);
  }
  // After a round of warm-ups, or a failed send, there is no answer to wait for, and the caller
  // goes back to the queue.
  if (!_worker || _running.empty()) return;
  ChildIoResult io = _worker->read_until(
      [this](const std::string& out, const std::string&) {
        // The newline may be among the dropped bytes, so waiting for it alone could use up the
        // slice for nothing; `take_answers` then gives the worker up.
        return out.find('\n') != std::string::npos || _worker->out_dropped() > 0;
      },
      Clock::now() + kSlice);
  // Comes before the tests for an ended worker, so that answers it wrote just before its end still
  // reach their callers.
  take_answers();
  if (!_worker) return;
  if (_worker->has_exited() || io.status == ChildIoStatus::CLOSED) {
    worker_failed("", true);
    return;
  }
  // DEADLINE only says that the slice passed without a full line, which is the normal case while
  // schemas are still running.
  if (!io.ok() && io.status != ChildIoStatus::DEADLINE) {
    worker_failed("the schema worker cannot be read: " + io.text(), false);
    return;
  }
  check_deadlines();
}

// Completes the request itself only when no nonce can be made. From the entry into `_running`
// onwards, `worker_failed` or an answer does it.
void SchemaRunner::send(const RequestPtr& request) {
  std::optional<std::string> nonce = random_hex(16);
  if (!nonce) {
    complete(request, failure("no random bytes for the request's nonce"));
    return;
  }
  request->nonce = *nonce;
  request->body["nonce"] = *nonce;
  // The worker splits its input at newlines, so the request must be a single line; line breaks
  // inside the schema text travel as JSON escapes.
  std::string line = write_json(request->body, JsonTextOptions::compact());
  line.push_back('\n');
  request->body = Json::object();  // the documents are not kept
  request->deadline = Clock::now() + _settings.timeout;
  // Entered before the write, because `worker_failed` answers only what this map holds; a request
  // whose write fails would otherwise leave its caller waiting.
  _running.emplace(request->nonce, request);
  ChildIoResult io = _worker->write_input(line, request->deadline);
  if (io.status == ChildIoStatus::DEADLINE || io.status == ChildIoStatus::TIMEOUT) {
    // Part of a line may have gone: the worker's reading is out of step.
    worker_failed("the schema worker did not take the request within " + ms_text(_settings.timeout), false);
  } else if (!io.ok()) {
    // A write that fails for another reason than time suggests that the worker has gone, so its
    // exit status makes the more useful message.
    worker_failed("", true);
  }
}

// Handles each complete line in the buffer and leaves a partial last line for the next slice.
// Answers may come in any order, as the nonce and not the position picks the request.
void SchemaRunner::take_answers() {
  std::string& out = _worker->out();
  bool answered = false;
  size_t end;
  while ((end = out.find('\n')) != std::string::npos) {
    // Copied out and erased first, so a line that is dropped below is still consumed and cannot
    // stall the loop.
    const std::string line = out.substr(0, end);
    out.erase(0, end + 1);
    // The worker's lines are outside input too: a schema's child can write them.
    Json answer = parse_json(line).value_or(Json());
    auto it = _running.end();
    if (answer.is_object()) {
      auto nonce = answer.find("nonce");
      if (nonce != answer.end() && nonce->is_string()) it = _running.find(nonce->get<std::string>());
    }
    if (it == _running.end()) {
      TLOG_WARNING_AS("schema_runner", "dropped a line from the schema worker that answers no request: " +
                                           cap_log_quote(sanitize_utf8(line)));
      continue;
    }
    // Takes its own reference before the erase. For a request that timed out, the map may hold the
    // last one.
    RequestPtr request = it->second;
    _running.erase(it);
    answered = true;
    // The late answer of a timed-out request only frees its place, which the erase above has done.
    if (!request->timed_out) complete(request, std::move(answer));
  }
  if (answered) log_output();
  // Once bytes are lost, the line boundaries can no longer be relied on, so the worker is
  // replaced. Whole lines that arrived before the loss have been delivered by now.
  if (_worker->out_dropped() > 0) worker_failed("the schema worker's answer is too long", false);
}

// A request can run out twice. Sent at 0 ms with the default 10000 ms, it is answered and
// cancelled at about 10000 ms; if the worker has not reported its end by about 12000 ms, the
// worker is replaced and the other running requests fail with it.
void SchemaRunner::check_deadlines() {
  const auto now = Clock::now();
  for (auto& [nonce, request] : _running) {
    if (request->timed_out) {
      if (now < request->cancel_deadline) continue;
      worker_failed("the schema worker did not end a request that ran out of time", false);
      // `worker_failed` has cleared `_running`, so the loop's iterator is no longer valid and the
      // loop must not go on.
      return;
    }
    if (now < request->deadline) continue;
    request->timed_out = true;
    request->cancel_deadline = now + kCancelGrace;
    // The caller is released before the cancel is written, so a slow worker cannot hold it longer.
    // The request stays in `_running`, where the worker's final line for it will be matched.
    complete(request, failure("the task schema did not finish within " + ms_text(_settings.timeout)));
    // Carries the nonce of the request to end, by which the driver finds the child to kill.
    std::string line = write_json(Json{{"op", "cancel"}, {"nonce", nonce}}, JsonTextOptions::compact());
    line.push_back('\n');
    if (!_worker->write_input(line, now + kCancelGrace).ok()) {
      worker_failed("", true);
      return;
    }
  }
}

// Ends the worker and fails every request in `_running`, since they all depended on that one
// process. Requests still in the queue are untouched and go to the next worker. Callers pass
// either a reason or an empty text with `use_exit_text` set.
void SchemaRunner::worker_failed(const std::string& why, bool use_exit_text) {
  std::string text = why;
  if (_worker) {
    // The output buffers belong to the worker object, so they are logged before it is reset.
    log_output();
    ChildExit exit = _worker->stop(std::chrono::milliseconds(200));
    if (use_exit_text) text = "the schema worker ended (" + exit.text() + ")";
    _worker.reset();  // the next request starts a new one
  }
  if (text.empty()) text = "the schema worker ended";
  for (auto& [nonce, r] : _running) complete(r, failure(text));
  _running.clear();
  // The worker is already reset, so this call only removes its folder.
  stop_worker();
}

// Returns nullopt once the worker has written its ready line. Every failure after the folder is
// made passes through `stop_worker`, so a failed start leaves neither a process nor a folder name
// behind, and the next request can try again.
std::optional<std::string> SchemaRunner::start_worker() {
  if (_worker) return std::nullopt;
  _worker_dir = private_folder();
  if (_worker_dir.empty()) return std::string("the schema worker cannot start: no folder for it: ") + strerror(errno);
  ChildOptions options;
  // The requests' own deadlines govern; the idle limit only backs them up.
  options.idle_timeout = std::max(_settings.timeout, _settings.start_timeout);
  options.keep_limit = kKeepOutput;
  options.environment = worker_environment();
  options.working_dir = _worker_dir;
  options.socket_streams = true;
  // -I: the service's work folder, which engines can write, stays off the import path, and
  // no PYTHON* variable changes the interpreter.
  ChildStart start = ChildProcess::start(_settings.python, {"-I", "-c", driver()}, options);
  if (!start.child) {
    stop_worker();
    return "the schema worker cannot start: " + start.error;
  }
  // Stored before the wait for readiness, because `log_output` and the clean-up below work on the
  // member.
  _worker = std::move(start.child);
  // Read in slices, so that a stop is not held up by a slow start.
  const auto deadline = Clock::now() + _settings.start_timeout;
  ChildIoResult r;
  do {
    // Each slice lasts at most 50 ms and the last is cut to the deadline, so the wait does not run
    // past `start_timeout` by a whole slice.
    r = _worker->read_until(has_line, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  } while (r.status == ChildIoStatus::DEADLINE && Clock::now() < deadline && !stopping());
  std::string& out = _worker->out();
  const size_t end = out.find('\n');
  // Compared character for character with what the driver's `json.dumps` prints, including the
  // space after the colon. Another separator or an extra member in the driver's first line would
  // make every start fail.
  if (!r.ok() || out.substr(0, end) != R"({"result": "ready"})") {
    std::string why = r.ok() ? "unexpected first line" : r.text();
    // The read loop ends with DEADLINE both at a stop and when the start took too long, so the
    // stop flag decides which text is true.
    if (r.status == ChildIoStatus::DEADLINE) {
      why = stopping() ? std::string(kStopped) : "not ready within " + ms_text(_settings.start_timeout);
    }
    log_output();
    ChildExit exit = _worker->stop(std::chrono::milliseconds(200));
    _worker.reset();
    stop_worker();
    return "the schema worker cannot start: " + why + " (" + exit.text() + ")";
  }
  // Removes the ready line and its newline; left in place, it would reach `take_answers` as a line
  // that answers no request.
  out.erase(0, end + 1);
  return std::nullopt;
}

// May be called in any state: the worker and the folder are each handled only if present, so error
// paths can call it after a partial start or a second time.
void SchemaRunner::stop_worker() {
  if (_worker) {
    // Its input closes: the worker kills every child's group and ends.
    _worker->stop(kStopGrace);
    log_output();
    _worker.reset();
  }
  if (!_worker_dir.empty()) {
    std::error_code ec;
    // Runs after the worker has been stopped, since the folder is its working directory. The
    // `error_code` form keeps a failed removal from throwing, and the name is forgotten either
    // way.
    fs::remove_all(_worker_dir, ec);
    _worker_dir.clear();
  }
}

// Logs what has gathered on standard error since the last call, then resets text and count. With
// several requests at once, their prints share this stream, so one message may mix the output of
// different schemas.
void SchemaRunner::log_output() {
  if (!_worker) return;
  std::string& err = _worker->err();
  size_t& dropped = _worker->err_dropped();
  if (err.empty() && dropped == 0) return;
  // The part cut off here joins the bytes the reader had already dropped. With 100000 bytes held
  // and none dropped, 65536 are logged and 34464 are reported as dropped.
  if (err.size() > kLoggedOutput) {
    dropped += err.size() - kLoggedOutput;
    err.resize(kLoggedOutput);
  }
  // A schema can print any bytes, and the cut may fall inside a multi-byte character, so the text
  // is made valid UTF-8 before it goes to the log.
  std::string message = "task schema output: " + sanitize_utf8(err);
  if (dropped > 0) message += " (" + std::to_string(dropped) + " more bytes dropped)";
  TLOG_DEBUG_AS("schema_runner", message);
  err.clear();
  dropped = 0;
}

// Goes through the queue like other requests, with a null body as its mark, so the worker is still
// started on the runner's thread. The caller may block for the whole start time-out.
std::optional<std::string> SchemaRunner::warm_up() {
  Json answer = run(nullptr);
  if (text_member(answer, "result") == "ready") return std::nullopt;
  std::string error = text_member(answer, "error");
  return error.empty() ? std::string("the schema worker cannot start") : error;
}

SchemaCheck SchemaRunner::check_task(const std::string& text, const std::vector<Json>& datasets,
                                     const Json& para) {
  // `para` is passed on unchanged; the driver leaves out the parameters when it is null or empty.
  // With no datasets the array stays empty, and the descriptor then has no dataset entry.
  Json request = {{"op", "create"}, {"text", text}, {"datasets", Json::array()}, {"para", para}};
  for (const Json& d : datasets) request["datasets"].push_back(d);
  Json answer = run(std::move(request));
  SchemaCheck check;
  fill_check(check, answer);
  return check;
}

SchemaMembers SchemaRunner::load_schema(const std::string& text) {
  Json answer = run(Json{{"op", "register"}, {"text", text}});
  SchemaMembers members;
  fill_check(members, answer);
  // On any other outcome the optionals stay empty and `id_is_text` stays false. OK says only that
  // the text ran: a schema without `name` still gives OK, with `id` set, `name` and `description`
  // empty, and the failure text in `missing`.
  if (members.outcome == SchemaOutcome::OK) {
    members.id = optional_text(answer, "id");
    auto is_text = answer.find("id_is_text");
    // The driver turns any id into text, so an id of 7 arrives as "7"; this flag is what tells it
    // from a real string.
    members.id_is_text = is_text != answer.end() && is_text->is_boolean() && is_text->get<bool>();
    members.name = optional_text(answer, "name");
    members.description = optional_text(answer, "description");
    members.missing = optional_text(answer, "missing");
  }
  return members;
}

}  // namespace tolvo::core
