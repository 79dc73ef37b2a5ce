#pragma once
// The service's record of one registered engine and its proxy: its registration data, its last
// known state (login state and free task slots), and the queue of request messages that the
// engine's stream sends. The client never talks to the engine directly: every request is a
// message put on `_mq` and waited on within a bound.
//
// The registration data is fixed at construction; the state changes under the client's own
// mutex, and the queue is thread-safe, so any thread may use the client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/manager/engine_request_message.h"
#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/timed_queue.h"

namespace tolvo::core {

class EngineManager;
class Task;
struct CodeMessage;

class EngineClient : public std::enable_shared_from_this<EngineClient> {
 public:
  // `engine_data`: the stored record (a new-engine record at registration).
  explicit EngineClient(const EngineClientProperties& engine_data, EngineManager* em = nullptr);
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  const std::string& id() const { return _id; }
  const std::optional<std::string>& name() const { return _name; }
  const std::string& mode() const { return _mode; }
  const std::vector<std::string>& mount_points() const { return _mount_points; }
  const Json& hw_cap() const { return _hw_cap; }
  // Schema id to schema text, as the engine's record holds them (in stored order).
  const std::vector<std::pair<std::string, std::string>>& task_schemas() const { return _task_schemas; }
  // Hex SHA-256 of the registered credential; none when registered without one. Never logged.
  const std::optional<std::string>& credential_sha256() const { return _credential_sha256; }
  EngineManager* em() const { return _em; }

  bool is_online() const;
  // LOG_IN when true, LOG_OUT otherwise; nothing else changes.
  void set_online(bool online);
  // Whether the engine has a free slot that no hand-over in progress has taken.
  bool available() const;
  // Takes a free slot for a hand-over (false when there is none); given back by _release_slot
  // once the hand-over has answered.
  bool _reserve_slot();
  void _release_slot();
  bool supported_task(const std::string& task_schema_id) const;

  // A copy of the last known state.
  EngineState state() const;
  // Replaces the state as a whole (login).
  void set_state(const EngineState& state);

  // ---- requests to the engine (each waits at most the manager's request time-out)

  // Sends the task's assignment: (0, "success") once the stream has sent it, with the task's
  // engine recorded and a slot taken; (-1, "queue timeout") when it was not sent (its engine is
  // cleared again). When the task's engine copy has no wire form nothing is written or queued,
  // `*cannot_be_sent` is set and the answer is (-1, "cannot be sent").
  CodeMessage assign_task(const std::shared_ptr<Task>& t, bool* cannot_be_sent = nullptr);
  // Records ABORTING on the stored task and sends the abort command.
  CodeMessage abort_task(const std::string& tid);
  // The engine's answer, or (-1, "TIMEOUT", {}) when none came in time.
  DatasetResponse request_dataset(const DatasetRequest& request);
  // Takes in a state report (unflattened): the engine part merges into the state, the task
  // entries are written to the stored tasks that this engine runs.
  void update_state(const Json& state_partial);
  // Applies the task part of a report or a full state: a task whose stored engine is another
  // one is left alone; bad entries are logged and skipped.
  void _apply_task_reports(const Json& tasks);

  // ---- the engine's stream

  // Makes the calling stream the engine's current one; answers its id and ends the stream it
  // supersedes (through that stream's cancel hook).
  uint64_t _attach_stream(std::function<void()> cancel_stream);
  bool _is_current_stream(uint64_t stream_id) const;
  // Forgets the stream if it is still the current one; answers whether it was.
  bool _detach_stream(uint64_t stream_id);
  // Releases every queued message unsent; answers how many.
  size_t _release_queued();

  // ---- assignments in flight, which the reconciliation at login leaves alone

  // Marks a task as being assigned, from its ASSIGNING write until assign_task answers.
  void _begin_assignment(const std::string& task_id);
  void _end_assignment(const std::string& task_id);
  // While a reconciliation runs, assignments that begin are remembered until the last one ends,
  // so that one that begins and ends during the reconciliation still counts as in flight.
  void _begin_reconciliation();
  void _end_reconciliation();
  bool _assignment_in_flight(const std::string& task_id) const;

  // The messages waiting for the engine's stream.
  TimedQueue<std::shared_ptr<EngineRequestMessage>> _mq;

  // The record's `exe` (a public field of the client).
  std::optional<std::string> exe;

 private:
  std::chrono::milliseconds request_timeout() const;
  void log_queue_timeout();
  // Queues a message that wants no answer and waits for it within the bound; `timed_out` tells
  // a wait that reached the bound from a message released by the stream or a logout.
  EngineRequestMessage::Delivery send_without_answer(const std::shared_ptr<EngineRequestMessage>& message,
                                                     bool& timed_out);

  std::string _id;
  std::optional<std::string> _name;
  std::string _mode;
  std::vector<std::string> _mount_points;
  Json _hw_cap;
  std::vector<std::pair<std::string, std::string>> _task_schemas;
  std::optional<std::string> _credential_sha256;

  mutable std::mutex _state_mutex;
  EngineState _state;  // guarded by _state_mutex
  int _reserved_slots = 0;  // guarded by _state_mutex: slots of hand-overs in progress
  EngineManager* _em;

  mutable std::mutex _stream_mutex;
  uint64_t _stream_id = 0;                // guarded: 0 when no stream serves the engine
  uint64_t _next_stream_id = 1;           // guarded
  std::function<void()> _cancel_stream;   // guarded

  mutable std::mutex _assigning_mutex;
  std::multiset<std::string> _assigning;   // guarded: ids between the ASSIGNING write and the answer
  std::set<std::string> _assigned_during;  // guarded: ids that began while a reconciliation ran
  int _reconciliations = 0;                // guarded
};

}  // namespace tolvo::core
