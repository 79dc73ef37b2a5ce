/*
 * Holds tasks between the store and the engines: one heap per schema for tasks ready to be
 * offered, a list for tasks waiting on datasets, and a table of decoded schema texts. Construction
 * fills them in a fixed order: stored tasks are reloaded, tasks recorded as held by an engine are
 * recovered, then the engines' schemas are decoded. After that, tasks enter through _enqueue_task,
 * _queue_put or _park_task and leave a queue through _queue_take. Store reads that fail come back
 * as empty lists here, so callers cannot tell them from no match.
 */
#include "tolvo/core/manager/task_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "tolvo/core/manager/engine_client.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

// ---------------------------------------------------------------------------------------------
// Queue

bool TaskQueue::later(const Entry& a, const Entry& b) {
  // A null entry comes out first, so that it is reported at once.
  if (!a.task || !b.task) {
    // Two null entries still need an order, or the comparison would not be a strict weak ordering,
    // which the heap and sort functions require.
    if (!a.task && !b.task) return a.seq > b.seq;
    return !a.task ? false : true;
  }
  // The standard heap keeps its greatest element in front, so "less" has to mean "comes later" for
  // the first task to be on top. When neither task precedes the other, the lower number wins: of
  // equal tasks with seq 3 and 5, later(5, 3) is true and 3 comes out first.
  if (Task::comes_before(*a.task, *b.task)) return false;
  if (Task::comes_before(*b.task, *a.task)) return true;
  return a.seq > b.seq;
}

void TaskQueue::put(std::shared_ptr<Task> task) {
  _heap.push_back({std::move(task), _next_seq++});
  std::push_heap(_heap.begin(), _heap.end(), later);
}

std::optional<std::shared_ptr<Task>> TaskQueue::take() {
  if (_heap.empty()) return std::nullopt;
  // pop_heap only moves the first entry to the back and restores the heap over the rest; the entry
  // must still be moved out and popped from the vector.
  std::pop_heap(_heap.begin(), _heap.end(), later);
  std::shared_ptr<Task> task = std::move(_heap.back().task);
  _heap.pop_back();
  return task;
}

std::vector<std::shared_ptr<Task>> TaskQueue::ordered() const {
  // A heap vector is only partly ordered, so its raw order is not the queue order. Sorting a copy
  // leaves the real heap as it was.
  std::vector<Entry> entries = _heap;
  // The swapped arguments turn "later" into "earlier", which gives the order in which repeated
  // take() calls would hand the tasks out.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return later(b, a); });
  std::vector<std::shared_ptr<Task>> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.task));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

// Stored documents carry the state as a number, so queries and updates need the integer values.
constexpr int kCreating = static_cast<int>(TaskState::CREATING);
constexpr int kQueuing = static_cast<int>(TaskState::QUEUING);
constexpr int kWaiting = static_cast<int>(TaskState::WAITING_FOR_DATASET);
constexpr int kCorrupted = static_cast<int>(TaskState::CORRUPTED);

// The schema text of an engine document: standard base64 of its UTF-8 bytes. Characters outside
// the alphabet (line breaks) are skipped, but text that is not ASCII is refused first, as is a
// decoded text that is not UTF-8.
std::optional<std::string> decode_schema(const std::string& stored, std::string& error) {
  // The bytes are read as unsigned char because plain char may be signed, and a byte such as 0xC3
  // would then be negative and pass the check.
  for (unsigned char c : stored) {
    if (c >= 0x80) {
      error = "string argument should contain only ASCII characters";
      return std::nullopt;
    }
  }
  std::optional<std::string> bytes = base64_decode_lenient(stored);
  if (!bytes) {
    error = "Invalid base64-encoded string";
    return std::nullopt;
  }
  if (!valid_utf8(*bytes)) {
    error = "'utf-8' codec can't decode the schema bytes: invalid UTF-8";
    return std::nullopt;
  }
  return bytes;
}

std::vector<Json> documents_or_empty(std::optional<std::vector<Json>> docs) {
  return docs ? std::move(*docs) : std::vector<Json>();
}

}  // namespace

