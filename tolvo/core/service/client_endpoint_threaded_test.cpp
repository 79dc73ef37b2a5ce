// Task, dataset and stream calls on the real client endpoint (loopback, free ports) with the real
// task manager and the demo engine's schema registered; no engine runs here.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <filesystem>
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

// Malformed text throws here, so a typing error in a row stops the test instead of sending some
// other body.
Json J(const char* text) { return Json::parse(text); }

// ABSENT and EMPTY differ on the wire: a body that was set but has no entries still counts as
// present. DETAIL means exactly one key, "detail", that holds text.
enum class BodyForm { ABSENT, EMPTY, DETAIL, FILLED };

// The tests run from the narrowest form to the widest, and presence is checked before the body is
// converted. A body with "detail" and a second key has size 2 and is therefore FILLED.
BodyForm form_of(const Call& call) {
  if (!call.has_body()) return BodyForm::ABSENT;
  const Json body = call.body();
  if (body.empty()) return BodyForm::EMPTY;
  if (body.size() == 1 && body.contains("detail") && body["detail"].is_string()) return BodyForm::DETAIL;
  return BodyForm::FILLED;
}

// Gives a failed comparison readable words, such as "detail" against "empty", in place of a bare
// enum value.
const char* form_name(BodyForm form) {
  switch (form) {
    case BodyForm::ABSENT: return "absent";
    case BodyForm::EMPTY: return "empty";
    case BodyForm::DETAIL: return "detail";
    case BodyForm::FILLED: return "filled";
  }
  return "?";
}

// Runs on the started service and the logged-in token of EndpointTest. Documents are seeded into
// the stores behind the endpoint's back, which is how a test gets an owner or a running state that
// a client request would not produce.
class ClientEndpointTest : public testing::EndpointTest {
 protected:
  SessionManager& sessions() { return *service->session_manager(); }
  // Seeds a task document of another account straight into the store.
  void seed_task(const Json& doc) { ASSERT_TRUE(service->db_tm()->insert_one(doc)); }
  // A failed ASSERT leaves just this helper, as in seed_task, so the test itself would go on
  // without the document.
  void seed_dataset(const Json& doc) { ASSERT_TRUE(service->db_ds_dataset()->insert_one(doc)); }
};

// A refusal is a normal answer here: the gRPC status must be OK and the outcome lies in the code,
// the message and the form of the body. A task_id of null, "", 0, false, [] or {} counts as empty,
// while 5 and ["a"] get past that check and end as "task not found".
TEST_F(ClientEndpointTest, RepliesFollowTheTable) {
  // The token is compared exactly, so the same letters in upper case must be refused.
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
  // Two rows pair a bad token with a bad body and expect "Invalid token" without a detail, which
  // shows that the body was not judged. The double space in "Engine  is not online or invalid." is
  // where the engine's id would stand; no task was found, so the id is empty.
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
    // The nested body is passed as a Struct, because the Json overload expects its conversion to
    // succeed and this body lies beyond the converter's depth.
    const Call result = c.body ? call(c.method, c.token, *c.body) : call(c.method, c.token, testing::too_deep_body());
    // If the call itself failed there is no answer to compare, so the test stops here.
    ASSERT_TRUE(result.status.ok()) << c.name << ": " << result.status.error_message();
    EXPECT_EQ(result.response.code(), c.code) << c.name;
    EXPECT_EQ(result.response.message(), c.message) << c.name;
    // One side is a std::string so that the texts are compared and not two pointers.
    EXPECT_EQ(form_name(form_of(result)), std::string(form_name(c.form))) << c.name;
  }
  // A detail names the failure's kind and message.
  const Call refused = call(&Stub::control_task, J(R"({"task_id": "x", "command": 7})"));
  EXPECT_THAT(refused.body().at("detail").get<std::string>(), HasSubstr("ValidationError('"));
  EXPECT_THAT(refused.body().at("detail").get<std::string>(), HasSubstr("command"));
  // The empty task ids log nothing; the refused bodies log their line.
  log.clear();
  // The log was cleared just before, so lines from the refused rows of the table can't disturb the
  // check. The quiet case runs first for the same reason: the next call writes the line that must
  // be missing here.
  call(&Stub::delete_task, J(R"({"task_id": ""})"));
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("Invalid task request info: "))));
  call(&Stub::delete_task, token, testing::too_deep_body());
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Invalid task request info: ")));
}

