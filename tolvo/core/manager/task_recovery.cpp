// Recovery of the tasks that the store says an engine holds, once the engine's own word (its full
// state at login) or the engine list (at construction) shows that no engine holds them: an
// assignment that never reached its engine is queued again, any other such task is marked
// LOST_ENGINE. Without this a kill at the wrong moment leaves a task ASSIGNING or RUNNING for ever.
#include <exception>

#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::core {

namespace {

constexpr int kQueuing = static_cast<int>(TaskState::QUEUING);
constexpr int kLostEngine = static_cast<int>(TaskState::LOST_ENGINE);

// The states in which a task is on an engine, as far as the store knows.
Json held_states() {
  return Json::array({static_cast<int>(TaskState::ASSIGNING), static_cast<int>(TaskState::RUNNING),
                      static_cast<int>(TaskState::PAUSING), static_cast<int>(TaskState::PAUSED),
                      static_cast<int>(TaskState::RESUMING), static_cast<int>(TaskState::SUSPENDING),
                      static_cast<int>(TaskState::ABORTING), static_cast<int>(TaskState::RESTORING)});
}

// The condition that a member still holds the value that was read: a missing or null member must
// still be missing or null. A container cannot be compared in a filter and is left out (the id
// and state still pin the document).
void require_unchanged(Json& filter, const Json& doc, const char* key) {
  if (!doc.contains(key) || doc[key].is_null()) {
    filter[key] = Json{{"$exists", false}};
  } else if (!doc[key].is_structured()) {
    filter[key] = doc[key];
  }
}

// The filter of a write that must change nothing unless the task is still as it was read.
Json unchanged_filter(const Json& doc) {
  Json filter = Json{{"id", doc["id"]}};
  require_unchanged(filter, doc, "state");
  require_unchanged(filter, doc, "engine_id");
  return filter;
}

std::string engine_id_of(const Json& doc) {
  return doc.contains("engine_id") && doc["engine_id"].is_string() ? doc["engine_id"].get<std::string>()
                                                                     : std::string();
}

std::string state_text(const Json& doc) {
  return doc.contains("state") && doc["state"].is_number_integer() ? std::to_string(doc["state"].get<int64_t>())
                                                                     : std::string("?");
}

}  // namespace

bool TaskManager::_requeue_unassigned(const Json& doc, const Json& filter) {
  if (_task_collection->update_one(filter, Json{{"$set", {{"state", kQueuing}, {"engine_id", ""}}}}) != 1) {
    return false;  // changed meanwhile (assigned, reported on, deleted): not ours to take back
  }
  Json queued = doc;
  queued["state"] = kQueuing;
  queued["engine_id"] = "";
  try {
    _enqueue_task(std::make_shared<Task>(TaskProperties(queued), this));
  } catch (const std::exception& e) {
    // The record was valid a moment ago; the document says QUEUING and the next start queues it.
    TLOG_ERROR("Failed to queue task " + doc["id"].get<std::string>() + " again: " + e.what());
    return false;
  }
  return true;
}

void TaskManager::_reconcile_engine_tasks(EngineClient& engine, const std::set<std::string>& listed) {
  engine._begin_reconciliation();
  struct EndReconciliation {
    EngineClient& engine;
    ~EndReconciliation() { engine._end_reconciliation(); }
  } end{engine};

  const std::optional<std::vector<Json>> docs =
      _task_collection->find_many(Json{{"engine_id", engine.id()}, {"state", {{"$in", held_states()}}}}, nullptr, false);
  if (!docs) return;  // the store logged its error; the next login tries again
  for (const Json& doc : *docs) {
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) continue;
    const std::string id = doc["id"].get<std::string>();
    if (listed.count(id) > 0 || engine._assignment_in_flight(id)) continue;
    switch (_take_back(doc)) {
      case TakenBack::QUEUED:
        TLOG_WARNING("Task " + id + " never reached engine " + engine.id() + ", it is queued again.");
        break;
      case TakenBack::LOST:
        TLOG_WARNING("Task " + id + " (state " + state_text(doc) + ") is no longer held by engine " + engine.id() +
                     ": LOST_ENGINE.");
        break;
      case TakenBack::NOTHING:
        break;
    }
  }
}

TaskManager::TakenBack TaskManager::_take_back(const Json& doc) {
  const Json filter = unchanged_filter(doc);
  std::optional<TaskProperties> record;
  try {
    record.emplace(doc);
  } catch (const RecordError& e) {
    _mark_corrupted(doc, e.what(), filter);
    return TakenBack::NOTHING;
  }
  if (record->state() == TaskState::ASSIGNING) {
    return _requeue_unassigned(doc, filter) ? TakenBack::QUEUED : TakenBack::NOTHING;
  }
  return _task_collection->update_one(filter, Json{{"$set", {{"state", kLostEngine}}}}) == 1 ? TakenBack::LOST
                                                                                             : TakenBack::NOTHING;
}

void TaskManager::_recover_held_tasks() {
  const std::optional<std::vector<Json>> docs =
      _task_collection->find_many(Json{{"state", {{"$in", held_states()}}}}, nullptr, false);
  if (!docs) return;
  for (const Json& doc : *docs) {
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) continue;
    const std::string id = doc["id"].get<std::string>();
    const std::string eid = engine_id_of(doc);
    const bool registered = !eid.empty() && _em != nullptr && _em->_get_engine(eid) != nullptr;
    if (registered) continue;  // the engine's next login tells what it holds
    // An ASSIGNING one: a cancel or release clears the engine before the scheduler writes
    // QUEUING, and a kill in between leaves the task so.
    switch (_take_back(doc)) {
      case TakenBack::QUEUED:
        TLOG_WARNING("Task " + id + " was being assigned to " +
                     (eid.empty() ? std::string("no engine") : "engine " + eid) + ", it is queued again.");
        break;
      case TakenBack::LOST:
        TLOG_WARNING("Task " + id + " (state " + state_text(doc) + ") was on engine " +
                     (eid.empty() ? std::string("(none)") : eid) + ", which is not registered: LOST_ENGINE.");
        break;
      case TakenBack::NOTHING:
        break;
    }
  }
}

}  // namespace tolvo::core
