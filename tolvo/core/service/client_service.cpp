#include "tolvo/core/service/client_service.h"

#include <functional>
#include <stdexcept>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/failure_text.h"
#include "tolvo/core/service/service_manager.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {

using tolvo::client_api::ClientRequest;
using tolvo::client_api::ServerResponse;
using LoginStream = grpc::ServerReaderWriter<ServerResponse, ClientRequest>;

namespace {

grpc::Status unknown_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown failure");
  }
}

// Runs a handler body holding a place of the gate; a call cancelled while it waits gets none.
grpc::Status guarded(grpc::ServerContext* context, FifoGate& gate, const std::function<void()>& body) {
  FifoGate::Place place = gate.acquire([context] { return context->IsCancelled(); });
  if (!place) return grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled");
  try {
    body();
    return grpc::Status::OK;
  } catch (...) {
    return unknown_failure();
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

// The request body as a mapping, or the converter's refusal (nesting past its limit, text that
// is not UTF-8) as a failure text.
std::optional<Json> read_body(const ClientRequest& request, std::string& failure) {
  std::string error;
  std::optional<Json> body = wire::struct_to_json(request.body(), &error);
  if (!body) failure = "ValueError('" + error + "')";
  return body;
}

// Step 3's failure: the log line, the code and message, and the failure in `detail`.
void refuse_body(ServerResponse& response, const std::string& body_text, const char* message,
                 const std::string& failure) {
  TLOG_ERROR("Invalid task request info: " + cap_log_quote(body_text));
  response.set_code(-1);
  response.set_message(message);
  merge_body(response, Json{{"detail", failure}});
}

// A record built from the body; none after a validation failure, which is answered.
template <typename R>
std::optional<R> body_record(const Json& body, ServerResponse& response) {
  try {
    return R(body);
  } catch (const RecordError& e) {
    refuse_body(response, log_text_without_credentials(body), "Invalid task request", failure_text(e));
    return std::nullopt;
  }
}

// Python's truth of a value: null, false, zero and empty texts, lists and mappings are empty.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();  // lists and mappings
}

void set_code_message(ServerResponse& response, const CodeMessage& answer) {
  response.set_code(answer.code);
  response.set_message(answer.message);
}

// One of at most `bound` places counted by `count`, given back on destruction; empty when all
// are taken.
class CountedPlace {
 public:
  CountedPlace(std::atomic<int>& count, int bound) {
    int n = count.load();
    while (n < bound)
      if (count.compare_exchange_weak(n, n + 1)) {
        _count = &count;
        return;
      }
  }
  CountedPlace(const CountedPlace&) = delete;
  CountedPlace& operator=(const CountedPlace&) = delete;
  ~CountedPlace() { release(); }

  explicit operator bool() const { return _count != nullptr; }
  void release() {
    if (_count) --*_count;
    _count = nullptr;
  }

 private:
  std::atomic<int>* _count = nullptr;
};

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

// ---------------------------------------------------------------------------------------------
// Login

grpc::Status ClientService::login(grpc::ServerContext* context, const ClientRequest* request,
                                  ServerResponse* response) {
  return guarded(context, _sm.gate(), [&] { _login(*request, *response, false); });
}

bool ClientService::_login(const ClientRequest& request, ServerResponse& response, bool stream_form) {
  std::string failure;
  const std::optional<Json> body = read_body(request, failure);
  std::optional<ClientLoginInfo> login_info;
  if (body) {
    try {
      login_info.emplace(*body);
    } catch (const RecordError&) {
    }
  }
  if (!login_info) {
    TLOG_ERROR("Invalid login request info: " +
               cap_log_quote(body ? login_log_text(*body) : "<unreadable body: " + failure + ">"));
    response.Clear();
    response.set_code(-1);
    response.set_message("Invalid login request");
    return false;
  }

  response.set_code(0);
  response.set_message("Login Success");
  if (!stream_form) response.mutable_body();

  // Nothing can check a named account's credentials, and all such logins would share one
  // account: they are refused before any session, view or change table is made.
  if (auto account = login_info->account(); account && account->names_account()) {
    TLOG_WARNING("Account login is not supported; the login is refused");
    response.set_code(-1);
    response.set_message("Account login is not supported");
    return false;
  }

  Session* session = _sm.create_session(*login_info);
  if (!session) {
    response.set_code(-1);
    response.set_message("Fail to create session");
    return false;
  }
  if (!stream_form) TLOG_INFO("New session created: " + session->id());
  merge_body(response, session->login_reply().to_json(true));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Task and dataset calls

void ClientService::_task_call(const ClientRequest& request, ServerResponse& response, const char* first_message,
                               const char* invalid_message, const TaskOperation& operation) {
  response.set_code(0);
  response.set_message(first_message);
  response.mutable_body();
  // The token comes first: an unknown token is answered whatever the body holds.
  Session* session = _sm.verify_token(request.token());
  if (!session) {
    response.set_code(-1);
    response.set_message("Invalid token");
    return;
  }
  std::string failure;
  const std::optional<Json> body = read_body(request, failure);
  if (!body) {
    refuse_body(response, "<unreadable body>", invalid_message, failure);
    return;
  }
  operation(*session, *body, response);
}

grpc::Status ClientService::create_task(grpc::ServerContext* context, const ClientRequest* request,
                                        ServerResponse* response) {
  return guarded(context, _sm.gate(), [&] {
    _task_call(*request, *response, "Create task success", "Invalid task request",
               [](Session& session, const Json& body, ServerResponse& reply) {
                 const std::optional<client::ClientTask> task = body_record<client::ClientTask>(body, reply);
                 if (!task) return;
                 const std::optional<client::ClientTask> created = session.create_task(*task);
                 if (!created) {
                   reply.set_code(-1);
                   reply.set_message("Fail to create task");
                   return;
                 }
                 merge_body(reply, created->to_json(true));
               });
  });
}

grpc::Status ClientService::delete_task(grpc::ServerContext* context, const ClientRequest* request,
                                        ServerResponse* response) {
  return guarded(context, _sm.gate(), [&] {
    _task_call(*request, *response, "", "Invalid task request, unrecognized body",
               [](Session& session, const Json& body, ServerResponse& reply) {
                 const auto it = body.find("task_id");
                 if (it == body.end() || is_empty_value(*it)) {
                   set_code_message(reply, {-1, "Invalid task request, task_id is empty"});
                   return;
                 }
                 // Task ids are texts: any other value names no task.
                 if (!it->is_string()) {
                   set_code_message(reply, {-1, "task not found"});
                   return;
                 }
                 set_code_message(reply, session.delete_task(it->get<std::string>()));
               });
  });
}

grpc::Status ClientService::control_task(grpc::ServerContext* context, const ClientRequest* request,
                                         ServerResponse* response) {
  return guarded(context, _sm.gate(), [&] {
    _task_call(*request, *response, "", "Invalid task request",
               [](Session& session, const Json& body, ServerResponse& reply) {
                 const std::optional<TaskCommandRequest> control = body_record<TaskCommandRequest>(body, reply);
                 if (control) set_code_message(reply, session.control_task(*control));
               });
  });
}

grpc::Status ClientService::request_dataset(grpc::ServerContext* context, const ClientRequest* request,
                                            ServerResponse* response) {
  return guarded(context, _sm.gate(), [&] {
    _task_call(*request, *response, "", "Invalid task request",
               [](Session& session, const Json& body, ServerResponse& reply) {
                 const std::optional<DatasetRequest> dataset_request = body_record<DatasetRequest>(body, reply);
                 if (!dataset_request) return;
                 const DatasetResponse answer = session.request_dataset(*dataset_request);
                 reply.set_code(static_cast<int32_t>(answer.code()));
                 reply.set_message(answer.message());
                 if (answer.body().is_object()) merge_body(reply, answer.body());
               });
  });
}

// ---------------------------------------------------------------------------------------------
// Login stream

grpc::Status ClientService::client_request(grpc::ServerContext* context, LoginStream* stream) {
  try {
    const ServiceSettings& settings = _sm.service_manager().settings();
    // Each waiting stream holds a handler thread: past the bound they are refused at once.
    CountedPlace waiting(_waiting, settings.max_waiting_streams);
    if (!waiting)
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many streams wait for their first message");
    const CountedPlace within_bound(_streams, settings.max_login_streams);
    const auto cancelled = [context] { return context->IsCancelled(); };
    // A stream within the bound holds its place from the start until it ends.
    FifoGate::Place place;
    if (within_bound) {
      place = _sm.gate().acquire(cancelled);
      if (!place) return grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled");
    }

    ClientRequest first;
    bool got_first = false;
    {
      const DeadlineQueue::Entry deadline =
          _deadlines.schedule(settings.first_message_timeout, [context] { context->TryCancel(); });
      got_first = stream->Read(&first);
    }
    waiting.release();
    if (!got_first) return grpc::Status(grpc::StatusCode::UNKNOWN, "The stream ended before a first message that could be read");

    if (!within_bound) {
      place = _sm.gate().acquire(cancelled);
      if (!place) return grpc::Status(grpc::StatusCode::CANCELLED, "Call cancelled");
    }
    ServerResponse reply;
    const bool logged_in = _login(first, reply, true);
    stream->Write(reply);
    if (!logged_in || !within_bound) return grpc::Status::OK;

    // Held: later messages are read and dropped until the client closes its side, or the call
    // (or the endpoint) ends. Read blocks, so the hold costs no processor time.
    ClientRequest ignored;
    while (stream->Read(&ignored)) {
    }
    return grpc::Status::OK;
  } catch (...) {
    return unknown_failure();
  }
}

}  // namespace tolvo::core
