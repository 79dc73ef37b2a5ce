// Task, dataset and stream calls on the real client endpoint (loopback, free ports) with the real
// task manager and the demo engine's schema registered; no engine runs here.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tolvo/core/service/client_endpoint_test_support.h"
#include "tolvo/core/service/client_service.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using tolvo::client_api::ClientRequest;
using tolvo::client_api::ServerResponse;
using Stub = tolvo::client_api::ClientService::Stub;
using testing::Call;
using testing::kDemoSchema;
using testing::Method;
using testing::execute_sql;

Json J(const char* text) { return Json::parse(text); }

enum class BodyForm { ABSENT, EMPTY, DETAIL, FILLED };

BodyForm form_of(const Call& call) {
  if (!call.has_body()) return BodyForm::ABSENT;
  const Json body = call.body();
  if (body.empty()) return BodyForm::EMPTY;
  if (body.size() == 1 && body.contains("detail") && body["detail"].is_string()) return BodyForm::DETAIL;
  return BodyForm::FILLED;
}

const char* form_name(BodyForm form) {
  switch (form) {
    case BodyForm::ABSENT: return "absent";
    case BodyForm::EMPTY: return "empty";
    case BodyForm::DETAIL: return "detail";
    case BodyForm::FILLED: return "filled";
  }
  return "?";
}

class ClientEndpointTest : public testing::EndpointTest {
 protected:
  SessionManager& sessions() { return *service->session_manager(); }
  // Seeds a task document of another account straight into the store.
  void seed_task(const Json& doc) { ASSERT_TRUE(service->db_tm()->insert_one(doc)); }
  void seed_dataset(const Json& doc) { ASSERT_TRUE(service->db_ds_dataset()->insert_one(doc)); }
};

