// The client service over real gRPC on loopback (an ephemeral port per server).
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::client_api {
namespace {

using core::Json;

nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// A server on 127.0.0.1 with a port picked by the system.
class LoopbackServer {
 public:
  explicit LoopbackServer(ClientServiceServicer& servicer) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
    add_ClientServiceServicer_to_server(servicer, builder);
    _server = builder.BuildAndStart();
  }
  // A failed bind leaves no server; the test then fails on running(), not here.
  ~LoopbackServer() {
    if (_server) _server->Shutdown();
  }
  bool running() const { return _server && _port > 0; }
  std::unique_ptr<ClientServiceStub> stub() const {
    return ClientService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(_port),
                                                      grpc::InsecureChannelCredentials()));
  }

 private:
  int _port = 0;
  std::unique_ptr<grpc::Server> _server;
};

// Serves `login` and the request stream; leaves the other methods to the base. The handlers
// keep no state, so nothing is shared between gRPC's threads and the test's.
class EchoServicer : public ClientServiceServicer {
 public:
  // Answers with the request's body converted to JSON and back, as a service handler does; the
  // token chooses the reply's body: "no body" leaves it absent, "empty body" sets it empty.
  grpc::Status login(grpc::ServerContext*, const ClientRequest* request,
                     ServerResponse* response) override {
    response->set_message(request->token());
    if (request->token() == "no body") return grpc::Status::OK;
    if (request->token() == "empty body") {
      response->mutable_body();
      return grpc::Status::OK;
    }
    std::string error;
    std::optional<Json> body = wire::struct_to_json(request->body(), &error);
    if (!body || !wire::json_to_struct(*body, response->mutable_body(), &error)) {
      response->set_code(-1);
      response->set_message(error);
    }
    return grpc::Status::OK;
  }

  grpc::Status client_request(grpc::ServerContext*,
                              grpc::ServerReaderWriter<ServerResponse, ClientRequest>* stream) override {
    ClientRequest request;
    int count = 0;
    while (stream->Read(&request)) {
      ServerResponse response;
      response.set_code(count++);
      response.set_message(request.token());
      *response.mutable_body() = request.body();
      if (!stream->Write(response)) break;
    }
    return grpc::Status::OK;
  }
};

using Unary = grpc::Status (ClientService::Stub::*)(grpc::ClientContext*, const ClientRequest&,
                                                     ServerResponse*);

void expect_not_implemented(const grpc::Status& status, const std::string& method) {
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
  EXPECT_EQ(status.error_message(), "Method not implemented!") << method;
}

TEST(ClientServiceLoopback, UnservedMethodsAnswerNotImplemented) {
  ClientServiceServicer base;
  EchoServicer echo;
  LoopbackServer bare(base), serving(echo);
  ASSERT_TRUE(bare.running() && serving.running());
  const std::vector<std::pair<std::string, Unary>> unary = {
      {"login", &ClientService::Stub::login},
      {"logout", &ClientService::Stub::logout},
      {"create_task", &ClientService::Stub::create_task},
      {"delete_task", &ClientService::Stub::delete_task},
      {"control_task", &ClientService::Stub::control_task},
      {"get_task", &ClientService::Stub::get_task},
      {"get_all_tasks", &ClientService::Stub::get_all_tasks},
      {"request_dataset", &ClientService::Stub::request_dataset},
  };
  for (const LoopbackServer* server : {&bare, &serving}) {
    auto stub = server->stub();
    for (const auto& [name, method] : unary) {
      if (server == &serving && name == "login") continue;  // served there
      grpc::ClientContext context;
      ClientRequest request;
      request.set_token("t");
      ServerResponse response;
      expect_not_implemented(((*stub).*method)(&context, request, &response), name);
      EXPECT_EQ(response.ByteSizeLong(), 0u) << name << ": no reply message";
    }
  }
  // The stream of the bare base ends at once with the same answer.
  auto stub = bare.stub();
  grpc::ClientContext context;
  auto stream = stub->client_request(&context);
  ClientRequest request;
  stream->Write(request);
  stream->WritesDone();
  ServerResponse response;
  EXPECT_FALSE(stream->Read(&response));
  expect_not_implemented(stream->Finish(), "client_request");
}

