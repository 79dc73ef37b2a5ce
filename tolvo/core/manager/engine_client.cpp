/*
 * Turns calls from other threads into messages on `_mq` and blocks each caller until the engine's
 * stream handler settles the message or the time-out passes. State reports travel the other way:
 * the stream handler passes them to update_state, which merges the engine part into `_state` and
 * hands the task part to the task manager. Three separate mutexes guard the state with its slot
 * counts, the current stream, and the assignments in flight. Login attaches a stream, and the
 * handler's final detach decides whether the engine is logged out.
 */
#include "tolvo/core/manager/engine_client.h"

#include <algorithm>

#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/engine_state_report.h"
#include "tolvo/core/manager/task.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {

namespace {

using Delivery = EngineRequestMessage::Delivery;

// With zero free slots, available() and _reserve_slot() answer false until a login or a report
// brings a real count.
EngineState initial_state() {
  return EngineState(Json{{"login_state", static_cast<int>(EngineLoginState::LOGGING_OUT)}, {"free_slots", 0}});
}

}  // namespace

EngineClient::EngineClient(const EngineClientProperties& engine_data, EngineManager* em)
    : exe(engine_data.exe()),
      _id(engine_data.id()),
      _name(engine_data.name()),
      _mode(engine_data.mode()),
      _mount_points(engine_data.mount_points()),
      _hw_cap(engine_data.hw_cap()),
      _task_schemas(engine_data.task_schemas()),
      _credential_sha256(engine_data.credential_sha256()),
      _state(initial_state()),
      _em(em) {}

bool EngineClient::is_online() const {
  std::lock_guard lock(_state_mutex);
  return _state.login_state() == EngineLoginState::LOG_IN;
}

void EngineClient::set_online(bool online) {
  std::lock_guard lock(_state_mutex);
  _state.set_login_state(online ? EngineLoginState::LOG_IN : EngineLoginState::LOG_OUT);
}

// Looks at slots alone, not at the login state. With 2 free slots and 2 reserved the difference is
// 0, so the engine counts as full.
bool EngineClient::available() const {
  std::lock_guard lock(_state_mutex);
  return _state.free_slots() - _reserved_slots > 0;
}

bool EngineClient::_reserve_slot() {
  // Check and increment share one lock, so two threads cannot both take the last slot.
  std::lock_guard lock(_state_mutex);
  if (_state.free_slots() - _reserved_slots <= 0) return false;
  ++_reserved_slots;
  return true;
}

void EngineClient::_release_slot() {
  std::lock_guard lock(_state_mutex);
  // The floor at zero keeps an unmatched release from making the reserved count negative, which
  // would show more slots than the engine has.
  if (_reserved_slots > 0) --_reserved_slots;
}

// Needs no lock because the schemas do not change after construction. The id must match exactly.
bool EngineClient::supported_task(const std::string& task_schema_id) const {
  return std::any_of(_task_schemas.begin(), _task_schemas.end(),
                     [&](const auto& entry) { return entry.first == task_schema_id; });
}

EngineState EngineClient::state() const {
  std::lock_guard lock(_state_mutex);
  return _state;
}

void EngineClient::set_state(const EngineState& state) {
  std::lock_guard lock(_state_mutex);
  _state = state;
}

// ---------------------------------------------------------------------------------------------
// Requests

std::chrono::milliseconds EngineClient::request_timeout() const {
  // A client built without a manager still gets a finite wait.
  return _em ? _em->settings().request_timeout : std::chrono::milliseconds(5000);
}

void EngineClient::log_queue_timeout() {
  // By this point the caller's own message is off the queue, so the size counts only other
  // messages.
  TLOG_ERROR("Message queue full, please try it later. Queue(" + std::to_string(_mq.size()) + ")");
  TLOG_ERROR("Please contact admin.");
}

EngineRequestMessage::Delivery EngineClient::send_without_answer(const std::shared_ptr<EngineRequestMessage>& message,
                                                                 bool& timed_out) {
  const auto deadline = EngineRequestMessage::Clock::now() + request_timeout();
  message->set_deadline(deadline);
  _mq.push(message);
  Delivery delivery = message->wait_until(deadline);
  timed_out = false;
  if (delivery != Delivery::SENT && delivery != Delivery::RELEASED) {
    // At the bound: a queued message is cancelled and taken off the queue, a taken one ends its
    // stream.
    delivery = message->give_up();
    if (delivery == Delivery::CANCELLED) _mq.erase(message);
    // give_up() can still find the message SENT when the write finished right at the bound; that
    // counts as success, not as a time-out.
    timed_out = delivery != Delivery::SENT;
  }
  return delivery;
}

