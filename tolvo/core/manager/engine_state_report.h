#pragma once
// What an engine reports about itself and its tasks, checked before it reaches the engine client
// or the task store: an engine cannot stop the scheduler or spoil a stored task with a bad value.
// Bad values are logged and left out; nothing here raises.
#include <optional>
#include <string>

#include "tolvo/core/model/task_records.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

// The deepest key of a report: tasks.{id}.progress.stages.{name}.progress.
inline constexpr size_t kMaxReportKeyParts = 6;

// The flat report without the keys of more parts than kMaxReportKeyParts (each logged).
Json drop_deep_report_keys(const Json& flat, const std::string& engine_id);

// The fields of a reported engine part that fit: `login_state` a member of EngineLoginState,
// `free_slots` and `reserved` integers >= 0 (`reserved` may be null). Others are logged and left out.
Json checked_engine_fields(const Json& engine, const std::string& engine_id);

// The service's state for a state an engine reports: same-named members by value, FAIL_CREATION
// as FAIL_ASSIGNED, READY as RUNNING; none for CREATING (no state to write) and for 0. `valid`
// is false for a value that is no engine state (the caller logs it).
std::optional<TaskState> service_state_of_report(const Json& reported, bool& valid);

// The changes one task entry of a report makes to the stored task: `state` when usable, and
// `progress` with the leaves that fit TaskProgress. Bad values are logged and left out.
Json task_report_changes(const Json& entry, const std::string& task_id, const std::string& engine_id);

}  // namespace tolvo::core
