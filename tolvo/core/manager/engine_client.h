#pragma once
// The service's record of one registered engine: its registration data, its last known state
// (login state and free task slots) and, later, the queue of messages for its stream.
//
// The registration data is fixed at construction; only the state changes, under the client's own
// mutex, so any thread may read and write it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

class EngineManager;

class EngineClient {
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
  // Whether the engine has a free slot.
  bool available() const;
  bool supported_task(const std::string& task_schema_id) const;

  // A copy of the last known state.
  EngineState state() const;
  // Replaces the state as a whole (login).
  void set_state(const EngineState& state);

  // The record's `exe` (a public field of the client).
  std::optional<std::string> exe;

 private:
  std::string _id;
  std::optional<std::string> _name;
  std::string _mode;
  std::vector<std::string> _mount_points;
  Json _hw_cap;
  std::vector<std::pair<std::string, std::string>> _task_schemas;
  std::optional<std::string> _credential_sha256;

  mutable std::mutex _state_mutex;
  EngineState _state;  // guarded by _state_mutex
  EngineManager* _em;
};

}  // namespace tolvo::core