// Takes one task through creation, a refused abort, a refused pause and deletion, and looks into
// the store after each step that could have changed it.
TEST_F(ClientEndpointTest, CreatedTasksBelongToTheSessionAndCanBeAbortedAndDeleted) {
  Json task = demo_task();
  // The client must not decide these three fields. The owner becomes the session's account and
  // engine_id is stored empty; work_dir is checked in the reply, where it must not appear.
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
  // Passes whether the key is missing or holds empty text.
  EXPECT_EQ(stored->value("engine_id", ""), "");

  // Queued, not running: no abort; a pause leaves it as it is.
  const Call abort = call(&Stub::control_task, Json{{"task_id", id}, {"command", 4.0}});
  EXPECT_EQ(abort.response.code(), -1);
  EXPECT_EQ(abort.response.message(), "task is not running or paused state");
  // Read after the refused abort, so the comparison below measures the pause alone.
  const int state_before = stored_task(id)->at("state");
  EXPECT_EQ(call(&Stub::control_task, Json{{"task_id", id}, {"command", 0.0}}).response.message(),
            "Unsupported command");
  EXPECT_EQ(stored_task(id)->at("state"), state_before);

  const Call deleted = call(&Stub::delete_task, Json{{"task_id", id}});
  EXPECT_EQ(deleted.response.code(), 0);
  EXPECT_EQ(deleted.response.message(), "success to delete task");
  EXPECT_EQ(form_of(deleted), BodyForm::EMPTY);
  EXPECT_FALSE(stored_task(id));
  // A second deletion gets the same answer as an id that never existed.
  EXPECT_EQ(call(&Stub::delete_task, Json{{"task_id", id}}).response.message(), "task not found");
}

// Requests for another account's tasks and datasets must look like requests for missing ones. Even
// an allowed dataset request ends with -1, as the engine is offline, so the message tells the
// cases apart: refused has no engine id in it, reached names the engine and thus proves that the
// request got through to the managers.
TEST_F(ClientEndpointTest, ForeignTasksAndDatasetsAreAnsweredAsMissingOnes) {
  // A running task of another account on the registered (offline) engine: the managers would
  // answer it otherwise (a queued abort, an engine named in the dataset answer).
  const Json foreign_task = {{"id", "foreign1"},     {"owner", ""},      {"schema_id", kDemoSchema},
                             {"state", 4},           {"engine_id", engine_id()}, {"work_dir", dir.file("f1")}};
  seed_task(foreign_task);
  seed_dataset({{"id", "ds_foreign"}, {"owner", ""}, {"origin", "foreign1"}, {"type", 0}, {"name", "f"}});
  // The account's own dataset made by the foreign task still leads to that task.
  seed_dataset({{"id", "ds_mine_of_foreign"}, {"owner", ANONYMOUS_ACCOUNT_ID}, {"origin", "foreign1"}});
  // One dataset lists its readers under "viewer" and the next under "viewers"; the rows below
  // expect both keys to give access.
  seed_dataset({{"id", "ds_shared"}, {"owner", ""}, {"viewer", {ANONYMOUS_ACCOUNT_ID}}});
  seed_dataset({{"id", "ds_engine_shared"}, {"owner", ""}, {"viewers", {ANONYMOUS_ACCOUNT_ID}}});

  // Running and assigned to the registered engine, so an allowed request for it gets as far as the
  // answer that names that engine.
  seed_task({{"id", "mine1"}, {"owner", ANONYMOUS_ACCOUNT_ID}, {"schema_id", kDemoSchema}, {"state", 4},
             {"engine_id", engine_id()}});
  // The row for this dataset sends no task_id, so origin is the only way from it to mine1.
  seed_dataset({{"id", "ds_shared_of_mine"}, {"owner", ""}, {"viewer", {ANONYMOUS_ACCOUNT_ID}}, {"origin", "mine1"}});

  // Refused requests get the answers of missing tasks; allowed ones reach the managers, which
  // answer for a running task (the engine named) or create the task.
  const std::string refused = "Engine  is not online or invalid.";
  const std::string reached = "Engine " + engine_id() + " is not online or invalid.";
  // The rest of the task is valid, so a refusal can only come from the dataset ids put into the
  // list.
  const auto task_with = [](const char* list, const Json& ids) {
    Json task = demo_task();
    task[list] = ids;
    return task;
  };
  struct Case {
    const char* name;
    Method method;
    Json body;
    int code;
    std::string message;
  };
  // Access depends on the dataset and on its task: ds_mine_of_foreign belongs to the account, but
  // its origin is foreign1, so a request for it is refused. As an output of a new task the same
  // dataset is allowed. Unknown ids don't block anything. One row puts ds_foreign behind two
  // permitted ids, so a check that stopped at the first entry would let it through.
  const Case cases[] = {
      {"delete a foreign task", &Stub::delete_task, J(R"({"task_id": "foreign1"})"), -1, "task not found"},
      {"abort a foreign task", &Stub::control_task, J(R"({"task_id": "foreign1", "command": 4})"), -1,
       "invalid task properties"},
      {"dataset of a foreign task", &Stub::request_dataset,
       J(R"({"dataset_id": "any", "task_id": "foreign1", "request_body": {}})"), -1, refused},
      {"foreign dataset", &Stub::request_dataset, J(R"({"dataset_id": "ds_foreign", "request_body": {}})"), -1,
       refused},
      {"own dataset of a foreign task", &Stub::request_dataset,
       J(R"({"dataset_id": "ds_mine_of_foreign", "request_body": {}})"), -1, refused},
      {"own task, foreign dataset", &Stub::request_dataset,
       J(R"({"dataset_id": "ds_foreign", "task_id": "mine1", "request_body": {}})"), -1, refused},
      {"own task, shared dataset", &Stub::request_dataset,
       J(R"({"dataset_id": "ds_shared", "task_id": "mine1", "request_body": {}})"), -1, reached},
      {"own task, no such dataset", &Stub::request_dataset,
       J(R"({"dataset_id": "x", "task_id": "mine1", "request_body": {}})"), -1, reached},
      {"shared dataset of an own task", &Stub::request_dataset,
       J(R"({"dataset_id": "ds_shared_of_mine", "request_body": {}})"), -1, reached},
      {"foreign input", &Stub::create_task, task_with("dataset_in", {"ds_foreign"}), -1, "Fail to create task"},
      {"foreign output", &Stub::create_task, task_with("dataset_out", {"ds_foreign"}), -1, "Fail to create task"},
      {"foreign output after own ones", &Stub::create_task,
       task_with("dataset_out", {"ds_mine_of_foreign", "ds_shared", "ds_foreign"}), -1, "Fail to create task"},
      {"shared and unknown inputs", &Stub::create_task,
       task_with("dataset_in", {"ds_shared", "ds_engine_shared", "no_such_dataset"}), 0, "Create task success"},
      {"own, shared and unknown outputs", &Stub::create_task,
       task_with("dataset_out", {"ds_mine_of_foreign", "ds_shared", "ds_engine_shared", "no_such_dataset"}), 0,
       "Create task success"},
  };
  for (const Case& c : cases) {
    log.clear();
    const Call answer = call(c.method, c.body);
    ASSERT_TRUE(answer.status.ok()) << c.name << ": " << answer.status.error_message();
    EXPECT_EQ(answer.response.code(), c.code) << c.name;
    EXPECT_EQ(answer.response.message(), c.message) << c.name;
    // A detail in the body would tell a foreign item from a missing one, so refusals must come
    // with an empty body. Created tasks do carry one.
    if (c.code != 0) {
      EXPECT_EQ(form_of(answer), BodyForm::EMPTY) << c.name;
    }
    // The client's message gives no reason, so the log has to name the dataset that caused the
    // refusal.
    if (c.message == "Fail to create task") {
      EXPECT_THAT(log.messages(), Contains(HasSubstr("ds_foreign"))) << c.name;
    }
  }
  // The replies alone would not show whether the refused delete and abort had touched the task, so
  // the store is asked.
  ASSERT_TRUE(stored_task("foreign1"));
  EXPECT_EQ(stored_task("foreign1")->at("state"), 4);
}

