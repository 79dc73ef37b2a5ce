#include "tolvo/core/manager/schema_runner.h"

#include <algorithm>
#include <exception>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {
namespace {

using Clock = std::chrono::steady_clock;

// The worker: reads one JSON request per line on standard input, forks a child for it and
// writes exactly one JSON answer line on its own copy of the original standard output. Its
// standard output proper goes to standard error, so nothing a schema prints can pass for an
// answer; the children have /dev/null as standard input and do not hold the answer stream.
const char* const kDriver = R"PY(
import json, os, sys, types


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


def _child(request, result_fd, answer_fd, worker, prctl):
    dumps, write, exit_now = json.dumps, os.write, os._exit
    try:
        os.close(answer_fd)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.close(null)
        sys.stdin = open(os.devnull)
        if prctl is not None:
            prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL: the child goes when the worker goes
        if os.getppid() != worker:
            exit_now(1)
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


def _ended(status):
    if os.WIFSIGNALED(status):
        return "killed by signal " + str(os.WTERMSIG(status))
    if os.WIFEXITED(status):
        return "exit status " + str(os.WEXITSTATUS(status))
    return "ended"


def _serve(request, answer_fd, worker, prctl):
    result_r, result_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(result_r)
        _child(request, result_w, answer_fd, worker, prctl)
    os.close(result_w)
    chunks = []
    while True:
        chunk = os.read(result_r, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(result_r)
    _, status = os.waitpid(pid, 0)
    try:
        answer = json.loads(b"".join(chunks))
        if isinstance(answer, dict) and isinstance(answer.get("result"), str):
            return answer
    except ValueError:
        pass
    return {"result": "died", "error": _ended(status)}


def main():
    answer_fd = os.dup(1)
    os.dup2(2, 1)
    try:
        import pydantic  # noqa: F401  (loaded once here, so each forked child finds it ready)
    except BaseException:
        pass
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except BaseException:
        prctl = None
    answer = os.fdopen(answer_fd, "w", encoding="ascii", closefd=False)
    worker = os.getpid()
    answer.write('{"result": "ready"}\n')
    answer.flush()
    for line in sys.stdin.buffer:
        try:
            request = json.loads(line)
            reply = _serve(request, answer_fd, worker, prctl)
        except BaseException as e:
            reply = _failure("failed", "bad request: " + type(e).__name__ + ": " + _text(e))
        answer.write(json.dumps(reply) + "\n")
        answer.flush()


main()
)PY";

// Kept of each of the worker's streams per request: answers are short (the driver cuts error
// texts to 64 Ki characters); of what schemas print, the log line takes the first 64 KiB.
constexpr size_t kKeepOutput = 1 << 20;
constexpr size_t kLoggedOutput = 64 << 10;

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

bool has_line(const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }

SchemaOutcome outcome_of(const std::string& result) {
  if (result == "ok") return SchemaOutcome::OK;
  if (result == "syntax_error") return SchemaOutcome::SYNTAX_ERROR;
  if (result == "value_error") return SchemaOutcome::VALUE_ERROR;
  if (result == "error") return SchemaOutcome::OTHER_ERROR;
  return SchemaOutcome::FAILED;
}

std::string text_member(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void fill_check(SchemaCheck& check, const Json& answer) {
  std::string result = text_member(answer, "result");
  check.outcome = outcome_of(result);
  check.error = text_member(answer, "error");
  if (result == "died") check.error = "the task schema ended without an answer (" + check.error + ")";
  if (check.outcome == SchemaOutcome::FAILED && check.error.empty()) {
    check.error = "unexpected answer from the schema worker";
  }
}

Json failure(std::string error) { return Json{{"result", "failed"}, {"error", std::move(error)}}; }

}  // namespace

SchemaRunner::SchemaRunner(SchemaRunnerSettings settings) : _settings(std::move(settings)) {
  _thread = std::thread([this] { thread_body(); });
}

SchemaRunner::~SchemaRunner() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _cv.notify_all();
  _thread.join();
}

const std::string& SchemaRunner::driver() {
  static const std::string text(kDriver);
  return text;
}

void SchemaRunner::thread_body() {
  for (;;) {
    const std::function<void()>* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _cv.wait(lock, [this] { return _stop || _job != nullptr; });
      if (_job == nullptr) break;
      job = _job;
    }
    try {
      (*job)();
    } catch (const std::exception& e) {
      TLOG_ERROR_AS("schema_runner", std::string("schema request failed: ") + e.what());
    } catch (...) {
      TLOG_ERROR_AS("schema_runner", "schema request failed");
    }
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _job = nullptr;
    }
    _cv.notify_all();
  }
  try {
    stop_worker();
  } catch (...) {
  }
}

void SchemaRunner::run_on_thread(const std::function<void()>& job) {
  std::unique_lock<std::mutex> lock(_mutex);
  _job = &job;
  _cv.notify_all();
  _cv.wait(lock, [this] { return _job == nullptr; });
}