CodeMessage EngineClient::assign_task(const std::shared_ptr<Task>& t, bool* cannot_be_sent) {
  if (cannot_be_sent) *cannot_be_sent = false;
  // The engine copy is converted once, before anything is written or queued.
  ngapi::ServerRequestResponse wire;
  std::string error;
  bool built = false;
  try {
    Json copy = t->properties_engine().to_json(true);
    auto* request = wire.mutable_request();
    request->set_request_type(static_cast<int>(EngineRequestType::TASK_ASSIGN));
    request->set_require_response(false);
    built = wire::json_to_struct(copy, request->mutable_request_body(), &error);
  } catch (const RecordError& e) {
    // Leaves `built` false, so a record that cannot be converted and a failed Struct conversion
    // take the same exit below.
    error = e.what();
  }
  if (!built) {
    TLOG_ERROR("Task " + t->id() + " cannot be sent to engine " + _id + ": " + error);
    if (cannot_be_sent) *cannot_be_sent = true;
    return {-1, "cannot be sent"};
  }
  // In flight from before the ASSIGNING write until the answer, so that a login's
  // reconciliation never takes the task back from under the hand-over.
  _begin_assignment(t->id());
  // The destructor ends the assignment on every return path. On failure it runs after
  // _clear_engine(), so the task stays marked in flight until its engine is cleared.
  struct EndAssignment {
    EngineClient* client;
    const std::string& id;
    ~EndAssignment() { client->_end_assignment(id); }
  } end_assignment{this, t->id()};
  // ASSIGNING and the engine in one write, so that the engine's first report is accepted.
  t->_assign_to(weak_from_this().lock(), _id);
  bool timed_out = false;
  const Delivery delivery = send_without_answer(EngineRequestMessage::assign(t, std::move(wire)), timed_out);
  if (delivery == Delivery::SENT) {
    // Counts the slot as used without waiting for the engine's next report. A reservation still
    // held overlaps with this: free 2 and reserved 1 leave 1, then free 1 and reserved 1 leave 0,
    // and the release brings it back to 1. The overlap can hide a slot briefly but does not offer
    // one twice.
    std::lock_guard lock(_state_mutex);
    _state.set_free_slots(_state.free_slots() - 1);
    return {0, "success"};
  }
  // A released message also ends up here, but only a wait that reached its bound is logged.
  if (timed_out) log_queue_timeout();
  t->_clear_engine();
  return {-1, "queue timeout"};
}

void EngineClient::_begin_assignment(const std::string& task_id) {
  std::lock_guard lock(_assigning_mutex);
  _assigning.insert(task_id);
  // Checked under the same lock as the insert, so an assignment cannot slip between a
  // reconciliation's start and this record.
  if (_reconciliations > 0) _assigned_during.insert(task_id);
}

void EngineClient::_end_assignment(const std::string& task_id) {
  std::lock_guard lock(_assigning_mutex);
  auto it = _assigning.find(task_id);
  // Erasing by iterator removes one entry. Erasing by key would drop every entry of the id,
  // including that of an overlapping assignment of the same task.
  if (it != _assigning.end()) _assigning.erase(it);
}

void EngineClient::_begin_reconciliation() {
  std::lock_guard lock(_assigning_mutex);
  ++_reconciliations;
}

void EngineClient::_end_reconciliation() {
  std::lock_guard lock(_assigning_mutex);
  // Reconciliations may overlap: with two running, the first to end lowers the count to 1 and
  // keeps the remembered ids for the other.
  if (_reconciliations > 0 && --_reconciliations == 0) _assigned_during.clear();
}

bool EngineClient::_assignment_in_flight(const std::string& task_id) const {
  std::lock_guard lock(_assigning_mutex);
  return _assigning.count(task_id) > 0 || _assigned_during.count(task_id) > 0;
}

CodeMessage EngineClient::abort_task(const std::string& tid) {
  // Without a manager the state write is skipped, but the command is still sent.
  if (TaskManager* tm = _em ? _em->task_manager() : nullptr) {
    tm->update_task_properties(tid, Json{{"state", static_cast<int>(TaskState::ABORTING)}});
  }
  bool timed_out = false;
  if (send_without_answer(EngineRequestMessage::command(tid, TaskCommand::ABORT), timed_out) == Delivery::SENT) {
    return {0, "success"};
  }
  if (timed_out) log_queue_timeout();
  return {-1, "queue timeout"};
}