// --- Login streams -------------------------------------------------------------------------

class LoginStream {
 public:
  // The deadline covers the whole life of the stream, not one read. When it passes, a waiting read
  // returns without a message.
  LoginStream(Stub& stub, std::chrono::seconds deadline = 60s) {
    _context.set_deadline(std::chrono::system_clock::now() + deadline);
    _stream = stub.client_request(&_context);
  }
  // False means the stream is already broken. True says only that the library took the message,
  // not that the endpoint has read it.
  bool send(const Json& body) {
    ClientRequest request;
    EXPECT_TRUE(wire::json_to_struct(body, request.mutable_body()));
    return _stream->Write(request);
  }
  // No value means that no more messages will come; it does not say why. The status from close()
  // does.
  std::optional<ServerResponse> read() {
    ServerResponse response;
    if (!_stream->Read(&response)) return std::nullopt;
    return response;
  }
  // The order matters: first say that nothing more will be sent, then read what is left, then ask
  // for the status. The endpoint holds an accepted stream until the first step, so reading on
  // without it would wait until the deadline. Replies found on the way are counted, and tests use
  // that count to prove there were none.
  grpc::Status close() {
    _stream->WritesDone();
    ServerResponse extra;
    while (_stream->Read(&extra)) ++_extra_replies;
    return _stream->Finish();
  }
  int extra_replies() const { return _extra_replies; }
  // Ends the call from this side without waiting for the endpoint, for tests that don't look at
  // the final status.
  void cancel() { _context.TryCancel(); }

