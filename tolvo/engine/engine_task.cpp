/*
 * Carries one task through its life inside an engine: it loads the metadata of the output
 * datasets, runs the work on a thread it owns, and hands state and progress changes to the engine.
 * A change holds the update mutex from the field write through the engine's bookkeeping, while the
 * leaf lock is released before the engine is called. Progress is checked first, then swapped in
 * and reduced to a flat difference. The output dataset lists have a mutex of their own, held
 * across the store calls that add, update or remove an entry.
 */
#include "tolvo/engine/engine_task.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/engine/engine.h"

namespace tolvo::engine {

using core::EngineTaskState;
using core::TaskProgress;

namespace {

bool is_utf8(const std::string& text) { return core::sanitize_utf8(text) == text; }

// Flat keys of a progress, as the service stores them: "total", "stages.<name>.<field>".
Json flat_progress(const TaskProgress& progress) {
  return core::flatten(progress.to_json(true)).value_or(Json::object());
}

}  // namespace

// The first failing check gives the answer. A total of 0.5 with a stage named "a.b" passes the
// number test and is then refused for the dot.
std::optional<std::string> progress_problem(const TaskProgress& progress) {
  const Json& total = progress.get("total");
  if (!total.is_number() || !std::isfinite(total.get<double>())) return std::string("total is not a finite number");
  const Json& stages = progress.get("stages");
  if (!stages.is_object()) return std::nullopt;
  for (const auto& [name, stage] : stages.items()) {
    if (name.empty()) return std::string("a stage name is empty");
    // In flat form the name is one step of a dotted key: stage "a.b" would give
    // "stages.a.b.progress", which unflattens to a stage "a" holding "b".
    if (name.find('.') != std::string::npos) return std::string("a stage name contains \".\"");
    if (!is_utf8(name)) return std::string("a stage name is not UTF-8");
    if (!stage.is_object()) return std::string("a stage is not a mapping");
    // stage_name is optional: an absent or non-text value skips the UTF-8 test.
    const Json& text = stage.contains("stage_name") ? stage["stage_name"] : Json();
    if (text.is_string() && !is_utf8(text.get<std::string>())) return std::string("a stage_name is not UTF-8");
    // Unlike stage_name, progress is required: an absent one becomes null here and fails the
    // number test.
    const Json& p = stage.contains("progress") ? stage["progress"] : Json();
    if (!p.is_number() || !std::isfinite(p.get<double>())) return std::string("a stage progress is not a finite number");
  }
  return std::nullopt;
}

// Members are initialised in declaration order, so the identity fields are set when
// get_dataset_manager receives the half-built task, but the output lists, the locks and the state
// are not.
EngineTask::EngineTask(const core::EngineTaskProperties& properties, Engine& engine)
    : _id(properties.id()),
      _name(properties.name().value_or("")),
      _owner(properties.owner().value_or("")),
      _viewers(properties.viewers()),
      _editors(properties.editors()),
      _dataset_in(properties.dataset_in()),
      _para(properties.para()),
      _schema_id(properties.schema_id()),
      _work_dir(properties.work_dir().value_or("")),
      _engine(engine),
      _dm(engine.get_dataset_manager(*this)),
      _dataset_out(properties.dataset_out()) {
  for (const std::string& ds_id : _dataset_out) {
    std::optional<Json> meta = _dm.get_dataset_meta(ds_id);
    // The id stays in _dataset_out even when its metadata is absent or unusable, so the two lists
    // can differ in length.
    if (!meta || !meta->is_object() || meta->empty()) continue;
    try {
      _dataset_out_meta.emplace_back(*meta);
    } catch (const core::RecordError&) {
      TLOG_ERROR("invalid dataset meta: " + core::redacted_json_text(*meta));
    }
  }
}

EngineTask::~EngineTask() {
  // The worker holds the task, so the last owner can be the worker itself: it cannot join itself.
  if (_worker.joinable()) {
    // Detaching leaves the thread object not joinable; destroying a joinable std::thread would
    // terminate the process.
    if (_worker.get_id() == std::this_thread::get_id())
      _worker.detach();
    else
      _worker.join();
  }
}

core::EngineTaskProperties EngineTask::properties_base() const {
  Json record = {{"id", _id},
                 {"schema_id", _schema_id},
                 {"dataset_in", core::fields::json_texts(_dataset_in)},
                 {"dataset_out", core::fields::json_texts(dataset_out())},
                 {"para", _para}};
  std::lock_guard leaf(_leaf_mutex);
  record["state"] = int(_state);
  record["progress"] = _progress.to_json(true);
  return core::EngineTaskProperties(record);
}

EngineTaskState EngineTask::state() const {
  std::lock_guard leaf(_leaf_mutex);
  return _state;
}

TaskProgress EngineTask::progress() const {
  std::lock_guard leaf(_leaf_mutex);
  return _progress;
}

// The comparison and the write share one hold of the leaf lock. It is released before
// _record_change, because the engine's snapshot takes it while holding the engine lock, and the
// opposite order could deadlock.
void EngineTask::set_state(EngineTaskState new_state) {
  std::lock_guard update(_update_mutex);
  bool same;
  {
    std::lock_guard leaf(_leaf_mutex);
    same = new_state == _state;
    if (!same) _state = new_state;
  }
  if (same) {
    TLOG_WARNING("task (" + _id + ") new state is the same as the old state: " + std::to_string(int(new_state)));
    return;
  }
  _engine._record_change(*this, new_state, Json::object());
}

Json EngineTask::_swap_progress(const TaskProgress& new_progress) {
  std::lock_guard leaf(_leaf_mutex);
  const Json old_flat = flat_progress(_progress);
  _progress = new_progress;
  return core::flat_difference(old_flat, flat_progress(_progress));
}

void EngineTask::set_progress(const TaskProgress& new_progress) {
  if (auto problem = progress_problem(new_progress)) {
    TLOG_ERROR("task (" + _id + ") progress refused: " + *problem);
    return;
  }
  // Held through _record_change, so that changes reach the engine in the order in which they were
  // written to the fields.
  std::lock_guard update(_update_mutex);
  const Json changes = _swap_progress(new_progress);
  _engine._record_change(*this, std::nullopt, changes);
}

// A refused progress drops the whole call, a given state included, so the check comes before any
// write. Unlike in set_state, a state equal to the current one is reported too.
void EngineTask::update_state_progress(std::optional<EngineTaskState> new_state,
                                       std::optional<TaskProgress> new_progress) {
  if (new_progress) {
    if (auto problem = progress_problem(*new_progress)) {
      TLOG_ERROR("task (" + _id + ") progress refused: " + *problem);
      return;
    }
  }
  std::lock_guard update(_update_mutex);
  Json changes = Json::object();
  if (new_progress) changes = _swap_progress(*new_progress);
  if (new_state) {
    std::lock_guard leaf(_leaf_mutex);
    _state = *new_state;
  }
  _engine._record_change(*this, new_state, changes);
}

std::pair<int64_t, std::string> EngineTask::abort() { return {-1, "unsupported operation"}; }

core::DatasetResponse EngineTask::request_dataset(const core::DatasetRequest&) {
  return core::DatasetResponse(Json{{"code", -1}, {"message", "unsupported"}});
}

// ---- datasets

std::optional<Json> EngineTask::get_dataset_meta(const std::string& dataset_id) { return _dm.get_dataset_meta(dataset_id); }

// The caller holds _datasets_mutex, which is not recursive; that is why add_dataset_out comes here
// and not to create_dataset. Owner, viewers, editors and origin replace whatever the caller set,
// while a non-empty name is kept.
std::optional<core::Dataset> EngineTask::_create_dataset(core::Dataset properties,
                                                         const std::optional<core::DatasetCreateOptions>& options) {
  properties.set("owner", _owner);
  properties.set("viewers", core::fields::json_texts(_viewers));
  properties.set("editors", core::fields::json_texts(_editors));
  if (properties.name().empty()) properties.set("name", _name);
  properties.set("origin", _id);
  std::optional<core::Dataset> created = _dm.create_dataset(properties, options);
  if (created) _dataset_out_meta.push_back(*created);
  return created;
}

std::optional<core::Dataset> EngineTask::create_dataset(core::Dataset properties,
                                                        const std::optional<core::DatasetCreateOptions>& options) {
  std::lock_guard lists(_datasets_mutex);
  return _create_dataset(std::move(properties), options);
}

int64_t EngineTask::delete_dataset(const std::string& dataset_id) { return _dm.delete_dataset(dataset_id); }

int64_t EngineTask::update_dataset(const std::string& dataset_id, const Json& update_fields) {
  try {
    return _dm.update_dataset(dataset_id, update_fields);
  } catch (const std::invalid_argument& e) {
    TLOG_ERROR("Fail to update dataset " + dataset_id + ": " + e.what());
    return -1;
  }
}

std::optional<std::vector<Json>> EngineTask::get_dataset_items(const std::string& ds_id, int64_t start, int64_t count,
                                                               bool keep_order) {
  return _dm.get_dataset_items(ds_id, start, count, keep_order);
}

std::optional<core::Dataset> EngineTask::add_dataset_out(core::Dataset dataset,
                                                         const std::optional<core::DatasetCreateOptions>& options) {
  // One hold covers the creation, the push and the list update, so ids added through this task
  // enter _dataset_out in the order in which they were pushed to the store.
  std::lock_guard lists(_datasets_mutex);
  // The printable form for the log line leaves out credentials values (a source may hold them).
  const std::string given =
      core::Record::from_stored(dataset.record_type(), core::redact_credentials(dataset.stored())).str();
  // The text for the log has to exist before this move, since the dataset's content cannot be
  // relied on afterwards.
  std::optional<core::Dataset> created = _create_dataset(std::move(dataset), options);
  if (!created) {
    TLOG_ERROR("Fail to create dataset for task " + _id + ": " + given);
    return std::nullopt;
  }
  const std::string new_id = created->id();
  const int64_t ret = _engine.task_manager().append_dataset_out(_id, new_id);
  // Zero means that no task document matched and a negative value that the store failed; both lead
  // to the removal below.
  if (ret > 0) {
    _dataset_out.push_back(new_id);
    return created;
  }
  TLOG_ERROR("Fail to append new dataset to the task, remove the newly added dataset: " + new_id +
             " ret: " + std::to_string(ret));
  _dm.delete_dataset(new_id);
  // _create_dataset has already listed the record, so undoing the creation must take it out of the
  // metadata list as well.
  auto it = std::find_if(_dataset_out_meta.begin(), _dataset_out_meta.end(),
                         [&](const core::Dataset& d) { return d.id() == new_id; });
  if (it != _dataset_out_meta.end()) _dataset_out_meta.erase(it);
  return std::nullopt;
}

bool EngineTask::delete_dataset_out(const std::string& dataset_id) {
  std::lock_guard lists(_datasets_mutex);
  auto it = std::find_if(_dataset_out_meta.begin(), _dataset_out_meta.end(),
                         [&](const core::Dataset& d) { return d.id() == dataset_id; });
  // An id without loaded metadata ends here, before either store is touched.
  if (it == _dataset_out_meta.end()) return false;
  _dataset_out_meta.erase(it);
  auto listed = std::find(_dataset_out.begin(), _dataset_out.end(), dataset_id);
  if (listed != _dataset_out.end()) _dataset_out.erase(listed);
  if (_engine.dataset_manager().delete_dataset(dataset_id) <= 0) return false;
  // Writes the whole remaining list over the stored one: removing "a" from ["a", "b"] stores
  // ["b"].
  return _engine.task_manager().update_task(_id, Json{{"dataset_out", core::fields::json_texts(_dataset_out)}}) > 0;
}

int64_t EngineTask::update_dataset_out(Json& update) {
  std::string ds_id;
  // Taking the id out keeps it from being treated as a field to change. An id that is not text
  // leaves ds_id empty, which matches no record, so the call returns 0.
  if (update.is_object() && update.contains("id")) {
    if (update["id"].is_string()) ds_id = update["id"].get<std::string>();
    update.erase("id");
  }
  std::lock_guard lists(_datasets_mutex);
  auto it = std::find_if(_dataset_out_meta.begin(), _dataset_out_meta.end(),
                         [&](const core::Dataset& d) { return !ds_id.empty() && d.id() == ds_id; });
  if (it == _dataset_out_meta.end()) return 0;
  Json changed = Json::object();
  if (update.is_object()) {
    for (const auto& [key, value] : update.items()) {
      // Only fields that the record already has and whose value differs are sent. If the name is
      // "a" and the record has no "x", the update {"name": "b", "x": 1} sends just {"name": "b"}.
      if (!it->has(key) || it->get(key) == value) continue;
      it->set(key, value);
      changed[key] = value;
    }
  }
  return update_dataset(ds_id, changed);
}

std::vector<std::string> EngineTask::dataset_out() const {
  std::lock_guard lists(_datasets_mutex);
  return _dataset_out;
}

std::vector<core::Dataset> EngineTask::dataset_out_meta() const {
  std::lock_guard lists(_datasets_mutex);
  return _dataset_out_meta;
}

// ---- the worker

void EngineTask::start() {
  // A finished worker stays joinable until join(), so a second start without a join in between
  // does nothing.
  if (_worker.joinable()) return;
  // Cleared before the thread exists, so that the true set by a worker that finishes at once is
  // not overwritten.
  _work_done = false;
  // The captured shared pointer keeps the task alive while run() executes. shared_from_this throws
  // unless a shared_ptr already owns the task.
  _worker = std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "Engine Task");
    // An exception leaving a thread function would terminate the process, so both handlers log it
    // and _work_done is set either way.
    try {
      self->run();
    } catch (const std::exception& e) {
      TLOG_ERROR_AS("run", "task (" + self->_id + ") work ended by an error: " + e.what());
    } catch (...) {
      TLOG_ERROR_AS("run", "task (" + self->_id + ") work ended by an unknown error");
    }
    self->_work_done = true;
  });
}

void EngineTask::join() {
  // Called from the worker itself this returns at once, because a thread that joins itself fails
  // or deadlocks.
  if (_worker.joinable() && _worker.get_id() != std::this_thread::get_id()) _worker.join();
}

}  // namespace tolvo::engine
