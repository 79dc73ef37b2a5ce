#pragma once
// Task schemas are Python source written by engine makers. They never run inside the service:
// the SchemaRunner keeps one warm Python worker (Debian's interpreter, isolated mode, its driver
// given by -c) that forks a child per request, so that every schema run gets a clean copy of an
// interpreter with pydantic already loaded. A schema that loops, prints for ever, exits or kills
// itself costs that one request; the worker is restarted after a crash.
//
// The worker is the schemas' boundary: it starts with a minimal environment, in a private empty
// folder, with no descriptor of the service's but its own streams, which are sockets (no other
// process can open them through /proc). Each child runs in its own process group, with no
// standard input and none of the worker's descriptors, and the group is killed when its request
// ends. Every request carries a fresh nonce that its answer must carry back; any other line is
// dropped. None of this makes a hostile schema safe: it still runs as the service's user.
//
// Up to `parallel` requests run at once, each with its own time-out from the moment it is sent;
// a request that runs out of time is answered at once and its child killed. The worker is
// started, served and stopped on the runner's own long-lived thread, because the parent-death
// signal of a child follows the thread that forked it; callers wait for their answers.
//
// Requests carry whole dataset documents and task parameters: they are never logged. What the
// schemas print is logged at debug level.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

class ChildProcess;

// A task schema failed in a way that task creation and registration do not handle themselves
// (an exception other than the ones they report, or a run that did not answer at registration).
class TaskSchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SchemaRunnerSettings {
  // An absolute path; never looked up on PATH, where another python3 may come first.
  std::string python = "/usr/bin/python3";
  // One request, from its write to its answer.
  std::chrono::milliseconds timeout{10000};
  // Requests that run at once; later ones wait for a free place, and their time-out starts
  // when they are sent.
  int parallel = 4;
  // The worker's start, up to the moment it is ready for requests (it loads pydantic first).
  std::chrono::milliseconds start_timeout{30000};
};

enum class SchemaOutcome {
  OK,           // the schema ran and accepted
  SYNTAX_ERROR, // the text does not compile
  VALUE_ERROR,  // a type or value error (every validation failure of pydantic is one)
  OTHER_ERROR,  // another exception left the schema (SystemExit included)
  FAILED,       // no answer from the schema: time-out, the child died, the worker cannot start,
                // the runner is stopped
};

struct SchemaCheck {
  SchemaOutcome outcome = SchemaOutcome::FAILED;
  std::string error;  // the exception's text, or how the run failed
};

// What registration reads of a schema: the members `id`, `name` and `description` as text,
// in this order, up to the first that cannot be read.
struct SchemaMembers : SchemaCheck {
  std::optional<std::string> id;
  bool id_is_text = false;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> missing;  // the failure text of the member that could not be read
};

class SchemaRunner {
 public:
  explicit SchemaRunner(SchemaRunnerSettings settings = {});
  ~SchemaRunner();
  SchemaRunner(const SchemaRunner&) = delete;
  SchemaRunner& operator=(const SchemaRunner&) = delete;

  const SchemaRunnerSettings& settings() const { return _settings; }

  // Starts the worker when it is not running. Nullopt when it is ready, else why it is not.
  std::optional<std::string> warm_up();

  // Fails every request that runs or waits, kills the worker and the schemas' children at once,
  // and refuses every later request. The destructor calls it; it may be called more than once.
  void stop();

  // Task creation: runs the schema text in a fresh module "module", builds `DatasetInput` from
  // each document of `datasets` (in order), `TaskParameters` from `para` when it is a non-empty
  // mapping, and `TaskSchema` from the descriptor of those.
  SchemaCheck check_task(const std::string& text, const std::vector<Json>& datasets, const Json& para);

  // Registration: runs the schema text in a fresh module "task_schema" and reads its members.
  SchemaMembers load_schema(const std::string& text);

  // The worker's Python source (the benchmark runs it in a fresh interpreter per request).
  static const std::string& driver();

 private:
  struct Request;
  using RequestPtr = std::shared_ptr<Request>;

  Json run(Json request);  // on the caller's thread: queues the request and waits for its answer
  void thread_body();
  void serve_step(std::vector<RequestPtr>& starting);
  std::optional<std::string> start_worker();
  void send(const RequestPtr& request);
  void take_answers();
  void check_deadlines();
  void worker_failed(const std::string& why, bool use_exit_text);
  void stop_worker();
  void complete(const RequestPtr& request, Json answer);
  void log_output();
  bool stopping() const;

  const SchemaRunnerSettings _settings;

  mutable std::mutex _mutex;      // guards _queue, _stop and the answers of the requests
  std::condition_variable _wake;  // the runner's thread: a request or the stop
  std::condition_variable _done;  // the callers: an answer
  std::deque<RequestPtr> _queue;
  bool _stop = false;
  std::once_flag _joined;

  // Touched only on _thread.
  std::unique_ptr<ChildProcess> _worker;
  std::string _worker_dir;                     // the worker's private folder
  std::map<std::string, RequestPtr> _running;  // sent, by nonce; answered or not
  std::thread _thread;
};

}  // namespace tolvo::core
