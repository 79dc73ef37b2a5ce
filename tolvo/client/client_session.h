#pragma once
// The bridge process's one connection to the session service. The constructor logs in or
// throws; the session then holds its token, id and account id, the client-service stub, and the
// dataset manager and client-side task manager it builds in this process from the login's
// service code. Its operations are the requests of the front end's protocol: each returns a
// reply mapping {code, message[, body]}; the remote ones call the service, the others answer
// from the managers over the shared database file.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/service/client_tasks.h"
#include "tolvo/core/service/session_records.h"
#include "tolvo/core/store/change_monitor.h"
#include "tolvo/core/store/database_records.h"

namespace tolvo::client {

// Settings for tests only: the bridge passes none.
struct ClientSessionOptions {
  std::string target = "localhost:20087";
  std::chrono::milliseconds login_deadline{30000};
  // Shared by the four remote operations; above the service's own waits (schema runner, the
  // 5 s dataset answer, an abort).
  std::chrono::milliseconds call_deadline{60000};
};

// A gRPC call that did not complete: its status code and details.
class ClientCallError : public std::runtime_error {
 public:
  ClientCallError(const std::string& method, int code, const std::string& details);
  int code() const { return _code; }

 private:
  int _code;
};

class ClientSession {
 public:
  using ChangeCallback = std::function<void(const core::ServerDataUpdate&)>;

  // Logs in. Throws std::runtime_error("Client failed to log-in to session manager.") for a
  // login that failed after the call (each cause logged), ClientCallError for a call that did
  // not complete, and passes on what reading the service code throws.
  explicit ClientSession(const core::ClientLoginInfo& login_info, ClientSessionOptions options = {});
  // Stops the change monitor first; the dataset manager then waits for its builders.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const std::string& token() const { return _token; }
  const std::string& id() const { return _session_id; }
  const std::string& account_id() const { return _account_id; }

  // ---- change notifications
  // Installs the change triggers of both stores and starts a monitor polling the session's
  // change table once a second. False when the monitor could not be started (the triggers are
  // removed again). Throws when the session has no task manager or no change table.
  bool subscribe_change(ChangeCallback callback);
  // Removes the triggers; stops the monitor and forgets the callback when a monitor runs.
  void unsubscribe_change();
  // The monitor's callback: wraps one poll's changes as a data update for the subscriber. Never
  // throws (a monitor would deliver the same batch again and again): a failure is logged and
  // the batch dropped.
  void _on_database_row_change(std::vector<core::DatabaseRowUpdate> update) noexcept;

  // ---- tasks (remote, but get_tasks and get_task_by_id)
  Json create_task(const Json& task);
  Json delete_task(const std::string& task_id);
  Json control_task(const Json& control_request);
  // Every task of the account: `filter` is accepted and not applied.
  Json get_tasks(const std::string& filter = "active");
  Json get_task_by_id(const std::string& task_id);

  // ---- datasets (local, but request_dataset)
  Json create_dataset(const Json& dataset, const Json& options = nullptr);
  Json update_dataset(const std::string& dataset_id, const Json& update);
  Json delete_dataset(const std::string& dataset_id);
  Json get_all_datasets_meta();
  Json get_dataset_meta(const std::string& dataset_id);
  Json get_dataset_items(const std::string& dataset_id, int64_t start = 0, int64_t count = -1,
                         bool keep_order = true);
  Json request_dataset(const Json& request_body);

  // Tests register dataset types on the session's manager.
  core::DatasetManager& dataset_manager_for_testing() { return *_dm; }

 private:
  bool _log_in();
  using StubMethod = grpc::Status (client_api::ClientServiceStub::*)(grpc::ClientContext*,
                                                                    const client_api::ClientRequest&,
                                                                    client_api::ServerResponse*);
  // One call with the session's token; nullopt when the call did not complete.
  std::optional<client_api::ServerResponse> call(StubMethod method, const google::protobuf::Struct& body,
                                                 std::chrono::milliseconds deadline, grpc::Status* status);
  // The remote operations' common road: body -> call -> reply mapping.
  Json remote(StubMethod method, const Json& body, const char* no_reply, bool body_on_refusal);

  const ClientSessionOptions _options;
  const core::ClientLoginInfo _login_info;
  std::string _account_id;
  std::string _client_id;
  std::string _session_id;
  std::string _token;
  std::string _service_code;
  std::shared_ptr<grpc::Channel> _chn;
  std::unique_ptr<client_api::ClientServiceStub> _stub;

  std::unique_ptr<core::DatasetManager> _dm;
  std::unique_ptr<TaskManager> _tm;
  std::optional<core::DatabaseConfig> _monitor_db_config;

  std::mutex _callback_mutex;
  ChangeCallback _change_callback;  // guarded by _callback_mutex: the monitor's thread reads it
  // Last: destroyed first, so that its thread never outlives what its callback reaches.
  std::unique_ptr<core::TolvoDatabaseChangeMonitor> _change_monitor;
};

}  // namespace tolvo::client
