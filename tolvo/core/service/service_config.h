#pragma once
// The service's configuration records and the endpoint settings of the service process.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/manager_config.h"
#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/model/record.h"
#include "tolvo/core/model/verbose_config.h"
#include "tolvo/core/store/database_records.h"

namespace tolvo::core {

// What the host gives the service manager. The manager reads only `work_dir` and `product`; the
// host applies `runtime_dirs`, `verbose` and `engines`.
class ServiceConfig : public Record {
  TOLVO_RECORD_CLASS(ServiceConfig, Record)
  std::optional<std::string> work_dir() const;
  std::vector<std::string> runtime_dirs() const;
  std::vector<VerboseConfig> verbose() const;
  const Json& engines() const;
  std::string product() const;
};

// One session's store settings: the account's task view, its dataset view and the data-item
// store, and the session's change table. The fields default to null but are not optional: an
// explicit null fails validation.
class SessionServiceConfig : public Record {
  TOLVO_RECORD_CLASS(SessionServiceConfig, Record)
  std::optional<TaskManagerConfig> task_manager() const;
  std::optional<DatasetManagerConfig> dataset_manager() const;
  std::optional<DatabaseConfig> monitor_db() const;
};

// Where the service process listens. Both endpoints bind to loopback unless widened.
struct ServiceSettings {
  // The engine endpoint and the bounds of its waits.
  EngineEndpointSettings engine;
  std::string address = "127.0.0.1";  // the client endpoint's address
  int port = 20087;                   // 0 picks a free port
  // Places of the client endpoint's gate: calls beyond them wait for one.
  int handler_places = 10;
  // Login streams held at once: each keeps a place of the gate until it ends, so the places
  // beyond them stay for unary calls. A stream over the bound is answered and then ended.
  int max_login_streams = 4;
  // Login streams waiting for their first message at once; one more ends at once with
  // RESOURCE_EXHAUSTED.
  int max_waiting_streams = 64;
  // How long a login stream waits for its first message before the call is cancelled.
  std::chrono::milliseconds first_message_timeout{10000};
  // The task manager's runner of task schemas.
  SchemaRunnerSettings schema_runner;
};

}  // namespace tolvo::core
