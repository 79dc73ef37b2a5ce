// The engine service over real gRPC on loopback (an ephemeral port per server).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tolvo/ngapi/engine_client_service_servicer.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::ngapi {
namespace {

using core::Json;
using Login = ClientRequestResponse::ClientRequest::LoginRequest;

nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

class LoopbackServer {
 public:
  explicit LoopbackServer(EngineClientServiceServicer& servicer) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
    add_EngineClientServiceServicer_to_server(servicer, builder);
    _server = builder.BuildAndStart();
  }
  // A failed bind leaves no server; the test then fails on running(), not here.
  ~LoopbackServer() {
    if (_server) _server->Shutdown();
  }
  bool running() const { return _server && _port > 0; }
  std::unique_ptr<EngineClientServiceStub> stub() const {
    return EngineClientService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(_port), grpc::InsecureChannelCredentials()));
  }

 private:
  int _port = 0;
  std::unique_ptr<grpc::Server> _server;
};

// Answers every engine message with one message that shows what arrived:
//   login_request -> response, message "login <id>" plus whether a credential was present;
//   response      -> request type 3, require_response true, request_body = the body;
//   state_sync    -> request type 2, require_response absent, request_body = the state;
//   heartbeat     -> request type 1, require_response false, body {"heartbeat": text};
//   nothing set   -> response code -1 "wrong message".
// The member cases seen are kept for the test thread, under a mutex: gRPC's own locking is
// invisible to the thread checker.
class EchoServicer : public EngineClientServiceServicer {
 public:
  grpc::Status engine_request(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<ServerRequestResponse, ClientRequestResponse>* stream) override {
    ClientRequestResponse in;
    while (stream->Read(&in)) {
      {
        std::lock_guard lock(_mutex);
        _seen.push_back(in.request_response_case());
      }
      ServerRequestResponse out;
      switch (in.request_response_case()) {
        case ClientRequestResponse::kRequest: {
          const Login& login = in.request().login_request();
          out.mutable_response()->mutable_base_response()->set_message(
              "login " + login.engine_id() +
              (login.has_credential() ? " credential '" + login.credential() + "'"
                                      : " no credential"));
          break;
        }
        case ClientRequestResponse::kResponse:
          out.mutable_request()->set_request_type(3);
          out.mutable_request()->set_require_response(true);
          *out.mutable_request()->mutable_request_body() = in.response().body();
          break;
        case ClientRequestResponse::kStateSync:
          out.mutable_request()->set_request_type(2);
          *out.mutable_request()->mutable_request_body() = in.state_sync();
          break;
        case ClientRequestResponse::kHeartbeat:
          out.mutable_request()->set_request_type(1);
          out.mutable_request()->set_require_response(false);
          wire::json_to_struct(Json{{"heartbeat", in.heartbeat()}},
                               out.mutable_request()->mutable_request_body());
          break;
        case ClientRequestResponse::REQUEST_RESPONSE_NOT_SET:
          out.mutable_response()->mutable_base_response()->set_code(-1);
          out.mutable_response()->mutable_base_response()->set_message("wrong message");
          break;
      }
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }

  std::vector<ClientRequestResponse::RequestResponseCase> seen() const {
    std::lock_guard lock(_mutex);
    return _seen;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<ClientRequestResponse::RequestResponseCase> _seen;
};

TEST(EngineServiceLoopback, UnservedStreamAnswersNotImplemented) {
  EngineClientServiceServicer base;
  LoopbackServer server(base);
  ASSERT_TRUE(server.running());
  auto stub = server.stub();
  grpc::ClientContext context;
  auto stream = stub->engine_request(&context);
  ClientRequestResponse login;
  login.mutable_request()->mutable_login_request()->set_engine_id("e");
  stream->Write(login);
  stream->WritesDone();
  ServerRequestResponse reply;
  EXPECT_FALSE(stream->Read(&reply));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "Method not implemented!");
}

TEST(EngineServiceLoopback, StreamCarriesEveryOneofMember) {
  EchoServicer echo;
  LoopbackServer server(echo);
  ASSERT_TRUE(server.running());
  auto stub = server.stub();
  grpc::ClientContext context;
  auto stream = stub->engine_request(&context);
  auto exchange = [&](const ClientRequestResponse& message) {
    EXPECT_TRUE(stream->Write(message));
    ServerRequestResponse reply;
    EXPECT_TRUE(stream->Read(&reply));
    return reply;
  };

  // Login, without and with an (empty) credential, carrying the full state with dotted keys.
  const Json state = {{"engine.login_state", 2}, {"engine.free_slots", 4},
                      {"tasks.9a.state", 13}, {"tasks.9a.progress.total", -1.0}};
  ClientRequestResponse login;
  Login* request = login.mutable_request()->mutable_login_request();
  request->set_engine_id("e1");
  ASSERT_TRUE(wire::json_to_struct(state, request->mutable_full_state()));
  ServerRequestResponse reply = exchange(login);
  ASSERT_EQ(reply.request_response_case(), ServerRequestResponse::kResponse);
  EXPECT_EQ(reply.response().base_response().code(), 0);
  EXPECT_EQ(reply.response().base_response().message(), "login e1 no credential");
  request->set_credential("");
  EXPECT_EQ(exchange(login).response().base_response().message(), "login e1 credential ''");

  // An answer to a request: the body comes back as a dataset request that needs an answer.
  ClientRequestResponse answer;
  answer.mutable_response()->mutable_base_response()->set_code(0);
  ASSERT_TRUE(wire::json_to_struct(Json{{"items", {{{"id", "i1"}, {"size", 12}}}}},
                                   answer.mutable_response()->mutable_body()));
  reply = exchange(answer);
  ASSERT_EQ(reply.request_response_case(), ServerRequestResponse::kRequest);
  EXPECT_EQ(reply.request().request_type(), 3);
  EXPECT_TRUE(reply.request().has_require_response());
  EXPECT_TRUE(reply.request().require_response());
  std::optional<Json> body = wire::struct_to_json(reply.request().request_body());
  ASSERT_TRUE(body);
  EXPECT_TRUE((*body)["items"][0]["size"].is_number_float());
  EXPECT_EQ((*body)["items"][0]["size"].get<double>(), 12.0);

  // State synchronisation: the flat keys stay single keys; integers arrive as doubles.
  ClientRequestResponse sync;
  ASSERT_TRUE(wire::json_to_struct(state, sync.mutable_state_sync()));
  reply = exchange(sync);
  EXPECT_EQ(reply.request().request_type(), 2);
  EXPECT_FALSE(reply.request().has_require_response());  // absent ...
  EXPECT_FALSE(reply.request().require_response());      // ... reads as false
  body = wire::struct_to_json(reply.request().request_body());
  ASSERT_TRUE(body);
  EXPECT_EQ(unordered(*body), unordered(state));
  EXPECT_TRUE((*body)["tasks.9a.state"].is_number_float());

  // Heartbeat: require_response present and false.
  ClientRequestResponse heartbeat;
  heartbeat.set_heartbeat("h");
  reply = exchange(heartbeat);
  EXPECT_EQ(reply.request().request_type(), 1);
  EXPECT_TRUE(reply.request().has_require_response());
  EXPECT_FALSE(reply.request().require_response());
  EXPECT_EQ(wire::struct_to_json(reply.request().request_body())->dump(), R"({"heartbeat":"h"})");

  // A message with no member set arrives as such: the receiver can tell it is wrong.
  reply = exchange(ClientRequestResponse());
  EXPECT_EQ(reply.response().base_response().code(), -1);

  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&reply));
  EXPECT_TRUE(stream->Finish().ok());
  using C = ClientRequestResponse;
  EXPECT_EQ(echo.seen(), (std::vector<C::RequestResponseCase>{
                             C::kRequest, C::kRequest, C::kResponse, C::kStateSync,
                             C::kHeartbeat, C::REQUEST_RESPONSE_NOT_SET}));
}

