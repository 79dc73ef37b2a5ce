#pragma once
// The client endpoint's handler. Every unary call waits for a place of the session manager's gate
// (a cancelled call leaves without one) and catches at its boundary: a failure no handler turns
// into a reply ends the call UNKNOWN with the failure's message. Bad input is answered with code
// -1 and a fixed message.
//
// Login streams: at most `max_waiting_streams` wait for their first message at once; one more
// ends at once with RESOURCE_EXHAUSTED. At most `max_login_streams` are held at once, each keeping
// a place of the gate until it ends, so the other places stay for unary calls. A stream that finds
// that bound reached waits for its first message outside the gate, takes a place only for its
// login, answers and ends. The first message must come within `first_message_timeout`, or the
// call is cancelled (by one timer thread for all streams).
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/util/deadline_queue.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

class Session;
class SessionManager;

class ClientService : public tolvo::client_api::ClientServiceServicer {
 public:
  explicit ClientService(SessionManager& sm);

  grpc::Status login(grpc::ServerContext* context, const tolvo::client_api::ClientRequest* request,
                     tolvo::client_api::ServerResponse* response) override;
  grpc::Status create_task(grpc::ServerContext* context, const tolvo::client_api::ClientRequest* request,
                           tolvo::client_api::ServerResponse* response) override;
  grpc::Status delete_task(grpc::ServerContext* context, const tolvo::client_api::ClientRequest* request,
                           tolvo::client_api::ServerResponse* response) override;
  grpc::Status control_task(grpc::ServerContext* context, const tolvo::client_api::ClientRequest* request,
                            tolvo::client_api::ServerResponse* response) override;
  grpc::Status request_dataset(grpc::ServerContext* context, const tolvo::client_api::ClientRequest* request,
                               tolvo::client_api::ServerResponse* response) override;
  grpc::Status client_request(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<tolvo::client_api::ServerResponse, tolvo::client_api::ClientRequest>* stream) override;

 private:
  using TaskOperation = std::function<void(Session&, const Json&, tolvo::client_api::ServerResponse&)>;

  // Fills a login reply; true when a session was made. On the stream (`stream_form`) the
  // failure replies carry no body.
  bool _login(const tolvo::client_api::ClientRequest& request, tolvo::client_api::ServerResponse& response,
              bool stream_form);
  // The steps the task and dataset handlers share: the reply's start (`first_message`, empty for
  // none), the token, then the body as a mapping; a body the converter refuses gets
  // `invalid_message`. The operation runs with the session and the body.
  void _task_call(const tolvo::client_api::ClientRequest& request, tolvo::client_api::ServerResponse& response,
                  const char* first_message, const char* invalid_message, const TaskOperation& operation);
  SessionManager& _sm;
  std::atomic<int> _waiting{0};  // streams waiting for their first message
  std::atomic<int> _streams{0};  // streams within the bound of held ones
  DeadlineQueue _deadlines;      // the first-message deadlines
};

// The text of a login body for log lines: credentials left out at any depth, and an account
// that is not a mapping (it may be the secret itself) replaced.
std::string login_log_text(const Json& body);

}  // namespace tolvo::core
