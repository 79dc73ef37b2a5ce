#include "tolvo/core/dataset/dataset_builder.h"

#include <chrono>
#include <cstdio>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

namespace {

constexpr const char* kWorkerName = "_start";

// The builder whose worker runs on this thread (set by the worker itself).
thread_local DatasetBuilder* worker_builder = nullptr;

Json state_update(DatasetState state) { return Json{{"state", static_cast<int64_t>(state)}}; }

std::string seconds_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", seconds);
  return buf;
}

}  // namespace

DatasetBuilder::DatasetBuilder(DatasetManager& dm, std::string ds_id,
                               std::optional<DatasetCreateOptions> options, bool on_creation)
    : _dm(dm), _ds_id(std::move(ds_id)), _options(std::move(options)) {
  // Held from before the first BUILDING write until the end state is written, so that a manager
  // started meanwhile (in any process) can tell a running build from one whose process died.
  std::string error;
  _build_lock = LivenessLock::hold(_dm.build_lock_path(_ds_id), &error);
  if (!_build_lock) TLOG_WARNING("dataset " + _ds_id + " is built without a build lock: " + error);
  if (!on_creation) {
    // Items are added only to a dataset that is complete; it is marked building right away, so
    // that no task takes it for complete while the build runs.
    const std::optional<Json> meta = _dm.get_dataset_meta(_ds_id);
    const bool complete = meta && meta->is_object() && meta->contains("state") &&
                          (*meta)["state"].is_number_integer() &&
                          (*meta)["state"].get<int64_t>() == static_cast<int64_t>(DatasetState::COMPLETE);
    if (!complete) {
      if (_build_lock) _build_lock->release_and_remove();
      throw DatasetBuilderError("dataset is not in complete state");
    }
    _dm.update_dataset(_ds_id, state_update(DatasetState::BUILDING));
    _marked_building = true;
  }
}

DatasetBuilder::~DatasetBuilder() {
  if (_marked_building && !_worker_started) {
    // The concrete constructor failed, or the builder was never launched: the dataset's content
    // did not change, so it is complete as before.
    try {
      _dm.update_dataset(_ds_id, state_update(DatasetState::COMPLETE));
    } catch (...) {
      TLOG_ERROR("failed to restore the state of dataset " + _ds_id);
    }
  }
  if (!_worker_started && _build_lock) _build_lock->release_and_remove();
  // launch()'s deleter has joined the worker already; this covers a builder whose owner did not
  // come through it. A worker cannot be joined from its own thread: it is left to end alone.
  if (_thread.joinable()) {
    if (on_worker_thread()) {
      _thread.detach();
    } else {
      _abort.store(true);
      _thread.join();
    }
  }
}

void DatasetBuilder::_run_worker() {
  _thread = std::thread([this] {
    worker_builder = this;
    _worker_id.store(std::this_thread::get_id());
    _start();
  });
  _worker_id.store(_thread.get_id());
  _worker_started = true;
}

void DatasetBuilder::_stop_before_destruction() noexcept {
  // Dropping a builder whose worker still runs cannot wait for a complete build: the worker
  // would outlive the object.
  if (!finished()) abort();
  join();
}

void DatasetBuilder::abort() { _abort.store(true); }

void DatasetBuilder::abort_for_deletion() {
  _deleting.store(true);
  _abort.store(true);
}

DatasetBuilder* DatasetBuilder::current() { return worker_builder; }

bool DatasetBuilder::on_worker_thread() const {
  const std::thread::id worker = _worker_id.load();
  return worker != std::thread::id() && std::this_thread::get_id() == worker;
}

void DatasetBuilder::join() {
  if (on_worker_thread()) return;
  std::lock_guard<std::mutex> lock(_join_mutex);
  if (_thread.joinable()) _thread.join();
}

void DatasetBuilder::fail_build(const std::string& cause) {
  std::lock_guard<std::mutex> lock(_fail_mutex);
  if (_fail_cause.empty()) _fail_cause = cause.empty() ? std::string("build failed") : cause;
}

