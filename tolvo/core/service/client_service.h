#pragma once
// The client endpoint's handler. Every call waits for a place of the session manager's gate (a
// cancelled call leaves without one) and catches at its boundary: a failure no handler turns into
// a reply ends the call UNKNOWN with the failure's message.
#include <grpcpp/grpcpp.h>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

class SessionManager;

class ClientService : public tolvo::client_api::ClientServiceServicer {
 public:
  explicit ClientService(SessionManager& sm);

  grpc::Status login(grpc::ServerContext* context, const tolvo::client_api::ClientRequest* request,
                     tolvo::client_api::ServerResponse* response) override;

 private:
  grpc::Status _login(const tolvo::client_api::ClientRequest& request,
                      tolvo::client_api::ServerResponse& response);

  SessionManager& _sm;
};

// The text of a login body for log lines: credentials left out at any depth, and an account
// that is not a mapping (it may be the secret itself) replaced.
std::string login_log_text(const Json& body);

}  // namespace tolvo::core
