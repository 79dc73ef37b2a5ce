#pragma once
// The session manager owns the client endpoint and every client session. Each accepted login
// becomes a Session with a fresh id and token, the account id that account matching gives, and
// the session's sealed store settings. Sessions live until the process ends.
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/manager/code_message.h"
#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/service/accounts.h"
#include "tolvo/core/service/client_tasks.h"
#include "tolvo/core/service/session_records.h"
#include "tolvo/core/util/fifo_gate.h"

namespace tolvo::core {

class ServiceManager;
class SessionManager;
class ClientService;

class Session {
 public:
  // Fails with std::runtime_error "Failed to get service config" when no store settings could be
  // made; a failure raised while making them passes through.
  Session(SessionManager& sm, const ClientLoginInfo& login_info);

  ClientLoginReply login_reply() const;

  // The session's operations on the service's managers. Each acts only on tasks and datasets of
  // the session's account: a foreign one gets the answer of a missing one.
  //
  // The created task, owned by the session's account whatever the task named; none when it is
  // refused (logged). Each input and output dataset that exists must be the account's own or
  // shared with it.
  // A failure the task manager raises passes through.
  std::optional<client::ClientTask> create_task(const client::ClientTask& task);
  // The task manager's answer. A task folder that cannot be removed answers a failure.
  CodeMessage delete_task(const std::string& task_id);
  // Only ABORT is carried out; other commands answer (-1, "Unsupported command").
  CodeMessage control_task(const TaskCommandRequest& control);
  // The engine manager's answer. The dataset, when it exists, must be the account's own or
  // shared with it, and the task the request reaches (the one it names, else the dataset's
  // origin) the account's own; otherwise the answer for a missing task.
  DatasetResponse request_dataset(const DatasetRequest& request);

  const std::string& id() const { return _id; }
  const std::string& token() const { return _token; }
  const std::string& account_id() const { return _account_id; }
  const std::string& client_id() const { return _client_id; }
  const std::string& service_code() const { return _service_code; }
  SessionManager& session_manager() const { return _sm; }

 private:
  // True when the stored task is the account's (its document's `owner`); none when no task has
  // that id.
  std::optional<bool> _owns_task(const std::string& task_id) const;
  // True when the account may read the existing dataset document: its owner, or listed in its
  // `viewer` or in the `viewers` of a dataset an engine made.
  bool _may_read_dataset(const Json& meta) const;
  // True when no dataset has that id, or the account may read it.
  bool _may_use_dataset(const std::string& dataset_id) const;

  SessionManager& _sm;
  std::string _account_id;
  std::string _client_id;
  std::string _token;
  std::string _id;
  std::string _service_code;
};

class SessionManager {
 public:
  // Starts the serving thread "session_serve", which brings the client endpoint up on the
  // service manager's address and port; returns at once.
  explicit SessionManager(ServiceManager& sm);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Stops the endpoint at once (calls in flight are cancelled), waits for it and joins the
  // serving thread; logs "Session manager stopped." once. Works in any state.
  void quit();
  // True once the endpoint serves; false once its start failed or the manager was stopped.
  bool wait_until_serving();
  // The bound port once serving, else 0.
  int port() const;

  // The new session, or none after a validation failure (logged). Other failures pass through.
  Session* create_session(const ClientLoginInfo& login_info);
  // The session whose token is exactly `token`, or none.
  Session* verify_token(const std::string& token);
  // The session's sealed store settings, or the empty text when they could not be made.
  std::string get_service_config_for_session(const Session& session);
  bool _create_views_for_session(const Session& session);
  std::string match_account(const std::optional<AccountLoginInfo>& account);

  ServiceManager& service_manager() { return _sm; }
  FifoGate& gate() { return _gate; }
  std::size_t session_count() const;

 private:
  void _serve();

  enum class EndpointState { STARTING, SERVING, FAILED, STOPPED };

  ServiceManager& _sm;
  FifoGate _gate;
  std::unique_ptr<ClientService> _servicer;

  mutable std::mutex _sessions_mutex;
  std::vector<std::unique_ptr<Session>> _sessions;

  mutable std::mutex _state_mutex;
  std::condition_variable _state_changed;
  EndpointState _state = EndpointState::STARTING;
  int _port = 0;  // bound port
  std::unique_ptr<grpc::Server> _rpc_server;
  bool _quit_done = false;

  std::thread _daemon;
};

}  // namespace tolvo::core
