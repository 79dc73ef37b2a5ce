// The task manager's scheduler: one thread that, every half second, offers the queued tasks of
// each schema to the engines and moves to their queues the parked tasks whose input datasets are
// complete. It never loses a task: a failed read or a failure during a pass puts the task in hand
// back where it was.
#include <chrono>
#include <exception>
#include <unordered_map>
#include <utility>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::core {

namespace {
constexpr auto kPassInterval = std::chrono::milliseconds(500);
}  // namespace

void TaskManager::_set_assigner(Assigner assigner) { _assigner = std::move(assigner); }

void TaskManager::start() {
  std::lock_guard lock(_scheduler_lock);
  if (_started || _quit) return;
  _started = true;
  _scheduler = std::thread([this] { _schedule(); });
}

void TaskManager::quit() {
  _stop_scheduler();
  TLOG_INFO("Task scheduler quit.");
}

void TaskManager::_stop_scheduler() {
  // One caller joins at a time, so that a second quit returns only once the thread has ended.
  std::lock_guard join_lock(_join_lock);
  std::thread scheduler;
  {
    std::lock_guard lock(_scheduler_lock);
    _quit = true;
    scheduler = std::move(_scheduler);
  }
  _wake.notify_all();
  if (scheduler.joinable()) scheduler.join();
}

void TaskManager::_schedule() {
  while (!_quit) {
    try {
      _schedule_pass();
    } catch (const std::exception& e) {
      TLOG_ERROR_AS("_schedule", std::string("Task scheduler pass failed: ") + e.what());
    } catch (...) {
      TLOG_ERROR_AS("_schedule", "Task scheduler pass failed.");
    }
    std::unique_lock lock(_scheduler_lock);
    _wake.wait_for(lock, kPassInterval, [this] { return _quit.load(); });
  }
  _drain_queues();
  // "Task scheduler quit." is logged by quit, once the thread has ended.
}

void TaskManager::_schedule_pass() {
  std::vector<std::string> schema_ids;
  {
    std::lock_guard lock(_queues_lock);
    for (const auto& entry : _queues) schema_ids.push_back(entry.first);
  }
  for (const std::string& schema_id : schema_ids) {
    if (_quit) return;
    _offer_queue(schema_id);
  }
  _release_parked_tasks();
}

std::optional<bool> TaskManager::_task_exists(const std::string& task_id) {
  std::optional<std::vector<Json>> found = _task_collection->find_many(Json{{"id", task_id}}, Json{{"id", 1}});
  if (!found) return std::nullopt;
  return !found->empty();
}

void TaskManager::_offer_queue(const std::string& schema_id) {
  while (!_quit) {
    std::optional<std::shared_ptr<Task>> item = _queue_take(schema_id);
    if (!item) return;
    std::shared_ptr<Task> task = std::move(*item);
    if (!task) {
      TLOG_ERROR("Got wrong task from queue (null)");
      continue;
    }
    try {
      std::optional<bool> exists = _task_exists(task->id());
      if (!exists) {
        // The store failed (and logged it): no deletion, the task waits for the next pass.
        _queue_put(schema_id, std::move(task));
        return;
      }
      if (!*exists) continue;  // deleted while queued
      switch (_assigner(task)) {
        case AssignOutcome::ASSIGNED:
          continue;
        case AssignOutcome::CANNOT_BE_SENT:
          // Offering it again would hold its queue's head for ever.
          task->set_state(TaskState::FAIL_ASSIGNED);
          TLOG_ERROR("Task " + task->id() + " cannot be sent to any engine, set to FAIL_ASSIGNED.");
          continue;
        case AssignOutcome::NOT_ASSIGNED:
          break;
      }
      _queue_put(schema_id, task);
      task->set_state(TaskState::QUEUING);
      return;
    } catch (const std::exception& e) {
      _queue_put(schema_id, task);
      TLOG_ERROR("Failed to offer task " + task->id() + ", kept on its queue: " + e.what());
      task->set_state(TaskState::QUEUING);
      return;
    }
  }
}

namespace {

enum class Hold { NONE, WAIT, CORRUPTED };

// What one input dataset does to a parked task: a missing document holds nothing back; one that
// is not COMPLETE holds it back (CORRUPTED for good).
Hold dataset_hold(DatasetManager* dm, const std::string& ds_id) {
  if (dm == nullptr) return Hold::NONE;
  std::optional<Json> doc = dm->get_dataset_meta(ds_id);
  if (!doc) return Hold::NONE;
  std::optional<int64_t> state;
  if (doc->is_object() && doc->contains("state")) state = integer_value((*doc)["state"]);
  if (state == static_cast<int64_t>(DatasetState::COMPLETE)) return Hold::NONE;
  if (state == static_cast<int64_t>(DatasetState::CORRUPTED)) return Hold::CORRUPTED;
  return Hold::WAIT;
}

}  // namespace

void TaskManager::_release_parked_tasks() {
  const std::vector<std::shared_ptr<Task>> parked = waiting_tasks();
  if (parked.empty()) return;
  // Each distinct dataset is read once per pass.
  std::unordered_map<std::string, Hold> holds;
  std::vector<std::shared_ptr<Task>> ready;
  std::vector<std::pair<std::shared_ptr<Task>, std::string>> corrupted;
  for (const auto& task : parked) {
    Hold hold = Hold::NONE;
    std::string held_by;
    for (const std::string& ds_id : task->dataset_in()) {
      auto it = holds.find(ds_id);
      if (it == holds.end()) it = holds.emplace(ds_id, dataset_hold(_dm, ds_id)).first;
      if (it->second != Hold::NONE) {
        hold = it->second;
        held_by = ds_id;
        break;
      }
    }
    if (hold == Hold::NONE) ready.push_back(task);
    if (hold == Hold::CORRUPTED) corrupted.emplace_back(task, held_by);
  }
  if (ready.empty() && corrupted.empty()) return;
  {
    std::lock_guard lock(_waiting_lock);
    std::erase_if(_waiting_tasks, [&](const std::shared_ptr<Task>& t) {
      for (const auto& r : ready)
        if (r == t) return true;
      for (const auto& c : corrupted)
        if (c.first == t) return true;
      return false;
    });
  }
  for (const auto& task : ready) _enqueue_task(task);
  for (const auto& [task, ds_id] : corrupted) {
    TLOG_ERROR("Input dataset " + ds_id + " of task " + task->id() + " is corrupted, set the task to CORRUPTED.");
    task->set_state(TaskState::CORRUPTED);
  }
}

void TaskManager::_drain_queues() {
  std::vector<std::shared_ptr<Task>> discarded;
  {
    std::lock_guard lock(_queues_lock);
    for (auto& entry : _queues) {
      while (auto task = entry.second.take()) discarded.push_back(std::move(*task));
    }
  }
}

}  // namespace tolvo::core
