/*
 * Filters what an engine reports in separate steps: keys nested too deeply are dropped from the
 * flat report, the engine part is cut down to known fields, and a task entry is turned into a set
 * of changes. The functions share no state and build new objects instead of editing their input. A
 * misfit value is logged and skipped while its neighbours go on. The depth check works on dotted
 * keys, while the engine and task checks expect nested objects.
 */
#include "tolvo/core/manager/engine_state_report.h"

#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/log_quote.h"

namespace tolvo::core {

namespace {

// Counts separators plus one, so "a.b.c" has 3 parts and an empty key has 1. A dot inside an id or
// a stage name counts as a separator too.
size_t key_parts(const std::string& key) {
  size_t parts = 1;
  for (char c : key) parts += c == '.';
  return parts;
}

// A reported value as a log line quotes it.
std::string text_of(const Json& value) { return cap_log_quote(write_json(value)); }

// Zero passes. A negative number and a value that is no integer give the same empty answer, so the
// caller logs both alike.
std::optional<int64_t> non_negative_integer(const Json& value) {
  std::optional<int64_t> i = integer_value(value);
  if (!i || *i < 0) return std::nullopt;
  return i;
}

// Whether one flattened leaf of a progress report fits TaskProgress.
bool progress_leaf_fits(const std::string& path, const Json& value) {
  if (path == "total") return value.is_number();
  const std::string prefix = "stages.";
  if (path.rfind(prefix, 0) != 0) return false;
  const std::string rest = path.substr(prefix.size());
  // The first dot ends the stage key: "stages.s1.progress" gives "s1" and "progress". With
  // "stages.a.b.progress" the field becomes "b.progress", which matches nothing below and is
  // refused, as is an empty stage key.
  const size_t dot = rest.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string field = rest.substr(dot + 1);
  if (field == "stage_name") return value.is_string();
  if (field == "progress") return value.is_number();
  return false;
}

}  // namespace

Json drop_deep_report_keys(const Json& flat, const std::string& engine_id) {
  Json out = Json::object();
  for (const auto& [key, value] : flat.items()) {
    // A key such as tasks.t1.progress.stages.s1.progress has exactly 6 parts and stays; one more
    // part drops it.
    if (key_parts(key) > kMaxReportKeyParts) {
      TLOG_ERROR("Dropped the key " + text_of(Json(key)) + " of engine (" + engine_id + "): more than " +
                 std::to_string(kMaxReportKeyParts) + " parts");
      continue;
    }
    out[key] = value;
  }
  return out;
}

Json checked_engine_fields(const Json& engine, const std::string& engine_id) {
  Json out = Json::object();
  // A part that is no object gives an empty result without a log line.
  if (!engine.is_object()) return out;
  for (const auto& [key, value] : engine.items()) {
    // Stays false for an unknown key, which is then logged and left out like a bad value.
    bool fits = false;
    Json stored;
    if (key == "login_state") {
      std::optional<int64_t> i = integer_value(value);
      fits = i && enum_descriptor<EngineLoginState>().member_name(*i);
      if (fits) stored = *i;
    } else if (key == "free_slots" || (key == "reserved" && !value.is_null())) {
      std::optional<int64_t> i = non_negative_integer(value);
      fits = i.has_value();
      if (fits) stored = *i;
    } else if (key == "reserved") {
      // An explicit null is kept as null, so the result still differs from one where the key was
      // never reported. `free_slots` has no such exception.
      fits = true;
      stored = nullptr;
    }
    if (!fits) {
      TLOG_ERROR("Invalid engine state " + cap_log_quote(key) + " " + text_of(value) + " from engine (" + engine_id +
                 "), left out");
      continue;
    }
    out[key] = stored;
  }
  return out;
}

// An empty answer has two meanings, nothing to write or not a state, so read `valid` before the
// result.
std::optional<TaskState> service_state_of_report(const Json& reported, bool& valid) {
  valid = true;
  std::optional<int64_t> i = integer_value(reported);
  if (!i) {
    valid = false;
    return std::nullopt;
  }
  switch (*i) {
    // Zero is not the value of NONE, or the two labels would clash: 0 writes nothing, while NONE
    // is passed on below.
    case 0:
      return std::nullopt;
    case static_cast<int64_t>(EngineTaskState::CREATING):
      return std::nullopt;
    case static_cast<int64_t>(EngineTaskState::READY):
      return TaskState::RUNNING;
    case static_cast<int64_t>(EngineTaskState::FAIL_CREATION):
      return TaskState::FAIL_ASSIGNED;
    case static_cast<int64_t>(EngineTaskState::NONE):
    case static_cast<int64_t>(EngineTaskState::RUNNING):
    case static_cast<int64_t>(EngineTaskState::PAUSED):
    case static_cast<int64_t>(EngineTaskState::ABORTED):
    case static_cast<int64_t>(EngineTaskState::FINISHED):
    case static_cast<int64_t>(EngineTaskState::SUSPENDED):
    case static_cast<int64_t>(EngineTaskState::INTERRUPTED):
    case static_cast<int64_t>(EngineTaskState::DELETING):
    case static_cast<int64_t>(EngineTaskState::DELETED):
      // The cast relies on both enums giving these members the same numbers. As they are listed
      // one by one, a state added to the engine enum is refused until it gets a case here.
      return static_cast<TaskState>(*i);
    default:
      valid = false;
      return std::nullopt;
  }
}

// State and progress are judged apart, so a bad state does not hold back good progress. An empty
// object means that the entry changes nothing.
Json task_report_changes(const Json& entry, const std::string& task_id, const std::string& engine_id) {
  Json changes = Json::object();
  if (entry.contains("state") && !entry["state"].is_null()) {
    bool valid = true;
    std::optional<TaskState> state = service_state_of_report(entry["state"], valid);
    if (!valid) {
      TLOG_ERROR("The state is not valid " + text_of(entry["state"]));
    } else if (state) {
      changes["state"] = static_cast<int>(*state);
    }
  }
  if (entry.contains("progress") && entry["progress"].is_object() && !entry["progress"].empty()) {
    std::string error;
    // Flattening lets each leaf be judged by its full path. From {"total": 0.5, "stages": {"s1":
    // {"progress": "x"}}} the leaf stages.s1.progress is logged and {"total": 0.5} remains.
    std::optional<Json> flat = flatten(entry["progress"], &error);
    Json kept = Json::object();
    if (flat) {
      for (const auto& [path, value] : flat->items()) {
        if (progress_leaf_fits(path, value)) {
          kept[path] = value;
        } else {
          TLOG_ERROR("Invalid progress " + cap_log_quote(path) + " " + text_of(value) + " of task " +
                     cap_log_quote(task_id) + " from engine (" + engine_id + "), left out");
        }
      }
    } else {
      TLOG_ERROR("Invalid progress of task " + cap_log_quote(task_id) + " from engine (" + engine_id +
                 "): " + cap_log_quote(error));
    }
    // When no leaf fits, the key is left out altogether, so the changes never carry an empty
    // progress made of refused leaves.
    if (!kept.empty()) {
      std::optional<Json> nested = unflatten(kept, &error);
      if (nested) changes["progress"] = std::move(*nested);
    }
  } else if (entry.contains("progress") && !entry["progress"].is_null() && !entry["progress"].is_object()) {
    TLOG_ERROR("Invalid progress " + text_of(entry["progress"]) + " of task " + cap_log_quote(task_id) +
               " from engine (" + engine_id + "), left out");
  }
  return changes;
}

}  // namespace tolvo::core