void DatasetBuilder::_end_corrupted(const std::string& cause) noexcept {
  try {
    TLOG_ERROR_AS(kWorkerName, "dataset build failed - " + _ds_id + ": " + cause);
    _state.store(DatasetState::CORRUPTED);
    _dm.update_dataset(_ds_id, state_update(DatasetState::CORRUPTED));
  } catch (const std::exception& e) {
    TLOG_ERROR_AS(kWorkerName, "failed to mark dataset " + _ds_id + " corrupted: " + e.what());
  } catch (...) {
    TLOG_ERROR_AS(kWorkerName, "failed to mark dataset " + _ds_id + " corrupted");
  }
}

void DatasetBuilder::_start() noexcept {
  _build();
  // The end state is written: the proof of life goes (a dataset still BUILDING now was left so
  // by a write that failed, and the next manager takes it for interrupted).
  if (_build_lock) _build_lock->release_and_remove();
  _finished.store(true);
}

void DatasetBuilder::_build() noexcept {
  std::string failure;  // the first cause that makes the build fail
  try {
    _state.store(DatasetState::BUILDING);
    _dm.update_dataset(_ds_id, state_update(DatasetState::BUILDING));
    TLOG_INFO_AS(kWorkerName, "dataset builder started - " + std::to_string(total()));
    const auto started = std::chrono::steady_clock::now();

    bool aborted_build = false;
    std::unique_ptr<BatchIterator> batches = _item_iter();
    if (batches) {
      for (;;) {
        if (_abort.load()) break;
        std::optional<DataItemBatch> batch = batches->next();
        if (!batch || _abort.load()) break;
        if (batch->empty()) continue;  // every item of it was rejected: nothing to append
        const int64_t n = static_cast<int64_t>(batch->size());
        if (_dm.append_dataset_items(_ds_id, *batch)) {
          _done_cnt.fetch_add(n);
        } else {
          TLOG_WARNING_AS(kWorkerName, "failed to create data items for " + std::to_string(n) + " items");
          if (failure.empty()) failure = "failed to create data items for " + std::to_string(n) + " items";
        }
      }
      // The iterator ends here, before the end state: reads it started (metadata read ahead)
      // are over once it is gone.
      batches.reset();
    }
    // An abort asked for before the items ran out leaves the content partial, whether the
    // worker or the iterator saw it.
    aborted_build = _abort.load();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    TLOG_INFO_AS(kWorkerName, "dataset builder finished - " + std::to_string(done_cnt()) + " in " +
                                  seconds_text(seconds) + " seconds");

    if (_deleting.load()) {
      TLOG_INFO_AS(kWorkerName, "dataset " + _ds_id + " is being deleted; its build ends here");
      return;
    }
    if (aborted_build) {
      failure = "build aborted after " + std::to_string(done_cnt()) + " items";
    } else if (failure.empty()) {
      std::lock_guard<std::mutex> lock(_fail_mutex);
      failure = _fail_cause;
    }
    if (failure.empty() && total() > 0 && done_cnt() == 0) {
      failure = "no item appended of " + std::to_string(total()) + " expected";
    }
    if (!failure.empty()) {
      _end_corrupted(failure);
      return;
    }

    Json update_fields = state_update(DatasetState::COMPLETE);
    for (auto it = _customized_fields.begin(); it != _customized_fields.end(); ++it) {
      update_fields[it.key()] = it.value();
    }
    TLOG_INFO_AS(kWorkerName, "update dataset" + std::string(45, '-') + "> " + _ds_id + " with " +
                                  write_json(update_fields));
    _dm.update_dataset(_ds_id, update_fields);
    _state.store(DatasetState::COMPLETE);
  } catch (const std::exception& e) {
    if (_deleting.load()) {
      TLOG_ERROR_AS(kWorkerName, "dataset build of " + _ds_id + " ended by an error: " + e.what());
    } else {
      _end_corrupted(std::string("error in the dataset builder: ") + e.what());
    }
  } catch (...) {
    if (!_deleting.load()) _end_corrupted("unknown error in the dataset builder");
  }
}

}  // namespace tolvo::core