 private:
  // Declared before the stream and so destroyed after it, because the stream uses the context for
  // as long as it exists.
  grpc::ClientContext _context;
  std::unique_ptr<grpc::ClientReaderWriter<ClientRequest, ServerResponse>> _stream;
  int _extra_replies = 0;
};

// A login stream is answered and held until this side closes it.
void expect_stream_login(Stub& stub) {
  LoginStream stream(stub);
  ASSERT_TRUE(stream.send(Json::object()));
  const std::optional<ServerResponse> reply = stream.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code(), 0);
  EXPECT_TRUE(stream.close().ok());
  EXPECT_EQ(stream.extra_replies(), 0);
}

// A stream gets one reply to its first message. An accepted login is then held open, a refused one
// is ended by the handler. Only the accepted row may add a session, hence the count of
// sessions_before + 1 at the end.
TEST_F(ClientEndpointTest, AStreamAnswersItsFirstMessageOnceAndHoldsOrEnds) {
  const std::size_t sessions_before = sessions().session_count();
  struct Case {
    const char* body;
    int code;
    const char* message;
    bool held;
  };
  // The first two bodies fail as records: one lacks the credentials, the other has text in place
  // of an account. The third is well formed but names an account, which is not supported. The last
  // has credentials without a name, so it counts as an anonymous login and succeeds.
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
    // Only an accepted login has something to hand over, its session_token, so a refusal leaves
    // the body absent.
    EXPECT_EQ(reply->has_body(), c.held) << c.body;
    if (c.held) {
      // Later messages get no reply; the session's token serves unary calls meanwhile.
      ASSERT_TRUE(stream.send(Json::object()));
      const std::string stream_token = wire::struct_to_json(reply->body()).value().at("session_token");
      const Call created = call(&Stub::create_task, stream_token, demo_task());
      EXPECT_EQ(created.response.code(), 0);
      EXPECT_EQ(stream.close().error_code(), grpc::StatusCode::OK);
      EXPECT_EQ(stream.extra_replies(), 0);
      // The session outlives its stream: the token still verifies after the stream was closed.
      EXPECT_NE(sessions().verify_token(stream_token), nullptr);
    } else {
      EXPECT_FALSE(stream.read()) << c.body;  // the handler ended the stream
      EXPECT_TRUE(stream.close().ok()) << c.body;
    }
  }
  EXPECT_EQ(sessions().session_count(), sessions_before + 1);
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("New session created: "))));
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Invalid login request info: ")));
  // The second row is refused with the secret inside its body, and refused bodies are logged, so
  // this covers the line most likely to quote it.
  for (const auto& m : log.messages()) EXPECT_THAT(m, Not(HasSubstr("s3cret")));

  // Closed before its first message: no reply, no session, UNKNOWN.
  LoginStream silent(*stub);
  const grpc::Status status = silent.close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(silent.extra_replies(), 0);
  EXPECT_EQ(sessions().session_count(), sessions_before + 1);
}

TEST_F(ClientEndpointTest, StoreSettingsThatCannotBeMadeEndTheStreamUnknown) {
  // Tables and views share one set of names in SQL. With a table in the place of the anonymous
  // account's dataset view, the view can't be made again when the next login needs it.
  execute_sql(db_path(), std::string("DROP VIEW ") + ANONYMOUS_ACCOUNT_ID + "_dataset");
  execute_sql(db_path(), std::string("CREATE TABLE ") + ANONYMOUS_ACCOUNT_ID + "_dataset (a)");
  const std::size_t before = sessions().session_count();
  LoginStream stream(*stub);
  ASSERT_TRUE(stream.send(Json::object()));
  // The login fails before any reply is written, so the reason reaches the client in the final
  // status alone. The unchanged session count shows that no session is left behind.
  EXPECT_FALSE(stream.read());
  const grpc::Status status = stream.close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "Failed to get service config");
  EXPECT_EQ(sessions().session_count(), before);
}

// Four streams stay held while a fifth is answered but not held, and then ten unary calls run at
// once. The calls must be answered although the held streams are still open.
TEST_F(ClientEndpointTest, FiveStreamsAndTenUnaryCallsAreAllAnswered) {
  std::vector<std::unique_ptr<LoginStream>> held;
  // Each stream waits for its reply before the next one opens, which fixes their order: the four
  // have their places when the fifth arrives.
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
      // Odd numbers log in and even ones delete an unknown task, five of each. The threads only
      // count their successes; the comparison follows after all of them have been joined.
      const Call result = i % 2 ? call(&Stub::login, "", Json::object())
                                : call(&Stub::delete_task, Json{{"task_id", "nosuch"}});
      if (result.status.ok() && (result.response.code() == 0 || result.response.message() == "task not found"))
        ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 10);
  // Starts at 1 because held[0] must still be open when the service quits below.
  for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i]->close().ok());
  // A stream still held when the endpoint stops does not keep the stop waiting.
  service->quit();
  EXPECT_FALSE(held[0]->close().ok());
}