TEST(ClientServiceLoopback, ReplyBodyPresenceSurvivesTheWire) {
  // On the wire: no field 3 without a body, field 3 of length zero with an empty one.
  ServerResponse absent, empty;
  empty.mutable_body();
  EXPECT_EQ(absent.SerializeAsString(), "");
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x1a\x00", 2));
  // The empty token of a login request is not sent at all.
  ClientRequest login;
  login.set_token("");
  EXPECT_EQ(login.SerializeAsString(), "");

  EchoServicer echo;
  LoopbackServer server(echo);
  ASSERT_TRUE(server.running());
  auto stub = server.stub();
  for (const auto& [token, has_body] : {std::pair{"no body", false}, std::pair{"empty body", true}}) {
    grpc::ClientContext context;
    ClientRequest request;
    request.set_token(token);
    ServerResponse response;
    ASSERT_TRUE(stub->login(&context, request, &response).ok());
    EXPECT_EQ(response.message(), token);
    EXPECT_EQ(response.has_body(), has_body) << token;
    EXPECT_EQ(response.body().fields_size(), 0);
  }
  grpc::ClientContext context;
  ServerResponse response;
  ASSERT_TRUE(stub->login(&context, ClientRequest(), &response).ok());
  EXPECT_EQ(response.message(), "");  // empty token reads back as the empty string
}

TEST(ClientServiceLoopback, BodiesRoundTripThroughTheServer) {
  EchoServicer echo;
  LoopbackServer server(echo);
  ASSERT_TRUE(server.running());
  auto stub = server.stub();
  const Json body = Json::parse(R"({
    "task": {"schema_id": "tolvo.mapping.v1", "priority": 3, "dataset_in": ["a1", "b2"],
             "para": {"gsd.cm": 2.5, "nested": {"flags": [true, null, -7]}}},
    "tasks.5c1d.progress.total": 0.25
  })");
  grpc::ClientContext context;
  ClientRequest request;
  request.set_token("session token");
  ASSERT_TRUE(wire::json_to_struct(body, request.mutable_body()));
  ServerResponse response;
  ASSERT_TRUE(stub->login(&context, request, &response).ok());
  ASSERT_EQ(response.code(), 0) << response.message();
  ASSERT_TRUE(response.has_body());
  std::optional<Json> back = wire::struct_to_json(response.body());
  ASSERT_TRUE(back);
  EXPECT_EQ(unordered(*back), unordered(body));
  EXPECT_TRUE((*back)["task"]["priority"].is_number_float());
  EXPECT_EQ((*back)["task"]["priority"].get<double>(), 3.0);
  EXPECT_TRUE((*back)["task"]["para"]["nested"]["flags"][2].is_number_float());
  EXPECT_TRUE(back->contains("tasks.5c1d.progress.total"));
  EXPECT_TRUE((*back)["task"]["para"].contains("gsd.cm"));
}

TEST(ClientServiceLoopback, RequestStreamAnswersInOrder) {
  EchoServicer echo;
  LoopbackServer server(echo);
  ASSERT_TRUE(server.running());
  auto stub = server.stub();
  grpc::ClientContext context;
  auto stream = stub->client_request(&context);
  for (int i = 0; i < 3; ++i) {
    ClientRequest request;
    request.set_token("r" + std::to_string(i));
    ASSERT_TRUE(wire::json_to_struct(Json{{"i", i}}, request.mutable_body()));
    ASSERT_TRUE(stream->Write(request));
    ServerResponse response;
    ASSERT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.code(), i);
    EXPECT_EQ(response.message(), "r" + std::to_string(i));
    const Json expected = {{"i", double(i)}};
    EXPECT_EQ(wire::struct_to_json(response.body())->dump(), expected.dump());
  }
  stream->WritesDone();
  ServerResponse response;
  EXPECT_FALSE(stream->Read(&response));
  EXPECT_TRUE(stream->Finish().ok());
}

}  // namespace
}  // namespace tolvo::client_api
