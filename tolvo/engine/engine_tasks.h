#pragma once
// The engine's handle on the service's shared task collection: engine tasks record there which
// output datasets they added or removed. Two partial updates of one task document, each one
// update statement, so fields the service writes meanwhile (state, progress) stay as they are.
// The engine's own engine_data.db does not go through it.
#include <cstdint>
#include <memory>
#include <string>

#include "tolvo/core/model/task_records.h"
#include "tolvo/core/store/tolvo_database.h"
#include "tolvo/core/util/json.h"

namespace tolvo::engine {

using core::Json;

class EngineTaskManager {
 public:
  explicit EngineTaskManager(std::shared_ptr<core::TolvoDatabase> task_collection);

  // `$push` of the dataset id onto the task's `dataset_out`; the store's result unchanged
  // (documents changed, 0 for an unknown task, -1 on a store failure).
  int64_t append_dataset_out(const std::string& task_id, const std::string& dataset_id);
  // `$set` of the given field paths; the store's result unchanged.
  int64_t update_task(const std::string& task_id, const Json& update_field);

  core::TolvoDatabase& task_collection() { return *_task_collection; }

 private:
  std::shared_ptr<core::TolvoDatabase> _task_collection;
};

// The engine's view of a stored task: a TaskProperties that drops undeclared fields. (The
// client side has a ClientTask of its own.)
class ClientTask : public core::TaskProperties {
  TOLVO_RECORD_CLASS(ClientTask, core::TaskProperties)
};

}  // namespace tolvo::engine