TaskManager::TaskManager(EngineManager* em, DatasetManager* dm, std::shared_ptr<TolvoDatabase> task_collection,
                         std::string work_dir, SchemaRunnerSettings schema_runner_settings)
    : _em(em),
      _dm(dm),
      _work_dir(std::move(work_dir)),
      _task_collection(std::move(task_collection)),
      _schema_runner(std::make_unique<SchemaRunner>(std::move(schema_runner_settings))) {
  // _em is read when a task is offered, not here, so a null engine manager does no harm at this
  // point.
  _assigner = [this](const std::shared_ptr<Task>& task) { return _em->assign_task(task); };
  // The reload must come before the recovery. Recovery stores the tasks it takes back as QUEUING
  // and queues them itself, so a later reload would find them and queue them a second time.
  _reload_tasks();
  _recover_held_tasks();
  _load_schemas();
}

// The thread has to be joined while the queues and locks it uses still exist; destroying a
// joinable std::thread would also end the process.
TaskManager::~TaskManager() { _stop_scheduler(); }

void TaskManager::_reload_tasks() {
  std::optional<std::vector<Json>> docs =
      _task_collection->find_many(Json{{"state", {{"$in", {kCreating, kQueuing, kWaiting}}}}}, nullptr, false);
  if (!docs) return;  // the store logged its error
  for (const Json& doc : *docs) {
    std::optional<TaskProperties> record;
    // Only building the record is inside the try, so an error raised while queuing or parking is
    // not mistaken for a corrupted document.
    try {
      record.emplace(doc);
    } catch (const RecordError& e) {
      // A document whose id is missing or not a string gets a null filter: it is logged, but its
      // stored state stays.
      const bool has_id = doc.is_object() && doc.contains("id") && doc["id"].is_string();
      _mark_corrupted(doc, e.what(), has_id ? Json{{"id", doc["id"]}} : Json(nullptr));
      continue;
    }
    const TaskState state = record->state();
    if (state == TaskState::QUEUING) {
      _enqueue_task(std::make_shared<Task>(*record, this));
    } else if (state == TaskState::WAITING_FOR_DATASET) {
      // Parking changes no state, so the stored WAITING_FOR_DATASET stands without a write.
      _park_task(std::make_shared<Task>(*record, this));
    } else {
      // A valid CREATING document ends up here and keeps its state; the query includes that state,
      // so an invalid one can still be marked CORRUPTED.
      TLOG_WARNING("invalid task state " + std::to_string(static_cast<int>(state)) + " for task " + record->id() +
                   ", skip it.");
    }
  }
}

void TaskManager::_mark_corrupted(const Json& doc, const std::string& error, const Json& filter) {
  // The document may hold credentials, so it is logged through the redaction.
  TLOG_ERROR("invalid task properties " + redacted_json_text(doc) + ", error message: " + error);
  // Without an id there is no document to address: the line above is all.
  if (filter.is_null()) return;
  _task_collection->update_one(filter, Json{{"$set", {{"state", kCorrupted}}}});
}