TEST_F(ClientEndpointTest, RepliesFollowTheTable) {
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    Method method;
    std::string token;
    std::optional<Json> body;  // none: a body nested past the converter's limit
    int code;
    const char* message;
    BodyForm form;
  };
  const Case cases[] = {
      // The token is checked before the body.
      {"unknown token, bad body", &Stub::create_task, "nope", J(R"({"schema_id": 3})"), -1, "Invalid token", BodyForm::EMPTY},
      {"empty token", &Stub::delete_task, "", J(R"({"task_id": "x"})"), -1, "Invalid token", BodyForm::EMPTY},
      {"upper-case token", &Stub::control_task, upper, J(R"({"task_id": "x", "command": 4})"), -1, "Invalid token",
       BodyForm::EMPTY},
      {"unknown token, dataset", &Stub::request_dataset, "nope", std::nullopt, -1, "Invalid token", BodyForm::EMPTY},
      // create_task
      {"task without schema", &Stub::create_task, token, J(R"({"state": 0})"), -1, "Invalid task request",
       BodyForm::DETAIL},
      {"schema id too short", &Stub::create_task, token, J(R"({"schema_id": "short", "state": 0})"), -1,
       "Invalid task request", BodyForm::DETAIL},
      {"unknown schema", &Stub::create_task, token, J(R"({"schema_id": "no_such_schema", "state": 0})"), -1,
       "Fail to create task", BodyForm::EMPTY},
      {"parameters refused by the schema", &Stub::create_task, token,
       J(R"({"schema_id": "tolvo_demo_steps", "state": 0, "para": {"steps": -1}})"), -1, "Fail to create task",
       BodyForm::EMPTY},
      {"create, too deep", &Stub::create_task, token, std::nullopt, -1, "Invalid task request", BodyForm::DETAIL},
      // delete_task
      {"delete {}", &Stub::delete_task, token, Json::object(), -1, "Invalid task request, task_id is empty",
       BodyForm::EMPTY},
      {"delete null", &Stub::delete_task, token, J(R"({"task_id": null})"), -1,
       "Invalid task request, task_id is empty", BodyForm::EMPTY},
      {"delete empty text", &Stub::delete_task, token, J(R"({"task_id": ""})"), -1,
       "Invalid task request, task_id is empty", BodyForm::EMPTY},
      {"delete zero", &Stub::delete_task, token, J(R"({"task_id": 0})"), -1, "Invalid task request, task_id is empty",
       BodyForm::EMPTY},
      {"delete false", &Stub::delete_task, token, J(R"({"task_id": false})"), -1,
       "Invalid task request, task_id is empty", BodyForm::EMPTY},
      {"delete []", &Stub::delete_task, token, J(R"({"task_id": []})"), -1, "Invalid task request, task_id is empty",
       BodyForm::EMPTY},
      {"delete {}", &Stub::delete_task, token, J(R"({"task_id": {}})"), -1, "Invalid task request, task_id is empty",
       BodyForm::EMPTY},
      {"delete a number", &Stub::delete_task, token, J(R"({"task_id": 5})"), -1, "task not found", BodyForm::EMPTY},
      {"delete a list", &Stub::delete_task, token, J(R"({"task_id": ["a"]})"), -1, "task not found", BodyForm::EMPTY},
      {"delete an unknown id", &Stub::delete_task, token, J(R"({"task_id": "nosuch"})"), -1, "task not found",
       BodyForm::EMPTY},
      {"delete, too deep", &Stub::delete_task, token, std::nullopt, -1, "Invalid task request, unrecognized body",
       BodyForm::DETAIL},
      // control_task
      {"pause", &Stub::control_task, token, J(R"({"task_id": "x", "command": 0})"), -1, "Unsupported command",
       BodyForm::EMPTY},
      {"restore", &Stub::control_task, token, J(R"({"task_id": "x", "command": 5})"), -1, "Unsupported command",
       BodyForm::EMPTY},
      {"no such command", &Stub::control_task, token, J(R"({"task_id": "x", "command": 7})"), -1,
       "Invalid task request", BodyForm::DETAIL},
      {"control without task id", &Stub::control_task, token, J(R"({"command": 4})"), -1, "Invalid task request",
       BodyForm::DETAIL},
      {"abort an unknown task", &Stub::control_task, token, J(R"({"task_id": "nosuch", "command": 4})"), -1,
       "invalid task properties", BodyForm::EMPTY},
      {"control, too deep", &Stub::control_task, token, std::nullopt, -1, "Invalid task request", BodyForm::DETAIL},
      // request_dataset
      {"dataset without request body", &Stub::request_dataset, token, J(R"({"dataset_id": "d"})"), -1,
       "Invalid task request", BodyForm::DETAIL},
      {"dataset of no task", &Stub::request_dataset, token, J(R"({"dataset_id": "d", "request_body": {}})"), -1,
       "Engine  is not online or invalid.", BodyForm::EMPTY},
      {"dataset, too deep", &Stub::request_dataset, token, std::nullopt, -1, "Invalid task request", BodyForm::DETAIL},
  };
  for (const Case& c : cases) {
    const Call result = c.body ? call(c.method, c.token, *c.body) : call(c.method, c.token, testing::too_deep_body());
    ASSERT_TRUE(result.status.ok()) << c.name << ": " << result.status.error_message();
    EXPECT_EQ(result.response.code(), c.code) << c.name;
    EXPECT_EQ(result.response.message(), c.message) << c.name;
    EXPECT_EQ(form_name(form_of(result)), std::string(form_name(c.form))) << c.name;
  }
  // A detail names the failure's kind and message.
  const Call refused = call(&Stub::control_task, J(R"({"task_id": "x", "command": 7})"));
  EXPECT_THAT(refused.body().at("detail").get<std::string>(), HasSubstr("ValidationError('"));
  EXPECT_THAT(refused.body().at("detail").get<std::string>(), HasSubstr("command"));
  // The empty task ids log nothing; the refused bodies log their line.
  log.clear();
  call(&Stub::delete_task, J(R"({"task_id": ""})"));
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("Invalid task request info: "))));
  call(&Stub::delete_task, token, testing::too_deep_body());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Invalid task request info: ")));
}

