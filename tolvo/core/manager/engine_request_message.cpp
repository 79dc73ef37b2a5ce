/*
 * Carries one request between the thread that waits for it and the thread that serves the engine's
 * stream. One mutex guards the delivery state, the result, the waiter's flag and the cancel hook.
 * Each transition checks the current state under that mutex, so the side that acts first decides
 * and the other learns of it from the returned value. Steps that can complete a message wake the
 * waiter after the lock is dropped; take wakes nobody, because a taken message is not complete.
 */
#include "tolvo/core/manager/engine_request_message.h"

#include <utility>

#include "tolvo/core/manager/task.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {

std::shared_ptr<EngineRequestMessage> EngineRequestMessage::assign(std::shared_ptr<Task> task,
                                                                   ngapi::ServerRequestResponse wire) {
  std::shared_ptr<EngineRequestMessage> m(new EngineRequestMessage(EngineRequestType::TASK_ASSIGN, false));
  m->_task = std::move(task);
  m->_prebuilt = std::move(wire);
  return m;
}

std::shared_ptr<EngineRequestMessage> EngineRequestMessage::command(const std::string& task_id, TaskCommand cmd,
                                                                    Json para) {
  std::shared_ptr<EngineRequestMessage> m(new EngineRequestMessage(EngineRequestType::TASK_COMMAND, false));
  m->_body = Json{{"task_id", task_id}, {"command", static_cast<int>(cmd)}};
  // Null, a value that is not an object and an empty object all leave the "para" key out of the
  // body.
  if (para.is_object() && !para.empty()) m->_body["para"] = std::move(para);
  return m;
}

std::shared_ptr<EngineRequestMessage> EngineRequestMessage::dataset(const DatasetRequest& request) {
  std::shared_ptr<EngineRequestMessage> m(new EngineRequestMessage(EngineRequestType::DATASET_REQUEST, true));
  m->_body = request.to_json(true);
  return m;
}

// Takes no lock, because it reads only fields that the factories fill before they hand the message
// out.
std::optional<ngapi::ServerRequestResponse> EngineRequestMessage::rpc_message(std::string* error) const {
  if (_prebuilt) return _prebuilt;
  ngapi::ServerRequestResponse wire;
  auto* request = wire.mutable_request();
  request->set_request_type(static_cast<int>(_type));
  request->set_require_response(_wait_for_result);
  if (!wire::json_to_struct(_body, request->mutable_request_body(), error)) return std::nullopt;
  return wire;
}

// The caller holds _mutex. SENT completes a command or an assignment, while a dataset request
// stays open until it is answered, released or cancelled.
bool EngineRequestMessage::complete_locked() const {
  switch (_delivery) {
    case Delivery::SENT:
      return !_wait_for_result;
    case Delivery::ANSWERED:
    case Delivery::RELEASED:
    case Delivery::CANCELLED:
      return true;
    default:
      return false;
  }
}

bool EngineRequestMessage::take(std::function<void()> cancel_stream) {
  std::lock_guard lock(_mutex);
  if (_delivery != Delivery::QUEUED) return false;
  _delivery = Delivery::TAKEN;
  _cancel_stream = std::move(cancel_stream);
  return true;
}

bool EngineRequestMessage::mark_sent() {
  {
    std::lock_guard lock(_mutex);
    if (_delivery != Delivery::TAKEN) return false;
    _delivery = Delivery::SENT;
    // The write is over, so a waiter that gives up from here on must not end the stream.
    _cancel_stream = nullptr;
  }
  _changed.notify_all();
  return true;
}

bool EngineRequestMessage::store_result(DatasetResponse result) {
  {
    std::lock_guard lock(_mutex);
    // give_up leaves a sent dataset request in SENT, so the state alone would still accept a late
    // answer; _abandoned is what refuses it.
    if (_delivery != Delivery::SENT || _abandoned) return false;
    _result = std::move(result);
    _delivery = Delivery::ANSWERED;
  }
  _changed.notify_all();
  return true;
}

void EngineRequestMessage::release() {
  {
    std::lock_guard lock(_mutex);
    if (complete_locked()) return;
    _delivery = Delivery::RELEASED;
    _cancel_stream = nullptr;
  }
  _changed.notify_all();
}

EngineRequestMessage::Delivery EngineRequestMessage::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(_mutex);
  // The condition is tested before the first wait, so a complete message returns at once even with
  // a deadline in the past. When the deadline passes, the state is returned unchanged, for example
  // QUEUED, and the message can still be sent until give_up is called.
  _changed.wait_until(lock, deadline, [this] { return complete_locked(); });
  return _delivery;
}

EngineRequestMessage::Delivery EngineRequestMessage::give_up() {
  std::function<void()> cancel_stream;
  Delivery delivery;
  {
    std::lock_guard lock(_mutex);
    _abandoned = true;
    if (_delivery == Delivery::QUEUED) {
      _delivery = Delivery::CANCELLED;
    } else if (_delivery == Delivery::TAKEN) {
      // Its write still blocks: the stream ends, and the message was never given.
      _delivery = Delivery::RELEASED;
      cancel_stream = std::move(_cancel_stream);
    }
    delivery = _delivery;
  }
  _changed.notify_all();
  // Runs after the lock is dropped, so that a hook which leads back to this message, for example
  // to release, does not block on the mutex.
  if (cancel_stream) cancel_stream();
  return delivery;
}

std::optional<DatasetResponse> EngineRequestMessage::result() const {
  std::lock_guard lock(_mutex);
  return _result;
}

EngineRequestMessage::Delivery EngineRequestMessage::delivery() const {
  std::lock_guard lock(_mutex);
  return _delivery;
}

}  // namespace tolvo::core
