/*
 * Builds the field tables of the engine and dataset records, and reads and writes their fields as
 * typed values. Each table is made on first use and kept for the life of the process; building a
 * record from JSON checks the input against it and fills in defaults. Accessors then read the
 * stored JSON through the fields helpers, which turn a value of the wrong kind into a fallback,
 * because a setter can change a field after that check. The name given to get or set has to match
 * the name in the table.
 */
#include "tolvo/core/model/engine_records.h"

#include "tolvo/core/model/field_access.h"
#include "tolvo/core/util/uuid.h"

namespace tolvo::core {

// The numbers repeat the values of the enum, and the two have to stay in step: fields::member
// looks a number up here and then casts it straight to the enum. A number not listed, such as 4,
// makes the build of an EngineState fail at login_state.
template <>
const EnumDescriptor& enum_descriptor<EngineLoginState>() {
  static const EnumDescriptor d{"EngineLoginState",
                                {{"LOG_IN", 0}, {"LOG_OUT", 1}, {"LOGGING_IN", 2}, {"LOGGING_OUT", 3}}};
  return d;
}

// The unknown type is listed as well, so finding a name for 0 does not make it a valid request.
template <>
const EnumDescriptor& enum_descriptor<EngineRequestType>() {
  static const EnumDescriptor d{
      "EngineRequestType",
      {{"REQUEST_TYPE_UNKNOWN", 0}, {"TASK_ASSIGN", 1}, {"TASK_COMMAND", 2}, {"DATASET_REQUEST", 3}}};
  return d;
}

// Whole doubles pass as integers, so a free_slots of 2.0 is stored as 2 while 2.5 is refused. The
// range is not checked: -1 is accepted. An absent reserved becomes null and is left out of the
// null-free form.
const RecordType& EngineState::type() {
  static const RecordType t = RecordType::define("EngineState")
                                  .required("login_state", IntEnum<EngineLoginState>{})
                                  .required("free_slots", Integer{})
                                  .field("reserved", OrNull{Integer{}}, nullptr);
  return t;
}

// A built state always holds a member; LOG_OUT is only the reading of a bad assigned value.
EngineLoginState EngineState::login_state() const {
  return fields::member(get("login_state"), EngineLoginState::LOG_OUT);
}
// An unreadable count reads as 0, which callers cannot tell from an engine with no room left.
int64_t EngineState::free_slots() const { return fields::integer(get("free_slots"), 0); }
std::optional<int64_t> EngineState::reserved() const { return fields::optional_integer(get("reserved")); }
// Stored as the number and not the name, so LOG_OUT appears in the JSON as 1.
void EngineState::set_login_state(EngineLoginState state) { set("login_state", fields::json_member(state)); }
void EngineState::set_free_slots(int64_t slots) { set("free_slots", slots); }

// Both parts may be absent, so an empty object builds. An engine that is present must be complete,
// though: one without free_slots fails with the path engine.free_slots.
const RecordType& EngineStateSync::type() {
  static const RecordType t = RecordType::define("EngineStateSync")
                                  .field("engine", OrNull{RecordOf<EngineState>{}}, nullptr)
                                  .field("tasks", OrNull{MapOf{RecordOf<TaskStateSync>{}}}, nullptr);
  return t;
}

std::optional<EngineState> EngineStateSync::engine() const {
  return fields::optional_record<EngineState>(get("engine"));
}
// Entries whose value is not an object are skipped, so the result can be shorter than the stored
// map.
std::vector<std::pair<std::string, TaskStateSync>> EngineStateSync::tasks() const {
  return fields::record_map<TaskStateSync>(get("tasks"));
}

// ---------------------------------------------------------------------------------------------

const RecordType& EngineClientProperties::type() {
  // A default is taken as it stands, without the type check. That is why an absent mount_points
  // becomes null, although a null given in the input is refused. The port is text: the number
  // 50051 fails.
  static const RecordType t = RecordType::define("EngineClientProperties")
                                  .required("id", String{})
                                  .field("name", OrNull{String{}}, nullptr)
                                  .field("mode", String{}, "active")
                                  .field("exe", OrNull{String{}}, nullptr)
                                  .field("host", OrNull{String{}}, nullptr)
                                  .field("port", OrNull{String{}}, nullptr)
                                  .field("mount_points", ListOf{String{}}, nullptr)
                                  .field("hw_cap", OrNull{JsonMap{}}, nullptr)
                                  .required("task_schemas", MapOf{String{}})
                                  // Hex SHA-256 of the engine's credential, as registration
                                  // recorded it; login compares against it.
                                  .field("credential_sha256", OrNull{String{}}, nullptr);
  return t;
}

std::string EngineClientProperties::id() const { return fields::text(get("id")); }
std::optional<std::string> EngineClientProperties::name() const { return fields::optional_text(get("name")); }
// The default "active" is filled in when the record is built. A later value that is not text reads
// as an empty string here, not as "active".
std::string EngineClientProperties::mode() const { return fields::text(get("mode")); }
std::optional<std::string> EngineClientProperties::exe() const { return fields::optional_text(get("exe")); }
std::optional<std::string> EngineClientProperties::host() const { return fields::optional_text(get("host")); }
std::optional<std::string> EngineClientProperties::port() const { return fields::optional_text(get("port")); }
std::vector<std::string> EngineClientProperties::mount_points() const {
  return fields::texts(get("mount_points"));
}
// Returned as raw JSON because the mapping is free-form. Nulls inside it are data and stay even in
// the null-free form, as in {"gpu": null}.
const Json& EngineClientProperties::hw_cap() const { return get("hw_cap"); }
std::vector<std::pair<std::string, std::string>> EngineClientProperties::task_schemas() const {
  return fields::text_map(get("task_schemas"));
}

std::optional<std::string> EngineClientProperties::credential_sha256() const {
  return fields::optional_text(get("credential_sha256"));
}
// An empty optional is stored as null, so the null-free form has no such key.
void EngineClientProperties::set_credential_sha256(const std::optional<std::string>& digest) {
  set("credential_sha256", fields::json_optional(digest));
}

// Replaces the whole map instead of merging into it, and keeps the order of the given pairs.
void EngineClientProperties::set_task_schemas(const std::vector<std::pair<std::string, std::string>>& schemas) {
  Json map = Json::object();
  // If an id occurs twice, the later text wins.
  for (const auto& [id, text] : schemas) map[id] = text;
  set("task_schemas", std::move(map));
}

namespace {

// Run after the type check, so a given id or schema map of the wrong kind still fails.
Json validate_id_new(const Json&) { return uuid4_hex(); }
// The result does not depend on the input, so schemas sent by the engine are dropped here;
// set_task_schemas has to be called after construction.
Json validate_task_schemas_new(const Json&) { return Json::object(); }

}  // namespace

// Declares id and task_schemas again, as optional, where the base requires them; both keep their
// place in the field order. The hooks also run for absent fields, so even {} comes out with a
// fresh id and an empty schema map.
const RecordType& EngineClientPropertiesNew::type() {
  static const RecordType t = RecordType::define("EngineClientPropertiesNew")
                                  .base(EngineClientProperties::type())
                                  .field("id", OrNull{String{}}, nullptr)
                                  .field("task_schemas", OrNull{MapOf{String{}}}, nullptr)
                                  .after("id", validate_id_new, true)
                                  .after("task_schemas", validate_task_schemas_new, true);
  return t;
}

// ---------------------------------------------------------------------------------------------

const RecordType& DatasetRequest::type() {
  // The body must be a mapping, and a missing or null one is refused, but nulls inside it are
  // kept.
  static const RecordType t = RecordType::define("DatasetRequest")
                                  .required("dataset_id", String{})
                                  .field("task_id", OrNull{String{}}, nullptr)
                                  .required("request_body", JsonMap{});
  return t;
}

std::string DatasetRequest::dataset_id() const { return fields::text(get("dataset_id")); }
std::optional<std::string> DatasetRequest::task_id() const { return fields::optional_text(get("task_id")); }
const Json& DatasetRequest::request_body() const { return get("request_body"); }

const RecordType& DatasetResponse::type() {
  static const RecordType t = RecordType::define("DatasetResponse")
                                  .required("code", Integer{})
                                  .required("message", String{})
                                  .field("body", OrNull{JsonMap{}}, nullptr);
  return t;
}

// The fallback is the failure code, so an unreadable code cannot pass for success.
int64_t DatasetResponse::code() const { return fields::integer(get("code"), -1); }
std::string DatasetResponse::message() const { return fields::text(get("message")); }
const Json& DatasetResponse::body() const { return get("body"); }

const RecordType& EngineCapabilities::type() {
  static const RecordType t = RecordType::define("EngineCapabilities")
                                  .required("max_parallel_tasks", Integer{})
                                  .field("task_schemas", MapOf{String{}}, nullptr);
  return t;
}

int64_t EngineCapabilities::max_parallel_tasks() const { return fields::integer(get("max_parallel_tasks"), 0); }
std::vector<std::pair<std::string, std::string>> EngineCapabilities::task_schemas() const {
  return fields::text_map(get("task_schemas"));
}

// Listed engines go through the table for new descriptions, so each gets its own id and loses the
// schemas it was listed with. An error names the position, as in engines[1].task_schemas.
const RecordType& EngineManagerConfig::type() {
  static const RecordType t = RecordType::define("EngineManagerConfig")
                                  .required("port", String{})
                                  .field("max_engine", Integer{}, 10)
                                  .field("engines", ListOf{RecordOf<EngineClientPropertiesNew>{}}, Json::array());
  return t;
}

std::string EngineManagerConfig::port() const { return fields::text(get("port")); }
// Repeats the default in the table above; change both together.
int64_t EngineManagerConfig::max_engine() const { return fields::integer(get("max_engine"), 10); }
std::vector<EngineClientPropertiesNew> EngineManagerConfig::engines() const {
  return fields::records<EngineClientPropertiesNew>(get("engines"));
}

}  // namespace tolvo::core