TEST(EngineMessages, OneofAndPresenceOnTheWire) {
  // Setting one member of the one-of clears the member set before.
  ClientRequestResponse message;
  message.set_heartbeat("h");
  message.mutable_state_sync();
  EXPECT_EQ(message.request_response_case(), ClientRequestResponse::kStateSync);
  EXPECT_EQ(message.heartbeat(), "");
  ServerRequestResponse server;
  server.mutable_response();
  server.mutable_request();
  EXPECT_FALSE(server.has_response());

  // An absent credential sends no field 2; an empty one sends field 2 of length zero.
  Login login;
  login.set_engine_id("e");
  EXPECT_EQ(login.SerializeAsString(), std::string("\x0a\x01" "e", 3));
  login.set_credential("");
  EXPECT_EQ(login.SerializeAsString(), std::string("\x0a\x01" "e" "\x12\x00", 5));
  Login parsed;
  ASSERT_TRUE(parsed.ParseFromString(login.SerializeAsString()));
  EXPECT_TRUE(parsed.has_credential());

  // require_response: absent sends nothing, false sends field 2 with value 0.
  ServerRequestResponse::ServerRequest request;
  EXPECT_EQ(request.SerializeAsString(), "");
  request.set_require_response(false);
  EXPECT_EQ(request.SerializeAsString(), std::string("\x10\x00", 2));
}

}  // namespace
}  // namespace tolvo::ngapi