TEST_F(ClientEndpointTest, CreatedTasksBelongToTheSessionAndCanBeAbortedAndDeleted) {
  Json task = demo_task();
  task["owner"] = "someone else";
  task["engine_id"] = "e1";
  task["work_dir"] = "/tmp/x";
  const Call created = call(&Stub::create_task, task);
  ASSERT_EQ(created.response.code(), 0) << created.response.message();
  EXPECT_EQ(created.response.message(), "Create task success");
  const Json body = created.body();
  const std::string id = body.at("id");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(body.at("schema_id"), kDemoSchema);
  EXPECT_EQ(body.at("owner"), ANONYMOUS_ACCOUNT_ID);
  EXPECT_EQ(body.at("name"), "demo");
  EXPECT_FALSE(body.contains("work_dir"));
  EXPECT_FALSE(body.contains("engine_id"));
  const std::optional<Json> stored = stored_task(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("owner"), ANONYMOUS_ACCOUNT_ID);
  EXPECT_EQ(stored->value("engine_id", ""), "");

  // Queued, not running: no abort; a pause leaves it as it is.
  const Call abort = call(&Stub::control_task, Json{{"task_id", id}, {"command", 4.0}});
  EXPECT_EQ(abort.response.code(), -1);
  EXPECT_EQ(abort.response.message(), "task is not running or paused state");
  const int state_before = stored_task(id)->at("state");
  EXPECT_EQ(call(&Stub::control_task, Json{{"task_id", id}, {"command", 0.0}}).response.message(),
            "Unsupported command");
  EXPECT_EQ(stored_task(id)->at("state"), state_before);

  const Call deleted = call(&Stub::delete_task, Json{{"task_id", id}});
  EXPECT_EQ(deleted.response.code(), 0);
  EXPECT_EQ(deleted.response.message(), "success to delete task");
  EXPECT_EQ(form_of(deleted), BodyForm::EMPTY);
  EXPECT_FALSE(stored_task(id));
  EXPECT_EQ(call(&Stub::delete_task, Json{{"task_id", id}}).response.message(), "task not found");
}

TEST_F(ClientEndpointTest, ForeignTasksAndDatasetsAreAnsweredAsMissingOnes) {
  // A running task of another account on the registered (offline) engine: the managers would
  // answer it otherwise (a queued abort, an engine named in the dataset answer).
  const Json foreign_task = {{"id", "foreign1"},     {"owner", ""},      {"schema_id", kDemoSchema},
                             {"state", 4},           {"engine_id", engine_id()}, {"work_dir", dir.file("f1")}};
  seed_task(foreign_task);
  seed_dataset({{"id", "ds_foreign"}, {"owner", ""}, {"origin", "foreign1"}, {"type", 0}, {"name", "f"}});
  // The account's own dataset made by the foreign task still leads to that task.
  seed_dataset({{"id", "ds_mine_of_foreign"}, {"owner", ANONYMOUS_ACCOUNT_ID}, {"origin", "foreign1"}});
  seed_dataset({{"id", "ds_shared"}, {"owner", ""}, {"viewer", {ANONYMOUS_ACCOUNT_ID}}});
  seed_dataset({{"id", "ds_engine_shared"}, {"owner", ""}, {"viewers", {ANONYMOUS_ACCOUNT_ID}}});

  const Call deleted = call(&Stub::delete_task, J(R"({"task_id": "foreign1"})"));
  EXPECT_EQ(deleted.response.code(), -1);
  EXPECT_EQ(deleted.response.message(), "task not found");
  const Call abort = call(&Stub::control_task, J(R"({"task_id": "foreign1", "command": 4})"));
  EXPECT_EQ(abort.response.code(), -1);
  EXPECT_EQ(abort.response.message(), "invalid task properties");
  ASSERT_TRUE(stored_task("foreign1"));
  EXPECT_EQ(stored_task("foreign1")->at("state"), 4);

  const std::string refused = "Engine  is not online or invalid.";
  for (const Json& request : {J(R"({"dataset_id": "any", "task_id": "foreign1", "request_body": {}})"),
                              J(R"({"dataset_id": "ds_foreign", "request_body": {}})"),
                              J(R"({"dataset_id": "ds_mine_of_foreign", "request_body": {}})")}) {
    const Call answer = call(&Stub::request_dataset, request);
    EXPECT_EQ(answer.response.code(), -1) << request.dump();
    EXPECT_EQ(answer.response.message(), refused) << request.dump();
    EXPECT_EQ(form_of(answer), BodyForm::EMPTY) << request.dump();
  }
  // The account's own task on the same engine reaches the engine manager, which names it.
  seed_task({{"id", "mine1"}, {"owner", ANONYMOUS_ACCOUNT_ID}, {"schema_id", kDemoSchema}, {"state", 4},
             {"engine_id", engine_id()}});
  EXPECT_EQ(call(&Stub::request_dataset, J(R"({"dataset_id": "x", "task_id": "mine1", "request_body": {}})"))
                .response.message(),
            "Engine " + engine_id() + " is not online or invalid.");

  // Input datasets: a foreign one refuses the task; shared ones and ids of no dataset do not.
  Json task = demo_task();
  task["dataset_in"] = {"ds_foreign"};
  log.clear();
  EXPECT_EQ(call(&Stub::create_task, task).response.message(), "Fail to create task");
  EXPECT_THAT(log.messages(), Contains(HasSubstr("ds_foreign")));
  task["dataset_in"] = {"ds_shared", "ds_engine_shared", "no_such_dataset"};
  const Call created = call(&Stub::create_task, task);
  EXPECT_EQ(created.response.code(), 0) << created.response.message();
}

