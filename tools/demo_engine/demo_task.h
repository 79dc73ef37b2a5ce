#pragma once
// The demo engine's one task type, for schema "tolvo_demo_steps": it counts `steps` steps of
// `step_seconds` each, reporting its progress after every step, and ends FINISHED; an abort ends
// the current step's wait at once and the task ends ABORTED. A dataset request is answered
// with its own dataset id and body, after `request_body.delay_seconds` (at most 60).
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tolvo/engine/engine.h"
#include "tolvo/engine/engine_task.h"

namespace tolvo::demo {

inline constexpr const char* kDemoSchemaId = "tolvo_demo_steps";

class DemoTask : public engine::EngineTask {
 public:
  // Throws EngineException (-100) naming the parameter when `steps` or `step_seconds` is out of
  // range or of another kind.
  DemoTask(const core::EngineTaskProperties& properties, engine::Engine& engine);

  core::EngineTaskProperties properties() override { return properties_base(); }
  std::pair<int64_t, std::string> abort() override;
  core::DatasetResponse request_dataset(const core::DatasetRequest& dataset_request) override;

  int64_t steps() const { return _steps; }
  double step_seconds() const { return _step_seconds; }

 protected:
  void run() override;

 private:
  int64_t _steps = 5;
  double _step_seconds = 1.0;
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _aborted = false;  // guarded by _mutex
};

// The demo engine's schemas: one entry, "tolvo_demo_steps".
std::vector<engine::TaskSchemaEntry> demo_schemas();

}  // namespace tolvo::demo
