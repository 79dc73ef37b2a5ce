#include "tolvo/core/manager/engine_client.h"

#include <algorithm>

namespace tolvo::core {

namespace {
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

bool EngineClient::available() const {
  std::lock_guard lock(_state_mutex);
  return _state.free_slots() > 0;
}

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

}  // namespace tolvo::core