// --- Login streams -------------------------------------------------------------------------

class LoginStream {
 public:
  LoginStream(Stub& stub, std::chrono::seconds deadline = 60s) {
    _context.set_deadline(std::chrono::system_clock::now() + deadline);
    _stream = stub.client_request(&_context);
  }
  bool send(const Json& body) {
    ClientRequest request;
    EXPECT_TRUE(wire::json_to_struct(body, request.mutable_body()));
    return _stream->Write(request);
  }
  std::optional<ServerResponse> read() {
    ServerResponse response;
    if (!_stream->Read(&response)) return std::nullopt;
    return response;
  }
  grpc::Status close() {
    _stream->WritesDone();
    ServerResponse extra;
    while (_stream->Read(&extra)) ++_extra_replies;
    return _stream->Finish();
  }
  int extra_replies() const { return _extra_replies; }
  void cancel() { _context.TryCancel(); }

 private:
  grpc::ClientContext _context;
  std::unique_ptr<grpc::ClientReaderWriter<ClientRequest, ServerResponse>> _stream;
  int _extra_replies = 0;
};

TEST_F(ClientEndpointTest, AStreamAnswersItsFirstMessageOnceAndHoldsOrEnds) {
  const std::size_t sessions_before = sessions().session_count();
  struct Case {
    const char* body;
    int code;
    const char* message;
    bool held;
  };
  const Case cases[] = {
      {R"({"account": {"email": "a@b.c"}})", -1, "Invalid login request", false},
      {R"({"account": "s3cret-text"})", -1, "Invalid login request", false},
      {R"({"account": {"email": "a@b.c", "credentials": "s3cret"}})", -1, "Account login is not supported", false},
      {R"({"account": {"credentials": "s3cret"}})", 0, "Login Success", true},
  };
  log.clear();
  for (const Case& c : cases) {
    LoginStream stream(*stub);
    ASSERT_TRUE(stream.send(J(c.body)));
    const std::optional<ServerResponse> reply = stream.read();
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->code(), c.code) << c.body;
    EXPECT_EQ(reply->message(), c.message) << c.body;
    EXPECT_EQ(reply->has_body(), c.held) << c.body;
    if (c.held) {
      // Later messages get no reply; the session's token serves unary calls meanwhile.
      ASSERT_TRUE(stream.send(Json::object()));
      const std::string stream_token = wire::struct_to_json(reply->body()).value().at("session_token");
      const Call created = call(&Stub::create_task, stream_token, demo_task());
      EXPECT_EQ(created.response.code(), 0);
      EXPECT_EQ(stream.close().error_code(), grpc::StatusCode::OK);
      EXPECT_EQ(stream.extra_replies(), 0);
      EXPECT_NE(sessions().verify_token(stream_token), nullptr);
    } else {
      EXPECT_FALSE(stream.read()) << c.body;  // the handler ended the stream
      EXPECT_TRUE(stream.close().ok()) << c.body;
    }
  }
  EXPECT_EQ(sessions().session_count(), sessions_before + 1);
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("New session created: "))));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Invalid login request info: ")));
  for (const auto& m : log.messages()) EXPECT_THAT(m, Not(HasSubstr("s3cret")));

  // Closed before its first message: no reply, no session, UNKNOWN.
  LoginStream silent(*stub);
  const grpc::Status status = silent.close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(silent.extra_replies(), 0);
  EXPECT_EQ(sessions().session_count(), sessions_before + 1);
}

TEST_F(ClientEndpointTest, StoreSettingsThatCannotBeMadeEndTheStreamUnknown) {
  execute_sql(db_path(), std::string("DROP VIEW ") + ANONYMOUS_ACCOUNT_ID + "_dataset");
  execute_sql(db_path(), std::string("CREATE TABLE ") + ANONYMOUS_ACCOUNT_ID + "_dataset (a)");
  const std::size_t before = sessions().session_count();
  LoginStream stream(*stub);
  ASSERT_TRUE(stream.send(Json::object()));
  EXPECT_FALSE(stream.read());
  const grpc::Status status = stream.close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "Failed to get service config");
  EXPECT_EQ(sessions().session_count(), before);
}

