/*
 * Runs a task whose only work is waiting, and supplies the factory through which an engine makes
 * it. The constructor checks the parameters and throws on bad ones, so run works only with values
 * in range. run and abort are expected on different threads and share _aborted: abort sets it and
 * wakes the condition variable, and run alone turns it into the final state. demo_schemas ties the
 * schema id to a lambda that builds a DemoTask.
 */
#include "tools/demo_engine/demo_task.h"

#include <algorithm>

#include <chrono>
#include <cmath>
#include <thread>

#include "tolvo/core/model/logging_config.h"

namespace tolvo::demo {

using core::EngineTaskState;
using core::Json;
using engine::EngineException;
using engine::EngineExceptionCode;

namespace {

// A number of the parameters; booleans are no numbers here. Numbers arrive as doubles.
bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

[[noreturn]] void refuse(const std::string& message) {
  throw EngineException(EngineExceptionCode::TASK_CREATION_FAILED, message);
}

}  // namespace

DemoTask::DemoTask(const core::EngineTaskProperties& properties, engine::Engine& engine)
    : EngineTask(properties, engine) {
  const Json& para = _para;
  if (para.is_object() && para.contains("steps")) {
    const Json& v = para["steps"];
    // NAN stands for a value of the wrong kind, so the isfinite test below refuses "3" or true
    // along with real infinities.
    const double d = is_number(v) ? v.get<double>() : NAN;
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > 10000)
      refuse("steps must be an integral number from 0 to 10000");
    _steps = int64_t(d);
  }
  if (para.is_object() && para.contains("step_seconds")) {
    const Json& v = para["step_seconds"];
    const double d = is_number(v) ? v.get<double>() : NAN;
    if (!std::isfinite(d) || d < 0 || d > 3600) refuse("step_seconds must be a number from 0 to 3600");
    _step_seconds = d;
  }
}

std::pair<int64_t, std::string> DemoTask::abort() {
  {
    // Setting the flag under the mutex keeps run from testing it, missing the notification and
    // then sleeping through the whole step.
    std::lock_guard lock(_mutex);
    _aborted = true;
  }
  _cv.notify_all();
  return {0, "OK"};
}

void DemoTask::run() {
  set_state(EngineTaskState::RUNNING);
  const auto step = std::chrono::duration<double>(_step_seconds);
  for (int64_t i = 1; i <= _steps; ++i) {
    {
      std::unique_lock lock(_mutex);
      // wait_for returns the flag's value: true on an abort, false once the step's time is over. A
      // spurious wake-up does not shorten the step.
      if (_cv.wait_for(lock, step, [this] { return _aborted; })) break;
    }
    const double done = double(i) / double(_steps);
    set_progress(core::TaskProgress(Json{{"total", done}, {"stages", {{"steps", {{"stage_name", "steps"}, {"progress", done}}}}}}));
  }
  bool aborted;
  {
    std::lock_guard lock(_mutex);
    // Read again after the loop, so that an abort arriving after the last wait still counts.
    aborted = _aborted;
  }
  if (aborted) {
    if (state() != EngineTaskState::ABORTED) set_state(EngineTaskState::ABORTED);
    return;
  }
  // With no steps the loop never reports, so the full progress is set here.
  if (_steps == 0) set_progress(core::TaskProgress(Json{{"total", 1.0}}));
  set_state(EngineTaskState::FINISHED);
}

core::DatasetResponse DemoTask::request_dataset(const core::DatasetRequest& dataset_request) {
  const Json& body = dataset_request.request_body();
  if (body.is_object() && body.contains("delay_seconds") && is_number(body["delay_seconds"])) {
    const double delay = std::min(60.0, body["delay_seconds"].get<double>());
    if (std::isfinite(delay) && delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  return core::DatasetResponse(Json{{"code", 0},
                                    {"message", "OK"},
                                    {"body", {{"dataset_id", dataset_request.dataset_id()}, {"request_body", body}}}});
}

std::vector<engine::TaskSchemaEntry> demo_schemas() {
  return {engine::TaskSchemaEntry{std::string(kDemoSchemaId),
                                  [](const core::EngineTaskProperties& p, engine::Engine& e) {
                                    return std::make_shared<DemoTask>(p, e);
                                  }}};
}

}  // namespace tolvo::demo
