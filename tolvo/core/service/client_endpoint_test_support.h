#pragma once
// Test helpers of the client endpoint: a started service on free ports with the demo engine's
// task schema registered, a client stub, a logged-in token, and unary calls and login streams.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/service/service_test_support.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core::testing {

inline const std::string kDemoSchemaFile = std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py";
inline constexpr char kDemoSchema[] = "tolvo_demo_steps";

// The answer of one unary call.
struct Call {
  grpc::Status status;
  tolvo::client_api::ServerResponse response;
  bool has_body() const { return response.has_body(); }
  Json body() const { return *wire::struct_to_json(response.body()); }
};

using Method = grpc::Status (tolvo::client_api::ClientService::Stub::*)(grpc::ClientContext*,
                                                                        const tolvo::client_api::ClientRequest&,
                                                                        tolvo::client_api::ServerResponse*);

// A body nested past the converter's limit: the protobuf parser takes it, our converter does not.
inline google::protobuf::Struct too_deep_body() {
  google::protobuf::Struct body;
  google::protobuf::Struct* level = &body;
  for (int i = 0; i < wire::kMaxStructDepth + 1; ++i) level = (*level->mutable_fields())["a"].mutable_struct_value();
  return body;
}

class EndpointTest : public ServiceTest {
 protected:
  void SetUp() override { start_service(); }

  // Starts the service with the demo schema registered by one engine (offline until a demo
  // engine logs in with its config.json).
  void start_service(ServiceSettings settings = ServiceSettings{}) {
    ServiceManager& sm = make_service(settings);
    ASSERT_TRUE(sm.start());
    ASSERT_TRUE(sm.wait_until_serving());
    sm.engine_manager().register_engine(std::nullopt, {kDemoSchemaFile});
    ASSERT_EQ(sm.get_engine_count(), 1);
    _channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(sm.client_port()), grpc::InsecureChannelCredentials());
    stub = tolvo::client_api::ClientService::NewStub(_channel);
    const Call login = call(&tolvo::client_api::ClientService::Stub::login, "", Json::object());
    ASSERT_EQ(login.response.code(), 0);
    token = login.body().at("session_token");
  }

  std::string engine_id() { return service->engine_manager().engines()->front()->id(); }
  std::string engine_config_path() { return service->em_folder() + "/" + engine_id() + "/config.json"; }

  Call call(Method method, const std::string& call_token, const google::protobuf::Struct& body) {
    tolvo::client_api::ClientRequest request;
    request.set_token(call_token);
    *request.mutable_body() = body;
    Call result;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    result.status = ((*stub).*method)(&context, request, &result.response);
    return result;
  }
  Call call(Method method, const std::string& call_token, const Json& body) {
    google::protobuf::Struct value;
    EXPECT_TRUE(wire::json_to_struct(body, &value)) << body.dump();
    return call(method, call_token, value);
  }
  Call call(Method method, const Json& body) { return call(method, token, body); }

  // A task of the demo schema; every number a double, as client bodies carry them.
  static Json demo_task(double steps = 3, double step_seconds = 0.05) {
    return Json{{"schema_id", kDemoSchema},
                {"state", 0.0},
                {"name", "demo"},
                {"para", {{"steps", steps}, {"step_seconds", step_seconds}}}};
  }
  // Creates a demo task through the endpoint and answers its id.
  std::string create_demo_task(double steps = 3, double step_seconds = 0.05) {
    const Call created = call(&tolvo::client_api::ClientService::Stub::create_task, demo_task(steps, step_seconds));
    EXPECT_EQ(created.response.code(), 0) << created.response.message();
    return created.response.code() == 0 ? created.body().at("id").get<std::string>() : "";
  }
  std::optional<Json> stored_task(const std::string& id) { return service->task_manager().get_task_by_id(id); }

  std::shared_ptr<grpc::Channel> _channel;
  std::unique_ptr<tolvo::client_api::ClientService::Stub> stub;
  std::string token;
};

}  // namespace tolvo::core::testing