TEST_F(ClientEndpointTest, FiveStreamsAndTenUnaryCallsAreAllAnswered) {
  std::vector<std::unique_ptr<LoginStream>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<LoginStream>(*stub));
    ASSERT_TRUE(held.back()->send(Json::object()));
    const std::optional<ServerResponse> reply = held.back()->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code(), 0);
  }
  // Over the bound: answered, then ended by the endpoint.
  LoginStream fifth(*stub);
  ASSERT_TRUE(fifth.send(Json::object()));
  const std::optional<ServerResponse> reply = fifth.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code(), 0);
  EXPECT_FALSE(fifth.read());
  EXPECT_TRUE(fifth.close().ok());

  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&, i] {
      const Call result = i % 2 ? call(&Stub::login, "", Json::object())
                                : call(&Stub::delete_task, Json{{"task_id", "nosuch"}});
      if (result.status.ok() && (result.response.code() == 0 || result.response.message() == "task not found"))
        ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 10);
  for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i]->close().ok());
  // A stream still held when the endpoint stops does not keep the stop waiting.
  service->quit();
  EXPECT_FALSE(held[0]->close().ok());
}

TEST_F(ClientEndpointTest, LinesThatQuoteTheClientAreCapped) {
  const std::string huge(200 * 1000, 'x');
  seed_task({{"id", "foreign2"}, {"owner", ""}, {"schema_id", kDemoSchema}, {"state", 4}, {"engine_id", ""}});
  struct Case {
    const char* name;
    Method method;
    Json body;
    const char* line;
  };
  const Case cases[] = {
      {"task refused", &Stub::create_task, Json{{"schema_id", 1}, {"para", {{"big", huge}}}},
       "Invalid task request info: "},
      {"control refused", &Stub::control_task, Json{{"task_id", huge}, {"command", 7}}, "Invalid task request info: "},
      {"dataset refused", &Stub::request_dataset, Json{{"dataset_id", huge}}, "Invalid task request info: "},
      {"login refused", &Stub::login, Json{{"account", {{"email", huge}}}}, "Invalid login request info: "},
      {"dataset of another account", &Stub::request_dataset,
       Json{{"dataset_id", huge}, {"task_id", "foreign2"}, {"request_body", Json::object()}},
       "Dataset request for dataset xxx"},
  };
  for (const Case& c : cases) {
    log.clear();
    const Call result = call(c.method, c.body);
    ASSERT_TRUE(result.status.ok()) << c.name << ": " << result.status.error_message();
    EXPECT_THAT(log.messages(), Contains(HasSubstr(c.line))) << c.name;
    EXPECT_THAT(log.messages(), Contains(HasSubstr(" more bytes)"))) << c.name;
    for (const auto& m : log.messages()) EXPECT_LT(m.size(), 4u * 1024) << c.name << ": " << m.substr(0, 200);
  }
}

class ShortDeadlineTest : public ClientEndpointTest {
 protected:
  void SetUp() override {
    ServiceSettings settings;
    settings.first_message_timeout = 300ms;
    start_service(settings);
  }
};

TEST_F(ShortDeadlineTest, ASilentStreamEndsAtTheDeadline) {
  const std::size_t before = sessions().session_count();
  LoginStream silent(*stub, 30s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.read());
  const grpc::Status status = silent.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the client's own 30 s
  EXPECT_FALSE(status.ok());
  // The endpoint cancels the call (a synchronous read cannot be ended otherwise), so the client
  // sees the cancellation rather than the handler's UNKNOWN.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
  EXPECT_EQ(sessions().session_count(), before);
  // The endpoint goes on serving.
  EXPECT_EQ(call(&Stub::login, "", Json::object()).response.code(), 0);
}

TEST_F(ClientEndpointTest, TaskRequestLinesLeaveOutCredentials) {
  log.clear();
  // Nested and dotted credentials keys; the record refuses the body, so it is logged.
  const Json body = J(R"({"schema_id": 1, "para": {"source": {"credentials": "s3cret"}, "a.credentials": "s3cret"}})");
  EXPECT_EQ(call(&Stub::create_task, body).response.message(), "Invalid task request");
  EXPECT_EQ(call(&Stub::request_dataset, J(R"({"dataset_id": 1, "credentials": "s3cret"})")).response.message(),
            "Invalid task request");
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Invalid task request info: ")));
  for (const auto& m : log.messages()) EXPECT_THAT(m, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace tolvo::core
