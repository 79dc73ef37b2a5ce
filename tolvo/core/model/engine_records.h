#pragma once
// Processing engines and the dataset requests that reach them: login state and slots, the shape
// of an engine's state report, the stored engine description, and dataset requests with their
// answers. Writers store and send these in the null-free form; none keeps undeclared fields.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/model/record.h"
#include "tolvo/core/model/task_records.h"

namespace tolvo::core {

// LOG_IN (logged in) is 0.
enum class EngineLoginState : int {
  LOG_IN = 0,
  LOG_OUT = 1,
  LOGGING_IN = 2,
  LOGGING_OUT = 3,
};

template <>
const EnumDescriptor& enum_descriptor<EngineLoginState>();

// The request_type of a request on the engine stream; 0 is no valid request.
enum class EngineRequestType : int {
  REQUEST_TYPE_UNKNOWN = 0,
  TASK_ASSIGN = 1,
  TASK_COMMAND = 2,
  DATASET_REQUEST = 3,
};

template <>
const EnumDescriptor& enum_descriptor<EngineRequestType>();

// An engine's login state and how many more tasks it can take.
class EngineState : public Record {
  TOLVO_RECORD_CLASS(EngineState, Record)
  EngineLoginState login_state() const;
  int64_t free_slots() const;
  std::optional<int64_t> reserved() const;

  void set_login_state(EngineLoginState state);
  void set_free_slots(int64_t slots);
};

// The shape of an engine's full state report: the engine part and each task's state.
class EngineStateSync : public Record {
  TOLVO_RECORD_CLASS(EngineStateSync, Record)
  std::optional<EngineState> engine() const;
  // Task id to state, in report order; null reads as none.
  std::vector<std::pair<std::string, TaskStateSync>> tasks() const;
};

// The stored description of one registered engine.
class EngineClientProperties : public Record {
  TOLVO_RECORD_CLASS(EngineClientProperties, Record)
  std::string id() const;
  std::optional<std::string> name() const;
  std::string mode() const;
  std::optional<std::string> exe() const;
  std::optional<std::string> host() const;
  std::optional<std::string> port() const;
  std::vector<std::string> mount_points() const;  // null reads as empty
  const Json& hw_cap() const;                     // null or a mapping
  // Schema id to the schema's text, in stored order; null reads as empty.
  std::vector<std::pair<std::string, std::string>> task_schemas() const;
  // Hex SHA-256 of the credential recorded at registration; none for an engine registered
  // without one. A secret's digest: never logged.
  std::optional<std::string> credential_sha256() const;

  void set_credential_sha256(const std::optional<std::string>& digest);
  void set_task_schemas(const std::vector<std::pair<std::string, std::string>>& schemas);
};

// An engine being registered: a fresh id and no task schemas, whatever was given; registration
// fills the schemas by assignment.
class EngineClientPropertiesNew : public EngineClientProperties {
  TOLVO_RECORD_CLASS(EngineClientPropertiesNew, EngineClientProperties)
};

// A request about one dataset, forwarded to the engine that runs the task or made the dataset.
class DatasetRequest : public Record {
  TOLVO_RECORD_CLASS(DatasetRequest, Record)
  std::string dataset_id() const;
  std::optional<std::string> task_id() const;
  const Json& request_body() const;  // a mapping
};

// The answer to a DatasetRequest; code 0 is success, -1 failure.
class DatasetResponse : public Record {
  TOLVO_RECORD_CLASS(DatasetResponse, Record)
  int64_t code() const;
  std::string message() const;
  const Json& body() const;  // null or a mapping
};

// Declared for completeness; nothing reads or writes it.
class EngineCapabilities : public Record {
  TOLVO_RECORD_CLASS(EngineCapabilities, Record)
  int64_t max_parallel_tasks() const;
  std::vector<std::pair<std::string, std::string>> task_schemas() const;
};

// Declared for completeness; nothing reads or writes it. Each listed engine is built as a new
// engine description.
class EngineManagerConfig : public Record {
  TOLVO_RECORD_CLASS(EngineManagerConfig, Record)
  std::string port() const;
  int64_t max_engine() const;
  std::vector<EngineClientPropertiesNew> engines() const;
};

}  // namespace tolvo::core