void TaskManager::_load_schemas() {
  // Trust: these texts are run as Python (in the schema worker, outside this process). They come
  // back from the shared database file, which only this system's own processes write, all under
  // one user; registration stored them from the files an operator named.
  if (_em == nullptr) return;
  for (const auto& client : *_em->engines()) {
    for (const auto& [schema_id, stored] : client->task_schemas()) {
      std::string error;
      std::optional<std::string> text = decode_schema(stored, error);
      // One undecodable text costs only its own schema; the engine's other schemas are still
      // loaded.
      if (!text) {
        TLOG_WARNING("Failed to decode schema " + schema_id + " for engine " + client->id() + ". error: " + error);
        TLOG_WARNING("this warning is triggered by legacy built-in engine, please ignore it.");
        continue;
      }
      // When two engines bring the same schema id, the text loaded later replaces the earlier one.
      _set_task_schema(schema_id, std::move(*text));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Store operations

std::pair<std::string, std::string> TaskManager::database_name() const { return _task_collection->names(); }

void TaskManager::update_task_properties(const std::string& task_id, const Json& properties) {
  std::string error;
  // Nested changes become dotted paths, so {"progress": {"total": 0.5}} sets progress.total and
  // leaves the other progress fields alone. Setting the nested object as a whole would drop them.
  std::optional<Json> flat = flatten(properties, &error);
  if (!flat) {
    TLOG_ERROR("Failed to flatten the changes of task " + task_id + ": " + error);
    return;
  }
  try {
    _task_collection->update_one(Json{{"id", task_id}}, Json{{"$set", std::move(*flat)}});
  } catch (const std::exception& e) {
    TLOG_ERROR("Failed to update task " + task_id + ": " + e.what());
  }
}

std::optional<Json> TaskManager::get_task_by_id(const std::string& tid) {
  return _task_collection->find_one(Json{{"id", tid}});
}

std::vector<Json> TaskManager::get_task_all() { return documents_or_empty(_task_collection->find_many(Json::object())); }

std::vector<Json> TaskManager::get_task_active() {
  Json active = Json::array();
  for (TaskState s : active_task_states()) active.push_back(static_cast<int>(s));
  return documents_or_empty(_task_collection->find_many(Json{{"state", {{"$in", active}}}}));
}

// ---------------------------------------------------------------------------------------------
// Queues, waiting list, schema table

void TaskManager::_queue_put(const std::string& schema_id, std::shared_ptr<Task> task) {
  std::lock_guard lock(_queues_lock);
  for (auto& [id, queue] : _queues) {
    if (id == schema_id) {
      queue.put(std::move(task));
      return;
    }
  }
  // Appending keeps the table in creation order, and the lock is still held, so back() on the next
  // line is the queue just added.
  _queues.emplace_back(schema_id, TaskQueue());
  _queues.back().second.put(std::move(task));
}

// Returns nullopt both for an unknown schema and for an empty queue. An engaged optional may still
// hold a null pointer, because _queue_put accepts null.
std::optional<std::shared_ptr<Task>> TaskManager::_queue_take(const std::string& schema_id) {
  std::lock_guard lock(_queues_lock);
  for (auto& [id, queue] : _queues)
    if (id == schema_id) return queue.take();
  return std::nullopt;
}

CodeMessage TaskManager::_enqueue_task(const std::shared_ptr<Task>& task) {
  // The state is set before the task becomes visible on the queue. Done afterwards, it could
  // overwrite the state of a task that the scheduler had already taken.
  task->set_state(TaskState::QUEUING);
  _queue_put(task->schema_id(), task);
  TLOG_INFO("Successfully created task " + task->id() + ".");
  return {0, "success to enqueue task"};
}

void TaskManager::_park_task(std::shared_ptr<Task> task) {
  if (!task) return;
  std::lock_guard lock(_waiting_lock);
  _waiting_tasks.push_back(std::move(task));
}

void TaskManager::_set_task_schema(const std::string& schema_id, std::string text) {
  std::lock_guard lock(_schemas_lock);
  for (auto& [id, existing] : _task_schemas) {
    if (id == schema_id) {
      existing = std::move(text);
      return;
    }
  }
  _task_schemas.emplace_back(schema_id, std::move(text));
}

std::optional<std::string> TaskManager::task_schema(const std::string& schema_id) const {
  // The text is returned as a copy made under the lock, so a concurrent _set_task_schema cannot
  // change it in the caller's hands.
  std::lock_guard lock(_schemas_lock);
  for (const auto& [id, text] : _task_schemas)
    if (id == schema_id) return text;
  return std::nullopt;
}

std::vector<std::string> TaskManager::task_schema_ids() const {
  std::lock_guard lock(_schemas_lock);
  std::vector<std::string> ids;
  for (const auto& entry : _task_schemas) ids.push_back(entry.first);
  return ids;
}

std::vector<std::shared_ptr<Task>> TaskManager::waiting_tasks() const {
  std::lock_guard lock(_waiting_lock);
  // The list is copied but the tasks are shared: the caller's list stays fixed while a task's
  // state may still move on.
  return _waiting_tasks;
}

std::vector<std::pair<std::string, std::vector<std::shared_ptr<Task>>>> TaskManager::queued_tasks() const {
  // One lock covers the whole copy, so the queues are shown as they stood at a single moment.
  std::lock_guard lock(_queues_lock);
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<Task>>>> out;
  for (const auto& [id, queue] : _queues) out.emplace_back(id, queue.ordered());
  return out;
}

}  // namespace tolvo::core