DatasetResponse EngineClient::request_dataset(const DatasetRequest& request) {
  TLOG_DEBUG("-----------------------------------  request dataset --------------------------  ");
  const DatasetResponse timeout_answer(Json{{"code", -1}, {"message", "TIMEOUT"}, {"body", Json::object()}});
  auto message = EngineRequestMessage::dataset(request);
  const auto deadline = EngineRequestMessage::Clock::now() + request_timeout();
  // Set before the push because the stream handler reads this deadline to bound its wait for the
  // answer.
  message->set_deadline(deadline);
  _mq.push(message);
  Delivery delivery = message->wait_until(deadline);
  if (delivery != Delivery::ANSWERED && delivery != Delivery::RELEASED && delivery != Delivery::CANCELLED) {
    delivery = message->give_up();
    if (delivery == Delivery::CANCELLED) _mq.erase(message);
    // An answer stored just as the bound passed is still used.
    if (delivery != Delivery::ANSWERED) {
      TLOG_WARNING("Failed to get dataset from engine " + _id +
                   " in 5 seconds, timeout XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
      return timeout_answer;
    }
  }
  // A released message carries no result, so its caller gets the same answer as after a time-out.
  std::optional<DatasetResponse> result = message->result();
  return result ? *result : timeout_answer;
}

// ---------------------------------------------------------------------------------------------
// State reports

void EngineClient::update_state(const Json& state_partial) {
  if (!state_partial.is_object()) return;
  if (state_partial.contains("engine") && state_partial["engine"].is_object() && !state_partial["engine"].empty()) {
    Json fields = checked_engine_fields(state_partial["engine"], _id);
    // The lock spans the whole read, merge and write-back, so a concurrent login change or slot
    // count is not overwritten with an older value. Keys missing from the report keep their stored
    // values.
    std::lock_guard lock(_state_mutex);
    Json merged = _state.stored();
    for (const auto& [key, value] : fields.items()) merged[key] = value;
    _state = EngineState::from_stored(std::move(merged));
  }
  if (state_partial.contains("tasks")) {
    const Json& tasks = state_partial["tasks"];
    // Null and an empty object mean nothing to report and pass silently; other non-objects, such
    // as an array, go on to be logged as malformed.
    if (tasks.is_null() || (tasks.is_object() && tasks.empty())) return;
    _apply_task_reports(tasks);
  }
}

void EngineClient::_apply_task_reports(const Json& tasks) {
  if (!tasks.is_object()) {
    TLOG_ERROR("Wrong format of task state: " + cap_log_quote(write_json(tasks)));
    return;
  }
  TaskManager* tm = _em ? _em->task_manager() : nullptr;
  if (tm == nullptr) return;
  for (const auto& [task_id, entry] : tasks.items()) {
    if (!entry.is_object()) {
      TLOG_ERROR("Wrong format of the state of task " + cap_log_quote(task_id) + " from engine (" + _id +
                 "): " + cap_log_quote(write_json(entry)));
      continue;
    }
    // Only the engine that the task was given to reports on it.
    std::optional<Json> doc = tm->get_task_by_id(task_id);
    // An unknown task, one with no engine recorded and one given to another engine are all treated
    // alike.
    const bool ours = doc && doc->is_object() && doc->contains("engine_id") && (*doc)["engine_id"] == _id;
    if (!ours) {
      TLOG_WARNING("Task " + cap_log_quote(task_id) + " is not run by engine " + _id + ", its report is ignored.");
      continue;
    }
    Json changes = task_report_changes(entry, task_id, _id);
    if (changes.empty()) continue;
    tm->update_task_properties(task_id, changes);
  }
}

// ---------------------------------------------------------------------------------------------
// Streams

uint64_t EngineClient::_attach_stream(std::function<void()> cancel_stream) {
  std::function<void()> superseded;
  uint64_t id;
  {
    std::lock_guard lock(_stream_mutex);
    // The old hook is moved out under the lock but called after it is released, since the hook is
    // foreign code and may block or call back into the client. The new id is already in place by
    // then, so the old handler sees itself superseded and does not log the engine out.
    superseded = std::move(_cancel_stream);
    id = _next_stream_id++;
    _stream_id = id;
    _cancel_stream = std::move(cancel_stream);
  }
  if (superseded) superseded();
  return id;
}

bool EngineClient::_is_current_stream(uint64_t stream_id) const {
  std::lock_guard lock(_stream_mutex);
  return _stream_id == stream_id;
}

bool EngineClient::_detach_stream(uint64_t stream_id) {
  std::lock_guard lock(_stream_mutex);
  // A mismatch means a newer stream took over; the false answer keeps the old handler from logging
  // out an engine that is still served.
  if (_stream_id != stream_id) return false;
  _stream_id = 0;
  _cancel_stream = nullptr;
  return true;
}

size_t EngineClient::_release_queued() {
  size_t released = 0;
  // Runs until the queue is empty, so messages pushed meanwhile are released too. A null entry is
  // skipped but still counted.
  while (std::optional<std::shared_ptr<EngineRequestMessage>> message = _mq.try_take()) {
    if (*message) (*message)->release();
    ++released;
  }
  return released;
}

}  // namespace tolvo::core