std::optional<std::string> SchemaRunner::start_worker() {
  if (_worker) return std::nullopt;
  ChildOptions options;
  // The request's own deadline governs; the idle limit only backs it up.
  options.idle_timeout = std::max(_settings.timeout, _settings.start_timeout);
  options.keep_limit = kKeepOutput;
  // -I: the service's work folder, which engines can write, stays off the import path, and
  // no PYTHON* variable of the environment changes the interpreter.
  ChildStart start = ChildProcess::start(_settings.python, {"-I", "-c", driver()}, options);
  if (!start.child) return "the schema worker cannot start: " + start.error;
  _worker = std::move(start.child);
  ChildIoResult r = _worker->read_until(has_line, Clock::now() + _settings.start_timeout);
  std::string line;
  if (r.ok()) line = _worker->out().substr(0, _worker->out().find('\n'));
  if (!r.ok() || line != R"({"result": "ready"})") {
    std::string why = r.ok() ? "unexpected first line" : r.text();
    if (r.status == ChildIoStatus::DEADLINE) why = "not ready within " + ms_text(_settings.start_timeout);
    log_output();
    ChildExit exit = _worker->stop(std::chrono::milliseconds(200));
    _worker.reset();
    return "the schema worker cannot start: " + why + " (" + exit.text() + ")";
  }
  _worker->out().clear();
  return std::nullopt;
}

void SchemaRunner::stop_worker() {
  if (!_worker) return;
  _worker->stop(std::chrono::milliseconds(500));
  _worker.reset();
}

void SchemaRunner::log_output() {
  if (!_worker) return;
  std::string& err = _worker->err();
  size_t& dropped = _worker->err_dropped();
  if (err.empty() && dropped == 0) return;
  if (err.size() > kLoggedOutput) {
    dropped += err.size() - kLoggedOutput;
    err.resize(kLoggedOutput);
  }
  std::string message = "task schema output: " + sanitize_utf8(err);
  if (dropped > 0) message += " (" + std::to_string(dropped) + " more bytes dropped)";
  TLOG_DEBUG_AS("schema_runner", message);
  err.clear();
  dropped = 0;
}

Json SchemaRunner::exchange(const Json& request) {
  if (std::optional<std::string> error = start_worker()) return failure(*error);
  _worker->err_dropped() = 0;
  std::string line = write_json(request, JsonTextOptions::compact());
  line.push_back('\n');
  const auto deadline = Clock::now() + _settings.timeout;
  ChildIoResult r = _worker->write_input(line, deadline);
  if (r.ok()) {
    r = _worker->read_until(
        [this](const std::string& out, const std::string& err) {
          return has_line(out, err) || _worker->out_dropped() > 0;
        },
        deadline);
  }
  log_output();
  std::string& out = _worker->out();
  size_t end = out.find('\n');
  if (!r.ok() || end == std::string::npos) {
    std::string why;
    if (r.status == ChildIoStatus::DEADLINE || r.status == ChildIoStatus::TIMEOUT) {
      why = "the task schema did not finish within " + ms_text(_settings.timeout);
    } else if (r.ok()) {
      why = "the schema worker's answer is too long";
    } else {
      why = "the schema worker ended (" + r.text() + ")";
    }
    ChildExit exit = _worker->stop(std::chrono::milliseconds(200));
    if (r.status == ChildIoStatus::CLOSED || r.status == ChildIoStatus::BROKEN_PIPE) {
      why = "the schema worker ended (" + exit.text() + ")";
    }
    _worker.reset();  // the next request starts a new one
    return failure(why);
  }
  std::optional<Json> answer = parse_json(std::string_view(out).substr(0, end));
  out.erase(0, end + 1);
  if (!answer || !answer->is_object()) {
    stop_worker();
    return failure("unreadable answer from the schema worker");
  }
  return std::move(*answer);
}

std::optional<std::string> SchemaRunner::warm_up() {
  std::lock_guard<std::mutex> request(_request_mutex);
  std::optional<std::string> error;
  run_on_thread([&] { error = start_worker(); });
  return error;
}

SchemaCheck SchemaRunner::check_task(const std::string& text, const std::vector<Json>& datasets,
                                     const Json& para) {
  Json request = {{"op", "create"}, {"text", text}, {"datasets", Json::array()}, {"para", para}};
  for (const Json& d : datasets) request["datasets"].push_back(d);
  std::lock_guard<std::mutex> lock(_request_mutex);
  Json answer = failure("the schema request did not run");
  run_on_thread([&] { answer = exchange(request); });
  SchemaCheck check;
  fill_check(check, answer);
  return check;
}

SchemaMembers SchemaRunner::load_schema(const std::string& text) {
  Json request = {{"op", "register"}, {"text", text}};
  std::lock_guard<std::mutex> lock(_request_mutex);
  Json answer = failure("the schema request did not run");
  run_on_thread([&] { answer = exchange(request); });
  SchemaMembers members;
  fill_check(members, answer);
  if (members.outcome == SchemaOutcome::OK) {
    members.id = optional_text(answer, "id");
    auto is_text = answer.find("id_is_text");
    members.id_is_text = is_text != answer.end() && is_text->is_boolean() && is_text->get<bool>();
    members.name = optional_text(answer, "name");
    members.description = optional_text(answer, "description");
    members.missing = optional_text(answer, "missing");
  }
  return members;
}

}  // namespace tolvo::core