// Each body carries 200,000 characters that end up in a log line, and no line may reach 4 KiB. The
// rows reach the log by different ways: four bodies are refused as records, and the last one is
// valid but asks for another account's task.
TEST_F(ClientEndpointTest, LinesThatQuoteTheClientAreCapped) {
  const std::string huge(200 * 1000, 'x');
  // Belongs to nobody and exists only so that the last row passes the record's checks and is
  // refused for its owner, which writes a different line.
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
    // The line must exist and must say that bytes were left out. Without these two checks a
    // service that logged nothing would pass the size limit below.
    EXPECT_THAT(log.messages(), Contains(HasSubstr(c.line))) << c.name;
    EXPECT_THAT(log.messages(), Contains(HasSubstr(" more bytes)"))) << c.name;
    // Quotes just the first 200 characters on failure, to keep the test's own output short.
    for (const auto& m : log.messages()) EXPECT_LT(m.size(), 4u * 1024) << c.name << ": " << m.substr(0, 200);
  }
}

class ShortDeadlineTest : public ClientEndpointTest {
 protected:
  // Replaces the base SetUp instead of calling it, since that would start a service with the
  // default settings and the timeout has to be in place at the start.
  void SetUp() override {
    ServiceSettings settings;
    settings.first_message_timeout = 300ms;
    start_service(settings);
  }
};

