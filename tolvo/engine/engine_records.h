#pragma once
// The engine side's own records and error types: the engine's error with its codes, the
// task-schema record, the extra start-up settings and the engine-type enumeration.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvo/core/model/record.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/model/verbose_config.h"

namespace tolvo::engine {

using core::Json;

enum class EngineExceptionCode : int {
  TASK_CREATION_FAILED = -100,
};

// The engine's error: the engine raises it when it cannot create its own task store, and a task
// type raises it to refuse a task (task creation then answers its code and message).
class EngineException : public std::runtime_error {
 public:
  EngineException(EngineExceptionCode code, std::string message);
  EngineExceptionCode code;
  std::string message;
};

// An access token that does not open. Its text is exactly the token layer's reason.
class InvalidTokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One task schema: an id and the name of its task type (a given type must be non-empty text).
class TaskSchema : public core::Record {
  TOLVO_RECORD_CLASS(TaskSchema, core::Record)
  std::string id() const;
  std::optional<std::string> task_type() const;
};

// Extra start-up settings an engine program may hand to the engine; the engine reads none.
class EngineConfigurationExtra : public core::Record {
  TOLVO_RECORD_CLASS(EngineConfigurationExtra, core::Record)
  std::string sys_path() const;
  std::vector<std::string> runtime_dirs() const;
  std::vector<core::VerboseConfig> verbose() const;
};

// Offered with the engine's records; nothing reads it.
enum class EngineType : int {
  ABSTRACT = 0,
  DUMMY_TEST1 = 10,
  DUMMY_TEST2 = 11,
  DUMMY_TEST3 = 12,
  DUMMY_TEST4 = 13,
  INVALID = 100000,
};

// The states after which an engine holds a task no more (they leave the full state).
bool is_final(core::EngineTaskState state);

}  // namespace tolvo::engine

namespace tolvo::core {
template <>
const EnumDescriptor& enum_descriptor<engine::EngineExceptionCode>();
template <>
const EnumDescriptor& enum_descriptor<engine::EngineType>();
}  // namespace tolvo::core
