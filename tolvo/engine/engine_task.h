#pragma once
// The base of every task that runs inside an engine. Engine programs derive their task types
// from it and name them in their task schemas; the engine builds one per accepted assignment.
// The base keeps the task's identity, lists, state and progress, reports every change of state
// or progress to the engine, and offers dataset operations that keep the task's output list in
// step with the stored task document.
//
// Work runs on a worker the task owns: start() runs the virtual run() there; threads a task
// starts of its own end before run() returns. The engine calls start() once it has recorded the
// task, so a factory must not start work in the task's constructor.
//
// Locks (see also engine.h): the update mutex serialises one whole change of the task (field
// write, the engine's bookkeeping and store write); it is taken before the engine lock and never
// under it. The leaf lock guards _state and _progress only, so that the engine's snapshot can
// read them under the engine lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/util/json.h"

namespace tolvo::engine {

using core::Json;
class Engine;

// Why a progress cannot be reported (a stage name that is empty, holds "." or is not UTF-8, or a
// number that is not finite), or none when it can. The service unflattens at every dot, and the
// wire converter would refuse the whole state message.
std::optional<std::string> progress_problem(const core::TaskProgress& progress);

class EngineTask : public std::enable_shared_from_this<EngineTask> {
 public:
  EngineTask(const core::EngineTaskProperties& properties, Engine& engine);
  virtual ~EngineTask();
  EngineTask(const EngineTask&) = delete;
  EngineTask& operator=(const EngineTask&) = delete;

  // The task's full record; the engine stores it once the task is recorded.
  virtual core::EngineTaskProperties properties() = 0;
  // The base's share: id, schema_id, dataset_in, dataset_out, para, state and progress.
  core::EngineTaskProperties properties_base() const;

  const std::string& id() const { return _id; }
  core::EngineTaskState state() const;
  // The same state again logs a warning and reports nothing; a new one is stored, then reported.
  void set_state(core::EngineTaskState new_state);
  core::TaskProgress progress() const;
  // Reports the flat keys that differ from the current progress. A refused progress (see
  // progress_problem) is logged and changes nothing.
  void set_progress(const core::TaskProgress& new_progress);
  // Reports the state and the progress's difference in one change, and keeps both.
  void update_state_progress(std::optional<core::EngineTaskState> new_state = std::nullopt,
                             std::optional<core::TaskProgress> new_progress = std::nullopt);

  // The base refuses both.
  virtual std::pair<int64_t, std::string> abort();
  virtual core::DatasetResponse request_dataset(const core::DatasetRequest& dataset_request);

  // ---- datasets. None raises: store failures come back as the managers' failure values.
  std::optional<Json> get_dataset_meta(const std::string& dataset_id);
  // Stamps the task's owner, "viewers", "editors", name (when empty) and origin; the output lists
  // and the stored task document are not touched.
  std::optional<core::Dataset> create_dataset(core::Dataset properties,
                                              const std::optional<core::DatasetCreateOptions>& options = std::nullopt);
  int64_t delete_dataset(const std::string& dataset_id);
  int64_t update_dataset(const std::string& dataset_id, const Json& update_fields);
  std::optional<std::vector<Json>> get_dataset_items(const std::string& ds_id, int64_t start = 0, int64_t count = 1,
                                                     bool keep_order = true);
  // Creates the dataset and pushes its id onto the stored task document; when the push does not
  // go through the dataset is deleted again and none is returned.
  std::optional<core::Dataset> add_dataset_out(core::Dataset dataset,
                                               const std::optional<core::DatasetCreateOptions>& options = std::nullopt);
  bool delete_dataset_out(const std::string& dataset_id);
  // `update` names the dataset under "id" (taken out of the caller's mapping).
  int64_t update_dataset_out(Json& update);

  // ---- read-outs
  bool ready() const { return _ready.load(); }
  std::vector<std::string> dataset_out() const;
  std::vector<core::Dataset> dataset_out_meta() const;

  // ---- the worker
  void start();
  // True once run() has returned (or when the task was never started).
  bool work_done() const { return _work_done.load(); }
  void join();

 protected:
  // The task's work, on its worker. The base does nothing.
  virtual void run() {}

  Engine& engine() { return _engine; }

  const std::string _id;
  const std::string _name;
  const std::string _owner;
  const std::vector<std::string> _viewers;
  const std::vector<std::string> _editors;
  const std::vector<std::string> _dataset_in;
  const Json _para;
  const std::string _schema_id;
  const std::string _work_dir;

 private:
  friend class Engine;
  // Stores the fields for a change that the caller reports; returns the flat progress changes.
  Json _swap_progress(const core::TaskProgress& new_progress);
  std::optional<core::Dataset> _create_dataset(core::Dataset properties,
                                               const std::optional<core::DatasetCreateOptions>& options);

  Engine& _engine;  // not owned
  core::DatasetManager& _dm;
  std::atomic<bool> _ready{false};

  std::mutex _update_mutex;     // one whole change at a time; taken before the engine lock
  mutable std::mutex _leaf_mutex;  // guards _state and _progress; taken last
  core::EngineTaskState _state = core::EngineTaskState::CREATING;
  core::TaskProgress _progress = core::TaskProgress::initial();

  mutable std::mutex _datasets_mutex;  // guards the two output lists
  std::vector<std::string> _dataset_out;
  std::vector<core::Dataset> _dataset_out_meta;

  std::thread _worker;
  std::atomic<bool> _work_done{true};
};

}  // namespace tolvo::engine
