#include "tolvo/core/service/client_service.h"

#include <functional>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {

using tolvo::client_api::ClientRequest;
using tolvo::client_api::ServerResponse;

namespace {

// Runs a handler body holding a place of the gate; a call cancelled while it waits gets none.
grpc::Status guarded(grpc::ServerContext* context, FifoGate& gate, const std::function<grpc::Status()>& body) {
  FifoGate::Place place = gate.acquire([context] { return context->IsCancelled(); });
  if (!place) return grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled");
  try {
    return body();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown failure");
  }
}

// Merges a mapping into the reply body; a mapping the converter refuses is thrown, so the call
// ends UNKNOWN with the converter's message.
void merge_body(ServerResponse& response, const Json& mapping) {
  google::protobuf::Struct extra;
  std::string error;
  if (!wire::json_to_struct(mapping, &extra, &error)) throw std::runtime_error(error);
  response.mutable_body()->MergeFrom(extra);
}

}  // namespace

std::string login_log_text(const Json& body) {
  Json copy = body;
  if (copy.is_object()) {
    auto it = copy.find("account");
    if (it != copy.end() && !it->is_object() && !it->is_null()) *it = kRedactedValue;
  }
  return log_text_without_credentials(copy);
}

ClientService::ClientService(SessionManager& sm) : _sm(sm) {}

grpc::Status ClientService::login(grpc::ServerContext* context, const ClientRequest* request,
                                  ServerResponse* response) {
  return guarded(context, _sm.gate(), [&] { return _login(*request, *response); });
}

grpc::Status ClientService::_login(const ClientRequest& request, ServerResponse& response) {
  std::string error;
  const std::optional<Json> body = wire::struct_to_json(request.body(), &error);
  std::optional<ClientLoginInfo> login_info;
  if (body) {
    try {
      login_info.emplace(*body);
    } catch (const RecordError&) {
    }
  }
  if (!login_info) {
    TLOG_ERROR("Invalid login request info: " + (body ? login_log_text(*body) : "<unreadable body: " + error + ">"));
    response.Clear();
    response.set_code(-1);
    response.set_message("Invalid login request");
    return grpc::Status::OK;
  }

  response.set_code(0);
  response.set_message("Login Success");
  response.mutable_body();

  // Nothing can check a named account's credentials, and all such logins would share one
  // account: they are refused before any session, view or change table is made.
  if (auto account = login_info->account(); account && account->names_account()) {
    TLOG_WARNING("Account login is not supported; the login is refused");
    response.set_code(-1);
    response.set_message("Account login is not supported");
    return grpc::Status::OK;
  }

  Session* session = _sm.create_session(*login_info);
  if (!session) {
    response.set_code(-1);
    response.set_message("Fail to create session");
    return grpc::Status::OK;
  }
  TLOG_INFO("New session created: " + session->id());
  merge_body(response, session->login_reply().to_json(true));
  return grpc::Status::OK;
}

}  // namespace tolvo::core
