#pragma once
// Task schemas are Python source written by engine makers. They never run inside the service:
// the SchemaRunner keeps one warm Python worker (Debian's interpreter, isolated mode, its driver
// given by -c) that forks a child per request, so that every schema run gets a clean copy of an
// interpreter with pydantic already loaded. A schema that loops, prints for ever, exits or kills
// itself costs that one request; the worker is restarted after a crash or a time-out.
//
// The worker is started and stopped on the runner's own long-lived thread, because the
// parent-death signal of a child follows the thread that forked it. One request is in flight at
// a time; callers on other threads wait their turn.
//
// Requests carry whole dataset documents and task parameters: they are never logged. What the
// schemas print is logged at debug level.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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
  // The worker's start, up to the moment it is ready for requests (it loads pydantic first).
  std::chrono::milliseconds start_timeout{30000};
};

enum class SchemaOutcome {
  OK,           // the schema ran and accepted
  SYNTAX_ERROR, // the text does not compile
  VALUE_ERROR,  // a type or value error (every validation failure of pydantic is one)
  OTHER_ERROR,  // another exception left the schema (SystemExit included)
  FAILED,       // no answer from the schema: time-out, the child died, the worker cannot start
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

  // Task creation: runs the schema text in a fresh module "module", builds `DatasetInput` from
  // each document of `datasets` (in order), `TaskParameters` from `para` when it is a non-empty
  // mapping, and `TaskSchema` from the descriptor of those.
  SchemaCheck check_task(const std::string& text, const std::vector<Json>& datasets, const Json& para);

  // Registration: runs the schema text in a fresh module "task_schema" and reads its members.
  SchemaMembers load_schema(const std::string& text);

  // The worker's Python source (the benchmark runs it in a fresh interpreter per request).
  static const std::string& driver();

 private:
  Json exchange(const Json& request);  // on the runner's thread
  std::optional<std::string> start_worker();
  void stop_worker();
  void run_on_thread(const std::function<void()>& job);
  void thread_body();
  void log_output();

  const SchemaRunnerSettings _settings;
  std::mutex _request_mutex;  // one request in flight

  std::mutex _mutex;  // guards _job and _stop
  std::condition_variable _cv;
  const std::function<void()>* _job = nullptr;
  bool _stop = false;

  std::unique_ptr<ChildProcess> _worker;  // touched only on _thread
  std::thread _thread;
};

}  // namespace tolvo::core
