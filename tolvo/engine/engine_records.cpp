/*
 * Describes the engine's enums and records to the core model: each enum gets a table of names and
 * numbers, each record a RecordType with its fields, their types and defaults. The accessors look
 * a field up by its name as a string, so a rename in type() must be repeated in the accessor.
 * Tables and record types are function-local statics, built on first use and then shared by
 * reference.
 */
#include "tolvo/engine/engine_records.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

template <>
const EnumDescriptor& enum_descriptor<engine::EngineExceptionCode>() {
  static const EnumDescriptor d{"EngineExceptionCode", {{"TASK_CREATION_FAILED", -100}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<engine::EngineType>() {
  static const EnumDescriptor d{"EngineType",
                                {{"ABSTRACT", 0},
                                 {"DUMMY_TEST1", 10},
                                 {"DUMMY_TEST2", 11},
                                 {"DUMMY_TEST3", 12},
                                 {"DUMMY_TEST4", 13},
                                 {"INVALID", 100000}}};
  return d;
}

}  // namespace tolvo::core

namespace tolvo::engine {

namespace fields = core::fields;
using core::RecordType;

// The base class is initialized before the members, so its text is built while message_ is still
// intact; only then is message_ moved. Code -100 with message "x" gives "EngineException(-100,
// x)".
EngineException::EngineException(EngineExceptionCode code_, std::string message_)
    : std::runtime_error("EngineException(" + std::to_string(int(code_)) + ", " + message_ + ")"),
      code(code_),
      message(std::move(message_)) {}

namespace {

// Rejects only the empty string. Null, the field's default, fails the is_string test and is
// returned unchanged, so get_ref is never reached for it.
Json check_task(const Json& v) {
  if (v.is_string() && v.get_ref<const std::string&>().empty()) throw core::RuleError("task_type must be provided");
  return v;
}

}  // namespace

const RecordType& TaskSchema::type() {
  static const RecordType t = RecordType::define("TaskSchema")
                                  .field("id", core::String{}, "")
                                  .field("task_type", core::OrNull{core::String{}}, nullptr)
                                  .after("task_type", check_task);
  return t;
}

std::string TaskSchema::id() const { return fields::text(get("id")); }
std::optional<std::string> TaskSchema::task_type() const { return fields::optional_text(get("task_type")); }

const RecordType& EngineConfigurationExtra::type() {
  static const RecordType t =
      RecordType::define("EngineConfigurationExtra")
          .field("sys_path", core::String{}, "")
          .field("runtime_dirs", core::ListOf{core::String{}}, Json::array())
          .field("verbose", core::ListOf{core::RecordOf<core::VerboseConfig>{}}, Json::array());
  return t;
}

std::string EngineConfigurationExtra::sys_path() const { return fields::text(get("sys_path")); }
std::vector<std::string> EngineConfigurationExtra::runtime_dirs() const { return fields::texts(get("runtime_dirs")); }
std::vector<core::VerboseConfig> EngineConfigurationExtra::verbose() const {
  return fields::records<core::VerboseConfig>(get("verbose"));
}

// A state not listed here counts as not final, so a new end state has to be added.
bool is_final(core::EngineTaskState s) {
  using core::EngineTaskState;
  return s == EngineTaskState::ABORTED || s == EngineTaskState::FINISHED || s == EngineTaskState::SUSPENDED ||
         s == EngineTaskState::INTERRUPTED || s == EngineTaskState::FAIL_CREATION;
}

}  // namespace tolvo::engine
