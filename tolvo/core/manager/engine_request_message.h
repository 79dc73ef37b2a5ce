#pragma once
// One request from the service to one engine: a task assignment, a task command or a dataset
// request. The asking thread creates it, puts it on the engine client's queue and waits; the
// thread serving the engine's stream takes it, sends it and completes it. The message is the only
// meeting point of the two, and is shared by both (it outlives whichever lets go first).
//
// Bodies are typed (a Task, a command, a DatasetRequest), so a body of the wrong kind cannot be
// given. Every message goes through one delivery: queued, then taken by a stream, then sent (and,
// when it wants an answer, answered); or released unsent by the stream or by logout; or cancelled
// by its waiter while still queued, after which no stream sends it. A waiter that gives up on a
// taken message whose write still blocks ends that stream (its cancel hook): the message then
// counts as released, never as given.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/util/json.h"
#include "tolvo/ngapi/ng_api.pb.h"

namespace tolvo::core {

class Task;

class EngineRequestMessage {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Delivery { QUEUED, TAKEN, SENT, ANSWERED, RELEASED, CANCELLED };

  // A task assignment whose wire form was built by the caller from the task's engine copy.
  static std::shared_ptr<EngineRequestMessage> assign(std::shared_ptr<Task> task,
                                                      ngapi::ServerRequestResponse wire);
  // A task command: `task_id`, the command and its parameters (`para` only when not empty).
  static std::shared_ptr<EngineRequestMessage> command(const std::string& task_id, TaskCommand cmd,
                                                       Json para = Json::object());
  // A dataset request (serialised without null fields), which wants an answer.
  static std::shared_ptr<EngineRequestMessage> dataset(const DatasetRequest& request);

  EngineRequestType type() const { return _type; }
  bool wait_for_result() const { return _wait_for_result; }
  const std::shared_ptr<Task>& task() const { return _task; }
  // The body of a command or dataset request.
  const Json& body() const { return _body; }

  // The time by which the asker stops waiting; set before the message is queued.
  void set_deadline(Clock::time_point deadline) { _deadline = deadline; }
  Clock::time_point deadline() const { return _deadline; }

  // The wire form; none (with the reason in `error`) when the body does not convert.
  std::optional<ngapi::ServerRequestResponse> rpc_message(std::string* error = nullptr) const;

  // ---- stream side
  // QUEUED -> TAKEN; false for a message cancelled by its waiter (skip it). `cancel_stream`
  // ends the taking stream when the waiter gives up while the message is taken.
  bool take(std::function<void()> cancel_stream);
  // TAKEN -> SENT: false when the waiter gave up meanwhile (it counts as released then).
  bool mark_sent();
  // SENT -> ANSWERED with the engine's answer; false when nobody waits for it any more.
  bool store_result(DatasetResponse result);
  // Releases a message that was not completed, without a result.
  void release();

  // ---- waiter side
  // Waits until the message is complete (sent for a message without an answer; answered,
  // released or cancelled otherwise) or the deadline passes. Answers the delivery then.
  Delivery wait_until(Clock::time_point deadline);
  // At the waiter's bound: a queued message is cancelled; a taken one is released and its stream
  // ended. Answers the delivery it ends with (a message completed meanwhile keeps its own).
  Delivery give_up();
  std::optional<DatasetResponse> result() const;
  Delivery delivery() const;

 private:
  EngineRequestMessage(EngineRequestType type, bool wait_for_result) : _type(type), _wait_for_result(wait_for_result) {}
  bool complete_locked() const;

  const EngineRequestType _type;
  const bool _wait_for_result;
  std::shared_ptr<Task> _task;
  Json _body;
  std::optional<ngapi::ServerRequestResponse> _prebuilt;
  Clock::time_point _deadline = Clock::time_point::max();

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  Delivery _delivery = Delivery::QUEUED;    // guarded
  bool _abandoned = false;                  // guarded: the waiter has given up
  std::optional<DatasetResponse> _result;   // guarded
  std::function<void()> _cancel_stream;     // guarded
};

}  // namespace tolvo::core
