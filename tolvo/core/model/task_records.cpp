/*
 * Binds the task records to their JSON form: the descriptors give enum members their names and
 * numbers, and each type() declares a record's fields, defaults and rules. A record is built
 * against its type(), after which the getters turn stored JSON into C++ values with a fallback for
 * what they cannot read. The setters write straight into the record and do not run those rules.
 * The task being created and the engine's copy both start from the field list of TaskProperties
 * and bend it with rules that replace or reject single values. Descriptors and record types are
 * function-local statics, built on first use and then shared.
 */
#include "tolvo/core/model/task_records.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

// The numbers repeat those of the enum by hand, so a new or renumbered member has to be changed in
// both places. The range has holes: 20 to 99 belong to no member, and the negative values are -1
// and -14 alone.
template <>
const EnumDescriptor& enum_descriptor<TaskState>() {
  static const EnumDescriptor d{"TaskState",
                                {{"NONE", -1},
                                 {"OLD_NONE", 0},
                                 {"CREATING", 1},
                                 {"QUEUING", 2},
                                 {"ASSIGNING", 3},
                                 {"RUNNING", 4},
                                 {"PAUSING", 5},
                                 {"PAUSED", 6},
                                 {"RESUMING", 7},
                                 {"SUSPENDING", 8},
                                 {"SUSPENDED", 9},
                                 {"ABORTING", 10},
                                 {"ABORTED", 11},
                                 {"FINISHED", 12},
                                 {"INTERRUPTED", 13},
                                 {"FAIL_ASSIGNED", -14},
                                 {"OLD_FAIL_ASSIGNED", 14},
                                 {"RESTORING", 15},
                                 {"LOST_ENGINE", 16},
                                 {"DELETING", 17},
                                 {"DELETED", 18},
                                 {"WAITING_FOR_DATASET", 19},
                                 {"CORRUPTED", 100}}};
  return d;
}

// PAUSED counts as active while SUSPENDED does not, and neither do RESUMING, RESTORING or
// WAITING_FOR_DATASET. A state added to the enum stays inactive until it is listed here too.
const std::vector<TaskState>& active_task_states() {
  static const std::vector<TaskState> states = {TaskState::CREATING, TaskState::QUEUING,    TaskState::ASSIGNING,
                                                TaskState::PAUSED,   TaskState::PAUSING,    TaskState::RUNNING,
                                                TaskState::SUSPENDING, TaskState::ABORTING};
  return states;
}

