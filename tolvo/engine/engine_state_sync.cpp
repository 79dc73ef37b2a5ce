// State synchronisation: every change of a task's state or progress passes through
// update_task_state, which keeps the engine store up to date, frees the slot of a task that
// ended, and collects the changes as flat dotted keys until the reply loop sends them.
//
// Lock order: a task's update mutex, then the engine lock (_state_sync_mutex), then a task's
// leaf lock. The update mutex serialises one task's whole change, so a non-final change racing a
// final one can never overwrite it, and a slot is freed exactly once. Store writes run under the
// update mutex but never under the engine lock.
#include <algorithm>
#include <iostream>
#include <map>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/flatten.h"
#include "tolvo/engine/engine.h"

namespace tolvo::engine {

using core::EngineTaskState;

namespace {

bool is_task_state_value(int64_t value) {
  return core::enum_descriptor<core::TaskState>().member_name(value) != nullptr;
}

void merge_into(Json& target, const Json& flat) {
  for (const auto& [k, v] : flat.items()) target[k] = v;
}

}  // namespace

void Engine::update_task_state(EngineTask& task, std::optional<EngineTaskState> new_state,
                               const Json& new_progress_flat) {
  std::lock_guard update(task._update_mutex);
  _record_change(task, new_state, new_progress_flat);
}

void Engine::_record_change(EngineTask& task, std::optional<EngineTaskState> new_state, const Json& new_progress_flat) {
  Json task_update = Json::object();
  if (new_state) task_update["state"] = int(*new_state);
  if (new_progress_flat.is_object() && !new_progress_flat.empty()) {
    auto nested = core::unflatten(new_progress_flat);
    if (!nested) {
      TLOG_ERROR("task " + task.id() + ": progress changes refused: keys collide");
      return;
    }
    task_update["progress"] = std::move(*nested);
  }

  Json engine_update = Json::object();
  const bool ends = new_state && is_final(*new_state);
  {
    std::unique_lock lock(_state_sync_mutex);
    if (!_recording) return;
    auto it = std::find_if(_tasks.begin(), _tasks.end(), [&](const auto& t) { return t.get() == &task; });
    if (it == _tasks.end()) {
      std::string ids;
      for (const auto& t : _tasks) ids += t->id() + "\n";
      lock.unlock();
      TLOG_ERROR("task " + task.id() + " not found, new state (" +
                 (new_state ? std::to_string(int(*new_state)) : std::string("None")) + ")");
      std::cout << (ids.empty() ? std::string("\n") : ids) << std::flush;
      return;
    }
    if (task_update.empty()) return;
    if (ends) {
      _ended_tasks.push_back(*it);
      _tasks.erase(it);
      _state.set_free_slots(_state.free_slots() + 1);
      engine_update["engine"] = {{"free_slots", _state.free_slots()}};
    }
  }

  if (auto stored = core::flatten(task_update))
    _db_task_collection->update_one(Json{{"id", task.id()}}, Json{{"$set", *stored}});

  // CREATING (101) is no state the service knows: stored here, never synchronised.
  if (new_state && !is_task_state_value(int(*new_state))) task_update.erase("state");
  Json tasks_part = Json::object();
  tasks_part[task.id()] = std::move(task_update);
  Json nested = Json::object();
  nested["tasks"] = std::move(tasks_part);
  if (engine_update.contains("engine")) nested["engine"] = engine_update["engine"];
  auto flat = core::flatten(nested);
  if (!flat) return;
  // The final state as it is carried until the service shows it: with the task's last progress,
  // which an earlier message may have carried.
  std::optional<Json> final_entry;
  if (ends) {
    core::TaskProgress progress = core::TaskProgress::initial();
    {
      std::lock_guard leaf(task._leaf_mutex);
      progress = task._progress;
    }
    Json entry = Json::object();
    entry["state"] = int(*new_state);
    entry["progress"] = progress.to_json(true);
    Json whole = Json::object();
    whole["tasks"][task.id()] = std::move(entry);
    final_entry = core::flatten(whole);
  }
  std::lock_guard lock(_state_sync_mutex);
  if (!_recording) return;
  merge_into(_state_sync, *flat);
  if (final_entry) _unconfirmed_final_states[task.id()] = std::move(*final_entry);
}

bool Engine::_report_if_active(EngineTask& task, EngineTaskState state) {
  std::lock_guard update(task._update_mutex);
  {
    std::lock_guard lock(_state_sync_mutex);
    auto it = std::find_if(_tasks.begin(), _tasks.end(), [&](const auto& t) { return t.get() == &task; });
    if (it == _tasks.end()) return false;
    std::lock_guard leaf(task._leaf_mutex);
    task._state = state;
  }
  _record_change(task, state, Json::object());
  return true;
}

Json Engine::_init_state_sync() {
  Json nested = Json::object();
  std::vector<std::shared_ptr<EngineTask>> tasks;
  {
    const auto begin = std::chrono::steady_clock::now();
    std::lock_guard lock(_state_sync_mutex);
    // Superseded by the snapshot; final states not yet sent are in _unconfirmed_final_states.
    _state_sync = Json::object();
    nested["engine"] = _state.to_json(true);
    tasks = _tasks;
    _snapshot_lock_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count();
  }
  // Each task is read whole under its own leaf lock, outside the engine lock, so that task
  // threads are not held up by a large snapshot. A change recorded meanwhile is also pending and
  // goes out with the next state_sync, so nothing is lost.
  Json tasks_part = Json::object();
  for (const auto& task : tasks) {
    core::EngineTaskState state;
    core::TaskProgress progress = core::TaskProgress::initial();
    {
      std::lock_guard leaf(task->_leaf_mutex);
      state = task->_state;
      progress = task->_progress;
    }
    Json entry = Json::object();
    if (is_task_state_value(int(state))) entry["state"] = int(state);
    entry["progress"] = progress.to_json(true);
    tasks_part[task->id()] = std::move(entry);
  }
  if (!tasks_part.empty()) nested["tasks"] = std::move(tasks_part);
  std::string error;
  auto flat = core::flatten(nested, &error);
  if (!flat) {
    TLOG_ERROR("full state cannot be flattened: " + error);
    return Json::object();
  }
  return *flat;
}

Json Engine::_full_state(std::vector<std::string>* carried) {
  Json full = _init_state_sync();
  std::lock_guard lock(_state_sync_mutex);
  merge_into(full, _initial_task_state_sync_flat);
  for (const auto& [id, entry] : _unconfirmed_final_states) {
    merge_into(full, entry);
    if (carried) carried->push_back(id);
  }
  return full;
}

void Engine::_logged_in_with(const std::vector<std::string>& carried) {
  std::lock_guard lock(_state_sync_mutex);
  _state.set_login_state(core::EngineLoginState::LOG_IN);
  _initial_task_state_sync_flat = Json::object();
  // The service has read them with the login. Final states are never recorded twice for a task,
  // so an entry made after the snapshot is not among these.
  for (const std::string& id : carried) _unconfirmed_final_states.erase(id);
}

void Engine::_forget_final_states_the_service_shows() {
  std::vector<std::pair<std::string, Json>> unconfirmed;
  {
    std::lock_guard lock(_state_sync_mutex);
    for (const auto& [id, entry] : _unconfirmed_final_states) {
      const std::string key = "tasks." + id + ".state";
      if (entry.contains(key)) unconfirmed.emplace_back(id, entry[key]);
    }
  }
  if (unconfirmed.empty()) return;
  // Shown: the service's task records the state, or the task is gone or is no longer this
  // engine's (the service ignores this engine's reports of it then).
  constexpr size_t kChunk = 500;
  std::vector<std::string> shown;
  core::TolvoDatabase& tasks = _task_manager->task_collection();
  for (size_t from = 0; from < unconfirmed.size(); from += kChunk) {
    const size_t to = std::min(unconfirmed.size(), from + kChunk);
    Json ids = Json::array();
    for (size_t i = from; i < to; ++i) ids.push_back(unconfirmed[i].first);
    const std::optional<std::vector<Json>> docs = tasks.find_many(Json{{"id", {{"$in", ids}}}});
    if (!docs) return;  // the store logged why; asked again at the next check
    std::map<std::string, const Json*> by_id;
    for (const Json& doc : *docs)
      if (doc.is_object() && doc.contains("id") && doc["id"].is_string()) by_id[doc["id"].get<std::string>()] = &doc;
    for (size_t i = from; i < to; ++i) {
      const auto& [id, state] = unconfirmed[i];
      auto found = by_id.find(id);
      if (found == by_id.end()) {
        shown.push_back(id);
        continue;
      }
      const Json& doc = *found->second;
      const bool ours = doc.contains("engine_id") && doc["engine_id"] == _id;
      const std::optional<int64_t> sent = core::integer_value(state);
      const bool recorded = sent && doc.contains("state") && core::integer_value(doc["state"]) == sent;
      if (!ours || recorded) shown.push_back(id);
    }
  }
  std::lock_guard lock(_state_sync_mutex);
  for (const std::string& id : shown) _unconfirmed_final_states.erase(id);
}

Json Engine::unconfirmed_final_states() const {
  std::lock_guard lock(_state_sync_mutex);
  Json all = Json::object();
  for (const auto& [id, entry] : _unconfirmed_final_states) merge_into(all, entry);
  return all;
}

Json Engine::_take_state_sync() {
  std::lock_guard lock(_state_sync_mutex);
  Json taken = std::move(_state_sync);
  _state_sync = Json::object();
  return taken;
}

Json Engine::pending_changes() const {
  std::lock_guard lock(_state_sync_mutex);
  return _state_sync;
}

std::vector<std::shared_ptr<EngineTask>> Engine::active_tasks() const {
  std::lock_guard lock(_state_sync_mutex);
  return _tasks;
}

void Engine::_reap_ended_tasks(bool all) {
  std::vector<std::shared_ptr<EngineTask>> done;
  {
    std::lock_guard lock(_state_sync_mutex);
    auto keep = std::stable_partition(_ended_tasks.begin(), _ended_tasks.end(),
                                      [all](const auto& t) { return !(all || t->work_done()); });
    done.assign(std::make_move_iterator(keep), std::make_move_iterator(_ended_tasks.end()));
    _ended_tasks.erase(keep, _ended_tasks.end());
  }
  for (auto& t : done) t->join();
}

void Engine::_stop_tasks() {
  std::vector<std::shared_ptr<EngineTask>> active;
  {
    std::lock_guard lock(_state_sync_mutex);
    _recording = false;
    active = _tasks;
  }
  for (auto& task : active) {
    try {
      task->abort();
    } catch (const std::exception& e) {
      TLOG_ERROR("abort of task " + task->id() + " failed: " + e.what());
    } catch (...) {
      TLOG_ERROR("abort of task " + task->id() + " failed");
    }
    task->join();
  }
  _reap_ended_tasks(true);
}

}  // namespace tolvo::engine
