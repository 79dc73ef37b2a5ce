/*
 * Runs the gRPC endpoint for clients on a thread of its own and keeps a session for each accepted
 * login. A login passes through create_session into the Session constructor, which matches the
 * account, draws id and token, and calls back into the manager for the account's views and the
 * sealed store settings; only a complete session is stored. One mutex guards the session list,
 * another the endpoint's state, port and server, with a condition variable for those waiting on
 * the start. Stopping joins the serving thread first and then shuts down the server it left
 * behind.
 */
#include "tolvo/core/service/session_manager.h"

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/client_service.h"
#include "tolvo/core/service/failure_text.h"
#include "tolvo/core/service/service_manager.h"
#include "tolvo/core/service/session_settings.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/core/util/uuid.h"

namespace tolvo::core {

// ---------------------------------------------------------------------------------------------
// Session

Session::Session(SessionManager& sm, const ClientLoginInfo& login_info)
    : _sm(sm),
      _account_id(sm.match_account(login_info.account())),
      _client_id(),
      _token(uuid4_hex() + uuid4_hex()),
      _id(uuid4_hex()) {
  // Must come after the initializers: the manager reads this session's id and account id while the
  // constructor is still running.
  _service_code = _sm.get_service_config_for_session(*this);
  if (_service_code.empty()) throw std::runtime_error("Failed to get service config");
}

ClientLoginReply Session::login_reply() const {
  return ClientLoginReply(Json{{"session_id", _id},
                               {"session_token", _token},
                               {"account_id", _account_id},
                               {"client_id", _client_id},
                               {"service_code", _service_code}});
}

// ---------------------------------------------------------------------------------------------
// SessionManager

SessionManager::SessionManager(ServiceManager& sm)
    : _sm(sm), _gate(static_cast<std::size_t>(std::max(1, sm.settings().handler_places))) {
  // The servicer has to exist before the thread starts, because _serve() registers it with the
  // server builder.
  _servicer = std::make_unique<ClientService>(*this);
  _daemon = std::thread([this] { _serve(); });
}

// Destroying a std::thread that is still joinable ends the process, so the join in quit() is
// needed here even if nobody called it before.
SessionManager::~SessionManager() { quit(); }

void SessionManager::_serve() {
  // No exception may leave the thread: a failed start is logged and reported by state.
  try {
    const ServiceSettings& settings = _sm.settings();
    const std::string address = settings.address + ":" + std::to_string(settings.port);
    grpc::ServerBuilder builder;
    // Without this a second service on the same port binds "successfully" and takes some calls.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int bound = 0;
    // `bound` receives the real port once the server is started. With a configured port of 0 the
    // system picks a free one, and a value still 0 afterwards means that binding failed.
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
    tolvo::client_api::add_ClientServiceServicer_to_server(*_servicer, builder);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    std::lock_guard lock(_state_mutex);
    if (!server || bound == 0) {
      TLOG_ERROR("Cannot start the client endpoint at " + address);
      if (server) server->Shutdown(std::chrono::system_clock::now());
      _state = EndpointState::FAILED;
    } else if (_state == EndpointState::STOPPED) {
      server->Shutdown(std::chrono::system_clock::now());
    } else {
      // Server, port and state change under one lock, so a caller that sees SERVING also reads the
      // matching port.
      _rpc_server = std::move(server);
      _port = bound;
      _state = EndpointState::SERVING;
    }
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("Cannot start the client endpoint: ") + e.what());
    std::lock_guard lock(_state_mutex);
    _state = EndpointState::FAILED;
  }
  _state_changed.notify_all();
}

bool SessionManager::wait_until_serving() {
  std::unique_lock lock(_state_mutex);
  // The condition is tested before sleeping, so a start that finished earlier is not missed.
  _state_changed.wait(lock, [this] { return _state != EndpointState::STARTING; });
  return _state == EndpointState::SERVING;
}

int SessionManager::port() const {
  std::lock_guard lock(_state_mutex);
  return _state == EndpointState::SERVING ? _port : 0;
}

void SessionManager::quit() {
  // The serving thread is short-lived: once joined, the server (if any) is in place.
  if (_daemon.joinable()) _daemon.join();
  // The server is moved out under the lock but shut down after its release, so a call that needs
  // the state mutex is not held up by the shutdown.
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard lock(_state_mutex);
    if (_quit_done) return;
    _quit_done = true;
    server = std::move(_rpc_server);
    _state = EndpointState::STOPPED;
  }
  _state_changed.notify_all();
  if (server) {
    // A deadline of now cancels every call in flight; waits in handlers end on cancellation.
    server->Shutdown(std::chrono::system_clock::now());
    // Waiters at the gate are woken after the cancellation; a handler left sleeping there would
    // keep Wait() from returning.
    _gate.wake();
    server->Wait();
  }
  TLOG_INFO("Session manager stopped.");
}

std::string SessionManager::match_account(const std::optional<AccountLoginInfo>& account) {
  return _sm.account_manager().match_account(account);
}

bool SessionManager::_create_views_for_session(const Session& session) {
  return _sm.create_account_views(session.account_id());
}

std::string SessionManager::get_service_config_for_session(const Session& session) {
  // The views come first because the settings refer to them by name. The empty text makes the
  // Session constructor throw.
  if (!_create_views_for_session(session)) return "";
  SessionStoreSources sources{_sm.tm_folder(), _sm.dm_folder(), _sm.db_tm()->get_config(),
                              _sm.db_ds_dataset()->get_config(), _sm.db_ds_data_item()->get_config()};
  return write_session_service_code(session.id(), session.account_id(), sources);
}

Session* SessionManager::create_session(const ClientLoginInfo& login_info) {
  try {
    // Built before the lock is taken, so the database work does not hold up token checks.
    auto session = std::make_unique<Session>(*this, login_info);
    std::lock_guard lock(_sessions_mutex);
    _sessions.push_back(std::move(session));
    // The pointer outlives the lock and later logins: the vector holds unique_ptrs, so growth
    // moves the pointers and not the sessions, and none is erased.
    return _sessions.back().get();
  } catch (const RecordError& e) {
    TLOG_ERROR("Fail to create session: " + cap_log_quote(log_text_without_credentials(login_info.to_json(true))));
    TLOG_ERROR(cap_log_quote(failure_text(e)));
    return nullptr;
  }
}

Session* SessionManager::verify_token(const std::string& token) {
  std::lock_guard lock(_sessions_mutex);
  for (const auto& s : _sessions)
    if (s->token() == token) return s.get();
  return nullptr;
}

std::size_t SessionManager::session_count() const {
  std::lock_guard lock(_sessions_mutex);
  return _sessions.size();
}

}  // namespace tolvo::core