// A subset of the task states plus values of its own. A number is only meaningful together with
// its enum: 100 is READY here and CORRUPTED in the TaskState table.
template <>
const EnumDescriptor& enum_descriptor<EngineTaskState>() {
  static const EnumDescriptor d{"EngineTaskState",
                                {{"NONE", -1},
                                 {"RUNNING", 4},
                                 {"PAUSED", 6},
                                 {"ABORTED", 11},
                                 {"FINISHED", 12},
                                 {"SUSPENDED", 9},
                                 {"INTERRUPTED", 13},
                                 {"DELETING", 17},
                                 {"DELETED", 18},
                                 {"FAIL_CREATION", -14},
                                 {"READY", 100},
                                 {"CREATING", 101}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<TaskCommand>() {
  static const EnumDescriptor d{
      "TaskCommand",
      {{"PAUSE", 0}, {"RESUME", 1}, {"SUSPEND", 2}, {"CONTINUE", 3}, {"ABORT", 4}, {"RESTORE", 5}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<TaskCategory>() {
  static const EnumDescriptor d{
      "TaskCategory", {{"TEST00", 0}, {"TEST01", 1}, {"TEST02", 2}, {"TEST03", 3}, {"MAPPING", 10}}};
  return d;
}

// ---------------------------------------------------------------------------------------------

const RecordType& TaskProgressStage::type() {
  static const RecordType t =
      RecordType::define("TaskProgressStage").required("stage_name", String{}).required("progress", Float{});
  return t;
}

// The text and number fallbacks matter only for values assigned after building, since both fields
// are required with a fixed type.
std::string TaskProgressStage::stage_name() const { return fields::text(get("stage_name")); }
double TaskProgressStage::progress() const { return fields::number(get("progress"), 0.0); }

const RecordType& TaskProgress::type() {
  static const RecordType t = RecordType::define("TaskProgress")
                                  .required("total", Float{})
                                  .field("stages", OrNull{MapOf{RecordOf<TaskProgressStage>{}}}, nullptr);
  return t;
}

// The fallback equals the total that initial() sets, so an unreadable total looks like a task that
// has not started rather than one at 0.
double TaskProgress::total() const { return fields::number(get("total"), -1.0); }
// Builds a new vector of pairs on each call, so a caller that loops over it should keep the
// result.
std::vector<std::pair<std::string, TaskProgressStage>> TaskProgress::stages() const {
  return fields::record_map<TaskProgressStage>(get("stages"));
}
// Tells null stages from an empty mapping, which stages() cannot: {} gives true here and null
// gives false, yet both yield an empty vector.
bool TaskProgress::has_stages() const { return get("stages").is_object(); }

// Only total is given; stages falls back to its declared null.
TaskProgress TaskProgress::initial() { return TaskProgress(Json{{"total", -1.0}}); }

// All three fields default to null, so a report may carry progress without a state. An absent
// state then stays distinct from a reported NONE, which is the real value -1.
const RecordType& TaskStateSync::type() {
  static const RecordType t = RecordType::define("TaskStateSync")
                                  .field("state", OrNull{IntEnum<TaskState>{}}, nullptr)
                                  .field("progress", OrNull{RecordOf<TaskProgress>{}}, nullptr)
                                  .field("extra", OrNull{JsonMap{}}, nullptr);
  return t;
}

std::optional<TaskState> TaskStateSync::state() const { return fields::optional_member<TaskState>(get("state")); }
std::optional<TaskProgress> TaskStateSync::progress() const {
  return fields::optional_record<TaskProgress>(get("progress"));
}
// Hands out a reference, not a copy; a caller that needs the value beyond the record's life must
// copy it.
const Json& TaskStateSync::extra() const { return get("extra"); }

const RecordType& TaskCommandRequest::type() {
  static const RecordType t = RecordType::define("TaskCommandRequest")
                                  .required("task_id", String{})
                                  .required("command", IntEnum<TaskCommand>{})
                                  .field("para", OrNull{JsonMap{}}, nullptr);
  return t;
}

std::string TaskCommandRequest::task_id() const { return fields::text(get("task_id")); }
// A request always holds a valid command once built; PAUSE is only the reading of a bad value
// assigned afterwards.
TaskCommand TaskCommandRequest::command() const {
  return fields::member(get("command"), TaskCommand::PAUSE);
}
const Json& TaskCommandRequest::para() const { return get("para"); }

// ---------------------------------------------------------------------------------------------

const RecordType& TaskProperties::type() {
  // Only schema_id and state must be supplied. Fields wrapped in OrNull accept an explicit null;
  // id, time_created, complete_dataset_in, schema_id and state do not, so null there fails even
  // where a default exists, because the default stands in for an absent field and not for null.
  static const RecordType t = RecordType::define("TaskProperties")
                                  .keeps_undeclared()
                                  .field("id", String{}, "")
                                  .field("name", OrNull{String{}}, "")
                                  .field("owner", OrNull{String{}}, "")
                                  .field("viewers", OrNull{ListOf{String{}}}, Json::array())
                                  .field("editors", OrNull{ListOf{String{}}}, Json::array())
                                  .field("time_created", Float{}, 0.0)
                                  .field("work_dir", OrNull{String{}}, "")
                                  .required("schema_id", String{}, FieldConstraint::length(8, 100))
                                  .field("priority", OrNull{Integer{}}, 0)
                                  .required("state", IntEnum<TaskState>{})
                                  .field("progress", OrNull{RecordOf<TaskProgress>{}}, nullptr)
                                  .field("engine_id", OrNull{String{}}, "")
                                  .field("dataset_in", OrNull{ListOf{String{}}}, Json::array())
                                  .field("dataset_out", OrNull{ListOf{String{}}}, Json::array())
                                  .field("complete_dataset_in", Boolean{}, false)
                                  .field("para", OrNull{JsonMap{}}, nullptr);
  return t;
}

std::string TaskProperties::id() const { return fields::text(get("id")); }
// Absent and null differ for the optional texts: an absent name takes the default and comes back
// as a present empty string, while a null name comes back as no value. Callers testing for "no
// name" have to handle both.
std::optional<std::string> TaskProperties::name() const { return fields::optional_text(get("name")); }
std::optional<std::string> TaskProperties::owner() const { return fields::optional_text(get("owner")); }
std::vector<std::string> TaskProperties::viewers() const { return fields::texts(get("viewers")); }
std::vector<std::string> TaskProperties::editors() const { return fields::texts(get("editors")); }
double TaskProperties::time_created() const { return fields::number(get("time_created"), 0.0); }
std::optional<std::string> TaskProperties::work_dir() const { return fields::optional_text(get("work_dir")); }
std::string TaskProperties::schema_id() const { return fields::text(get("schema_id")); }
// An absent priority reads as 0 through the default; null reads as no value.
std::optional<int64_t> TaskProperties::priority() const { return fields::optional_integer(get("priority")); }
TaskState TaskProperties::state() const { return fields::member(get("state"), TaskState::NONE); }
std::optional<TaskProgress> TaskProperties::progress() const {
  return fields::optional_record<TaskProgress>(get("progress"));
}
std::optional<std::string> TaskProperties::engine_id() const { return fields::optional_text(get("engine_id")); }
std::vector<std::string> TaskProperties::dataset_in() const { return fields::texts(get("dataset_in")); }
std::vector<std::string> TaskProperties::dataset_out() const { return fields::texts(get("dataset_out")); }
bool TaskProperties::complete_dataset_in() const { return fields::boolean(get("complete_dataset_in"), false); }
const Json& TaskProperties::para() const { return get("para"); }

void TaskProperties::set_id(const std::string& id) { set("id", id); }
// Stores the member's number, the form the IntEnum field and state() expect, not its name.
void TaskProperties::set_state(TaskState state) { set("state", fields::json_member(state)); }
void TaskProperties::set_progress(const TaskProgress& progress) { set("progress", progress); }
void TaskProperties::set_engine_id(const std::string& engine_id) { set("engine_id", engine_id); }
void TaskProperties::set_work_dir(const std::string& work_dir) { set("work_dir", work_dir); }
void TaskProperties::set_time_created(double seconds) { set("time_created", seconds); }

namespace {

// The rules of a task being created overwrite whatever the request carried.
Json validate_sate_new(const Json&) { return fields::json_member(TaskState::NONE); }
// An empty string rather than null, the same value the field takes when it is absent, so
// engine_id() gives a present but empty text for a new task.
Json validate_engine_new(const Json&) { return ""; }
// Hands back the stored JSON of the record, because a rule's result is a plain value that the
// progress field then checks like any other input.
Json validate_progress_new(const Json&) { return TaskProgress::initial().stored(); }

// An engine's task holds an EngineTaskState: a member's value stays, anything else (absent,
// null, a number no member has, another kind of value) becomes NONE.
Json validate_sate_engine(const Json& v) {
  // The membership test comes first, so the dereference relies on a member's value always being an
  // integer. Example: 4 stays 4 (RUNNING) and 100 stays 100 (READY), but 2, which is QUEUING for a
  // TaskState, has no engine member and becomes -1.
  if (fields::optional_member<EngineTaskState>(v)) return *integer_value(v);
  return fields::json_member(EngineTaskState::NONE);
}

// The inherited field defaults to an empty string, so a missing id would pass the type check; this
// rule turns it into a RuleError. The is_string test must stay first, since get_ref throws a
// different error on a value that is not a string.
Json validate_id_engine(const Json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v;
  throw RuleError("id is required");
}

// Null is a legal result only because the inherited priority field is wrapped in OrNull.
Json validate_priority_engine(const Json&) { return nullptr; }

}  // namespace

const RecordType& TaskPropertiesNew::type() {
  // The inherited state is required, so it is declared again as nullable with a null default to
  // let a request leave it out. The rules run before the field checks: a request with state 999 is
  // not refused, because the value has already become -1 when the check sees it. The new
  // declaration has to follow base() to replace the inherited field.
  static const RecordType t = RecordType::define("TaskPropertiesNew")
                                  .base(TaskProperties::type())
                                  .field("state", OrNull{IntEnum<TaskState>{}}, nullptr)
                                  .before("state", validate_sate_new, true)
                                  .before("engine_id", validate_engine_new, true)
                                  .before("progress", validate_progress_new, true);
  return t;
}

const RecordType& EngineTaskProperties::type() {
  // The state is declared again with the engine's enum, so 101 (CREATING) is accepted here though
  // the inherited field would refuse it. Its rule runs before the check and makes unknown states
  // NONE instead of failing the whole record. The id and priority rules run after the check, so
  // they see values that already fit their fields, defaults included.
  static const RecordType t =
      RecordType::define("EngineTaskProperties")
          .base(TaskProperties::type())
          .field("state", IntEnum<EngineTaskState>{}, fields::json_member(EngineTaskState::NONE))
          .before("state", validate_sate_engine, true)
          .after("id", validate_id_engine, true)
          .after("priority", validate_priority_engine, true);
  return t;
}

// Hides the inherited getter without overriding it, so the static type decides the reading. A
// stored 100 is READY here but CORRUPTED through a TaskProperties reference, and 101 is CREATING
// here but NONE there.
EngineTaskState EngineTaskProperties::state() const {
  return fields::member(get("state"), EngineTaskState::NONE);
}
// Hides the inherited setter in the same way; through a TaskProperties reference a TaskState such
// as QUEUING (2) can be stored, which state() here then reads as NONE.
void EngineTaskProperties::set_state(EngineTaskState state) { set("state", fields::json_member(state)); }

}  // namespace tolvo::core