TEST_F(ShortDeadlineTest, ASilentStreamEndsAtTheDeadline) {
  const std::size_t before = sessions().session_count();
  // The client's own limit of 30 s is a fallback. If the stream ended by that, the status would be
  // DEADLINE_EXCEEDED and not the CANCELLED checked below.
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

// The process's thread count.
std::size_t thread_count() {
  // Linux keeps one directory entry per thread under /proc/self/task, so the distance between the
  // iterators is the number of threads. Client and service run in the same process and are counted
  // together.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Login streams that never send, all on one completion queue: the client side adds no thread per
// stream, so the process's thread count shows the endpoint's.
class SilentStreams {
 public:
  // The vector gets its full size at once and never grows: gRPC holds pointers into the entries
  // while a call runs, and a ClientContext can't be moved.
  SilentStreams(Stub& stub, int count) : _entries(static_cast<std::size_t>(count)) {
    for (std::size_t i = 0; i < _entries.size(); ++i) {
      Entry& e = _entries[i];
      // Longer than the test needs, so no stream ends by the client's deadline while the others
      // are being counted.
      e.context.set_deadline(std::chrono::system_clock::now() + 120s);
      e.stream = stub.PrepareAsyncclient_request(&e.context, &_cq);
      e.stream->StartCall(tag(i, START));
    }
  }
  // Pending operations write into the entries, so all streams are cancelled and their events
  // handled before the members go away. The 30 s apply to each event, not to the whole loop. The
  // queue is shut down only after that, because no operation may start on it afterwards.
  ~SilentStreams() {
    for (Entry& e : _entries) e.context.TryCancel();
    while (_ended < _entries.size() && step(std::chrono::system_clock::now() + 30s)) {
    }
    _cq.Shutdown();
    void* ignored_tag;
    bool ignored_ok;
    // A completion queue must be empty before it is destroyed. Next returns false once it is shut
    // down and has nothing left; the tags are ignored, so no new operation begins.
    while (_cq.Next(&ignored_tag, &ignored_ok)) {
    }
  }

  // Handles the streams' events until `count` of them have ended or `bound` has passed; answers
  // how many have ended.
  std::size_t wait_until_ended(std::size_t count, std::chrono::seconds bound) {
    // One deadline for the whole wait, fixed before the loop. A bound of 0 s therefore only takes
    // events that are already there.
    const auto deadline = std::chrono::system_clock::now() + bound;
    while (_ended < count && step(deadline)) {
    }
    return _ended;
  }
  int ended_with(grpc::StatusCode code) const {
    int n = 0;
    // Adds 1 or 0 for each stream. The ended flag is tested first, because a status that has not
    // been filled in yet reads as OK.
    for (const Entry& e : _entries) n += e.ended && e.status.error_code() == code;
    return n;
  }
  int replies() const { return _replies; }

 private:
  // Three values, so an operation fits into the two low bits of a tag.
  enum Op : std::uintptr_t { START, READ, FINISH };
  struct Entry {
    // The context comes first so that it is destroyed after the stream that uses it. The reply is
    // one buffer for all reads of the entry, which works because a stream has only one read
    // pending at a time.
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<ClientRequest, ServerResponse>> stream;
    ServerResponse reply;
    grpc::Status status;
    bool ended = false;
  };
  // Packs the stream's index and the operation into one number in place of a pointer; it is never
  // dereferenced. Index 5 with FINISH gives (5 << 2) | 2 = 22, and step() takes it apart again: 22
  // >> 2 = 5 and 22 & 3 = 2.
  static void* tag(std::size_t i, Op op) { return reinterpret_cast<void*>((i << 2) | op); }

  // One event; false once `deadline` passed without one.
  bool step(std::chrono::system_clock::time_point deadline) {
    void* got;
    bool ok = false;
    // A timeout and a queue that was shut down both count as no event.
    if (_cq.AsyncNext(&got, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
    const auto value = reinterpret_cast<std::uintptr_t>(got);
    Entry& e = _entries[value >> 2];
    switch (static_cast<Op>(value & 3)) {
      // START and READ go on in the same way: success asks for the next message, failure means no
      // more will come, and Finish then fetches the status. So each stream has exactly one
      // operation under way until its FINISH event.
      case START:
      case READ:
        // A START that succeeded has brought no message, so only a successful READ counts as a
        // reply.
        if (static_cast<Op>(value & 3) == READ && ok) ++_replies;
        if (ok) {
          e.stream->Read(&e.reply, tag(value >> 2, READ));
        } else {
          e.stream->Finish(&e.status, tag(value >> 2, FINISH));
        }
        break;
      case FINISH:
        e.ended = true;
        ++_ended;
        break;
    }
    return true;
  }

  grpc::CompletionQueue _cq;
  std::vector<Entry> _entries;
  std::size_t _ended = 0;
  int _replies = 0;
};

class LongDeadlineTest : public ClientEndpointTest {
 protected:
  void SetUp() override {
    ServiceSettings settings;
    settings.first_message_timeout = 120s;  // no stream ends by its deadline while measured
    start_service(settings);
  }
};

// Opens 100 streams that never send. As many as the bound go on waiting, the others are turned
// away at once, and unary calls must still be answered in the meantime.
TEST_F(LongDeadlineTest, SilentStreamsAreBoundedAndCostNoThreadEach) {
  // Taken with the service and the client channel already running, so their threads belong to the
  // starting value.
  const std::size_t idle = thread_count();
  // SetUp changes only the timeout, so the default bound read here is the one the running service
  // uses.
  const std::size_t bound = static_cast<std::size_t>(ServiceSettings{}.max_waiting_streams);
  // The subtraction 100 - bound is unsigned: with a bound above 100 it would wrap round to a huge
  // number, and with exactly 100 no stream would be refused.
  ASSERT_LT(bound, 100u);
  {
    SilentStreams silent(*stub, 100);
    // The streams over the bound end at once; the others go on waiting for their first message.
    EXPECT_EQ(silent.wait_until_ended(100 - bound, 20s), 100 - bound);
    // All streams that have ended must carry this code, so none of them ended by a deadline or a
    // cancellation.
    EXPECT_EQ(silent.ended_with(grpc::StatusCode::RESOURCE_EXHAUSTED), static_cast<int>(100 - bound));
    std::size_t peak = 0;
    // The highest of five samples, 100 ms apart, is kept because a single look could miss a short
    // rise.
    for (int i = 0; i < 5; ++i) {
      peak = std::max(peak, thread_count());
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(peak, idle + 100) << "idle " << idle;
    // Unary calls keep answering meanwhile, in their usual time.
    for (int i = 0; i < 10; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Call result = call(&Stub::delete_task, Json{{"task_id", "nosuch"}});
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_EQ(result.response.message(), "task not found");
    }
    EXPECT_EQ(silent.replies(), 0);
    // With 0 s this only collects events that are ready. The number must not have grown, so the
    // waiting streams have stayed open through the unary calls.
    EXPECT_EQ(silent.wait_until_ended(100, 0s), 100 - bound);
  }
  // Once they have gone, streams are taken again.
  expect_stream_login(*stub);
}

class TwoWaitingStreamsTest : public ClientEndpointTest {
 protected:
  void SetUp() override {
    ServiceSettings settings;
    settings.max_waiting_streams = 2;
    start_service(settings);
  }
};

// With room for two, the first two streams fill the places by staying silent, and the third must
// be refused. The fourth can only be answered if the first has given up its place.
TEST_F(TwoWaitingStreamsTest, AStreamOverTheBoundEndsAtOnceAndAFirstMessageFreesAPlace) {
  LoginStream first(*stub), second(*stub);
  // The third waits for neither: it ends at once, without a reply.
  LoginStream third(*stub);
  // The read blocks until the endpoint ends the stream, so no sleep is needed before the status is
  // asked for.
  EXPECT_FALSE(third.read());
  const grpc::Status refused = third.close();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
  EXPECT_EQ(third.extra_replies(), 0);
  // A first message frees its place: the next stream waits and is answered.
  ASSERT_TRUE(first.send(Json::object()));
  // Waiting for the reply makes sure that the first message has been handled before the fourth
  // stream asks for a place.
  ASSERT_TRUE(first.read());
  LoginStream fourth(*stub);
  ASSERT_TRUE(fourth.send(Json::object()));
  const std::optional<ServerResponse> reply = fourth.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code(), 0);
  // The second stream has never sent anything and the other two are held, so none of them would
  // end by itself here.
  for (LoginStream* s : {&first, &second, &fourth}) s->cancel();
}

// --- Messages the transport refuses ---------------------------------------------------------

// One call that carries hand-made bytes as its request message, as a client that is not bound
// by our schema can send them.
class RawCall {
 public:
  // The generic stub sends a ByteBuffer as it is, without serializing it, while replies are still
  // parsed as ServerResponse. An object serves a single call, since a ClientContext can't be used
  // twice.
  explicit RawCall(const std::shared_ptr<grpc::Channel>& channel) : _generic(channel) {
    _context.set_deadline(std::chrono::system_clock::now() + 60s);
  }
  // The queue has to be shut down and emptied before it is destroyed.
  ~RawCall() {
    _cq.Shutdown();
    void* tag;
    bool ok;
    while (_cq.Next(&tag, &ok)) {
    }
  }

  // A unary call of `method`: its status.
  grpc::Status unary(const std::string& method, const std::string& bytes) {
    const grpc::ByteBuffer request = buffer(bytes);
    const auto reader = _generic.PrepareUnaryCall(&_context, kPrefix + method, request, &_cq);
    reader->StartCall();
    grpc::Status status;
    // The tag can be null because only one operation is pending at a time. The status and the
    // response are filled in when its event arrives, so next() must come before the return.
    reader->Finish(&_response, &status, nullptr);
    next();
    return status;
  }
  // A login stream whose first message is `bytes`: the status it ends with. It gets no reply.
  grpc::Status stream(const std::string& bytes) {
    // Each operation is waited for before the next one starts. The results of the writes are
    // ignored on purpose: the endpoint may already have ended the call over the bytes, and Finish
    // then reports why.
    const auto call = _generic.PrepareCall(&_context, kPrefix + std::string("client_request"), &_cq);
    call->StartCall(nullptr);
    next();
    call->Write(buffer(bytes), nullptr);
    next();
    call->WritesDone(nullptr);
    next();
    call->Read(&_response, nullptr);
    // The read must fail, which shows that the endpoint sent no reply to the message.
    EXPECT_FALSE(next());
    grpc::Status status;
    call->Finish(&status, nullptr);
    next();
    return status;
  }

 private:
  // A gRPC method path is the package and service name between slashes, followed by the method's
  // name.
  static constexpr char kPrefix[] = "/tolvo.client_api.ClientService/";
  static grpc::ByteBuffer buffer(const std::string& bytes) {
    // The slice copies the bytes, so the buffer does not depend on the string after the call.
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
  }
  // The next event's outcome.
  bool next() {
    void* tag;
    bool ok = false;
    // Two results are kept apart: Next itself must deliver an event, or the test fails, while ok
    // tells whether the operation succeeded and is left to the caller.
    EXPECT_TRUE(_cq.Next(&tag, &ok));
    return ok;
  }

  grpc::TemplatedGenericStub<grpc::ByteBuffer, ServerResponse> _generic;
  grpc::ClientContext _context;
  grpc::CompletionQueue _cq;
  ServerResponse _response;
};

// Writes one protobuf field of variable length: the key byte, the length, then the bytes. The key
// is the field number times 8 plus 2, so '\x0a' is field 1, '\x12' field 2 and '\x1a' field 3.
std::string length_prefixed(char key, const std::string& bytes) {
  std::string out(1, key);
  std::size_t n = bytes.size();
  // The loop runs at least once, so an empty text still gets its length byte of 0.
  do {
    // Seven bits go into a byte, the lowest first, and the high bit says that more follow. A
    // length of 300 gives 300 & 0x7f = 44 with the high bit set, 0xac, and then 300 >> 7 = 2, so
    // the bytes are ac 02.
    out.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
    n >>= 7;
  } while (n);
  return out + bytes;
}

// Sends bytes that the library refuses while it receives or parses them, to each unary method and
// to the login stream. After each unary refusal a normal call must still be answered, and no
// refused message may leave a session behind.
TEST_F(ClientEndpointTest, MessagesTheTransportRefusesGetTheirStatusAndTheEndpointServesOn) {
  ClientRequest deep;
  google::protobuf::Struct* level = deep.mutable_body();
  // A level costs three nested messages, the map entry, its Value and the inner Struct. 40 levels
  // make about 120, more than the 100 that the protobuf parser allows by default.
  for (int i = 0; i < 40; ++i) level = (*level->mutable_fields())["a"].mutable_struct_value();
  // Its text of 5 << 20 = 5,242,880 bytes is larger than the 4 MB that gRPC accepts for one
  // message by default.
  ClientRequest large;
  (*large.mutable_body()->mutable_fields())["a"].set_string_value(std::string(5 << 20, 'x'));
  // Struct {key: Value}: a map entry (1: key, 2: value) in field 1; a Value's text is field 3.
  const auto body_entry = [](const std::string& key, const std::string& value) {
    // Read from the inside out: the key becomes field 1 of the map entry, the entry becomes field
    // 1 of the Struct, and the Struct field 2 of the request, its body. The value must arrive
    // already wrapped as field 2 of the entry.
    return length_prefixed('\x12', length_prefixed('\x0a', length_prefixed('\x0a', key) + value));
  };
  struct Case {
    const char* name;
    std::string bytes;
    grpc::StatusCode code;
  };
  // Text fields must hold valid UTF-8 or the parser rejects the whole message. ff and fe never
  // occur in UTF-8, c3 must be followed by a continuation byte and 28 is none, and e2 82 is a
  // three-byte character that stops after two.
  const Case cases[] = {
      {"a Struct nested 40 levels", deep.SerializeAsString(), grpc::StatusCode::INTERNAL},
      {"a token that is not UTF-8", length_prefixed('\x0a', "to\xff\xfe" "ken"), grpc::StatusCode::INTERNAL},
      {"a body key that is not UTF-8", body_entry("\xc3\x28", length_prefixed('\x12', "")),
       grpc::StatusCode::INTERNAL},
      {"a body text that is not UTF-8", body_entry("a", length_prefixed('\x12', length_prefixed('\x1a', "\xe2\x82"))),
       grpc::StatusCode::INTERNAL},
      {"a message over 4 MB", large.SerializeAsString(), grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const char* method : {"login", "create_task", "delete_task", "control_task", "request_dataset"}) {
    for (const Case& c : cases) {
      const std::size_t sessions_before = sessions().session_count();
      // Parsing fails before the handler is called, so the library itself answers with INTERNAL
      // and the result is the same for all five methods.
      EXPECT_EQ(RawCall(_channel).unary(method, c.bytes).error_code(), c.code) << method << ", " << c.name;
      EXPECT_EQ(sessions().session_count(), sessions_before);
      // The next call is served.
      EXPECT_EQ(call(&Stub::delete_task, Json{{"task_id", "nosuch"}}).response.message(), "task not found")
          << method << ", " << c.name;
    }
  }
  // On the login stream the handler runs, finds no first message it can read, and ends as for a
  // stream closed before its first message.
  for (const Case& c : cases) {
    const std::size_t sessions_before = sessions().session_count();
    const grpc::Status status = RawCall(_channel).stream(c.bytes);
    // On a stream the handler is already running when the message can't be parsed. It only sees
    // that no first message came and ends with UNKNOWN, where a unary call gets INTERNAL. The
    // oversized message ends the call in the transport, so its code is the same in both.
    EXPECT_EQ(status.error_code(), c.code == grpc::StatusCode::INTERNAL ? grpc::StatusCode::UNKNOWN : c.code)
        << c.name << ": " << status.error_message();
    EXPECT_EQ(sessions().session_count(), sessions_before);
  }
  expect_stream_login(*stub);
  // The hand-made bytes are otherwise well formed: with valid text they are answered.
  const std::string valid = body_entry("a", length_prefixed('\x12', length_prefixed('\x1a', "ok")));
  EXPECT_TRUE(RawCall(_channel).unary("login", valid).ok());
}

// Bodies are refused because of a number where text is required, which makes the endpoint log
// them, and the secret in them must not appear in the lines.
TEST_F(ClientEndpointTest, TaskRequestLinesLeaveOutCredentials) {
  log.clear();
  // Nested and dotted credentials keys; the record refuses the body, so it is logged.
  const Json body = J(R"({"schema_id": 1, "para": {"source": {"credentials": "s3cret"}, "a.credentials": "s3cret"}})");
  EXPECT_EQ(call(&Stub::create_task, body).response.message(), "Invalid task request");
  // Here the key stands at the top level of the body, next to the nested and the dotted form of
  // the first request.
  EXPECT_EQ(call(&Stub::request_dataset, J(R"({"dataset_id": 1, "credentials": "s3cret"})")).response.message(),
            "Invalid task request");
  // Shows that refused bodies were logged at all; the loop below would also pass on an empty log.
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Invalid task request info: ")));
  for (const auto& m : log.messages()) EXPECT_THAT(m, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace tolvo::core
