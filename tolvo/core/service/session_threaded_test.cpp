// Logins on the real client endpoint (loopback, a port picked by the system).
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/service/service_test_support.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/core/util/token.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using tolvo::client_api::ClientRequest;
using tolvo::client_api::ServerResponse;
using tolvo::core::testing::execute_sql;
using tolvo::core::testing::query_texts;

Json J(const char* text) { return Json::parse(text); }

// Accepts lower case only, and also the empty text, so callers check the length separately.
bool is_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The outcome of one call. body() dereferences the conversion unchecked, so it is for replies
// whose body is known to convert.
struct Call {
  grpc::Status status;
  ServerResponse response;
  Json body() const { return *wire::struct_to_json(response.body()); }
};

// Runs a real service and a client stub for each test. A fatal assertion in SetUp keeps the test
// body from running, so the tests may rely on a serving endpoint and a valid stub.
class LoginTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceSettings settings;
    settings.handler_places = places;
    ServiceManager& sm = make_service(settings);
    ASSERT_TRUE(sm.start());
    ASSERT_TRUE(sm.wait_until_serving());
    ASSERT_GT(sm.client_port(), 0);
    _stub = tolvo::client_api::ClientService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(sm.client_port()), grpc::InsecureChannelCredentials()));
  }
  SessionManager& sessions() { return *service->session_manager(); }

  Call login(const ClientRequest& request) {
    Call call;
    grpc::ClientContext context;
    // Turns a hung login into a failed status. It must stay longer than the 30 seconds for which
    // the gate test polls, or the waiting call could end by itself before the endpoint is stopped.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    call.status = _stub->login(&context, request, &call.response);
    return call;
  }
  // A protobuf Struct stores numbers as doubles, so an integer such as peer_port 5000 crosses the
  // wire as a double and must still pass as an Integer field.
  Call login(const Json& body) {
    ClientRequest request;
    EXPECT_TRUE(wire::json_to_struct(body, request.mutable_body()));
    return login(request);
  }
  bool view_exists(const std::string& name) {
    return !query_texts(db_path(), "SELECT name FROM sqlite_master WHERE type='view' AND name='" + name + "'").empty();
  }

  // SetUp reads this before the test body runs, so a fixture that wants another number sets it in
  // its constructor.
  int places = 10;
  std::unique_ptr<tolvo::client_api::ClientService::Stub> _stub;
};

TEST_F(LoginTest, ALoginGetsASessionWithTokensAndStoreSettings) {
  const Call first = login(Json::object());
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  EXPECT_EQ(first.response.code(), 0);
  EXPECT_EQ(first.response.message(), "Login Success");
  const Json body = first.body();
  EXPECT_EQ(body.size(), 5u);
  const std::string id = body.at("session_id"), token = body.at("session_token");
  EXPECT_EQ(body.at("account_id"), ANONYMOUS_ACCOUNT_ID);
  EXPECT_EQ(body.at("client_id"), "");
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(is_hex(id) && is_hex(token));
  // A version 4 UUID written without dashes has its version digit at index 12 (8 + 4 digits
  // precede it). The token has the shape of two such values joined, hence the second check at 32 +
  // 12 = 44.
  EXPECT_EQ(token[12], '4');
  EXPECT_EQ(token[32 + 12], '4');
  EXPECT_EQ(id[12], '4');
  EXPECT_TRUE(open_token(derive_token_key(id), body.at("service_code").get<std::string>()));
  EXPECT_THAT(log.messages(), Contains("New session created: " + id));

  Session* session = sessions().verify_token(token);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->id(), id);
  // Token lookup is case-sensitive. The check relies on the token holding at least one letter from
  // a to f, since digits do not change.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(sessions().verify_token(upper), nullptr);
  EXPECT_EQ(sessions().verify_token(""), nullptr);
  EXPECT_TRUE(view_exists(std::string(ANONYMOUS_ACCOUNT_ID) + "_task"));
  EXPECT_TRUE(view_exists(std::string(ANONYMOUS_ACCOUNT_ID) + "_dataset"));
  EXPECT_EQ(query_texts(db_path(), "SELECT name FROM sqlite_master WHERE name='tmp_update_" + id + "'").size(), 1u);

  // A second login of the same account: another session, both valid.
  const Call second = login(J(R"({"account": {"credentials": "x"}, "peer_port": 5000})"));
  // Credentials without an email or phone number still log in to the anonymous account, whose
  // views exist by now. The change table is named after the session, so the new one does not
  // collide with the first.
  ASSERT_EQ(second.response.code(), 0);
  EXPECT_NE(second.body().at("session_id"), id);
  EXPECT_NE(sessions().verify_token(second.body().at("session_token")), nullptr);
  EXPECT_NE(sessions().verify_token(token), nullptr);
  EXPECT_EQ(sessions().session_count(), 2u);
}

TEST_F(LoginTest, InvalidAndNamedAccountLoginsGetNoSessionAndNoSecretIsLogged) {
  struct Case {
    const char* body;
    const char* message;
    bool has_body;
  };
  // The first four rows fail validation and get no body; the last two are valid records that name
  // an account, and get a body that is present but empty. The secret also appears where a record
  // or a text was expected, because the refused request is logged and must be redacted in those
  // shapes too.
  const Case cases[] = {
      {R"({"account": {"email": "a@b.c"}})", "Invalid login request", false},
      {R"({"account": {"credentials": "s3cret"}, "peer": null})", "Invalid login request", false},
      {R"({"account": "s3cret"})", "Invalid login request", false},
      {R"({"account": {"credentials": ["s3cret"]}})", "Invalid login request", false},
      {R"({"account": {"email": "a@b.c", "credentials": "s3cret"}})", "Account login is not supported", true},
      {R"({"account": {"phone_number": "+1555", "credentials": "s3cret"}})", "Account login is not supported", true},
  };
  for (const Case& c : cases) {
    const Call call = login(J(c.body));
    ASSERT_TRUE(call.status.ok()) << c.body;
    EXPECT_EQ(call.response.code(), -1) << c.body;
    EXPECT_EQ(call.response.message(), c.message) << c.body;
    EXPECT_EQ(call.response.has_body(), c.has_body) << c.body;
    if (c.has_body) {
      EXPECT_EQ(call.response.body().fields_size(), 0) << c.body;
    }
  }
  // A body the converter refuses (nested past its limit, within the parser's) does not validate.
  ClientRequest deep;
  // Built directly in protobuf because the Json overload of login() expects its conversion to
  // succeed. Each round adds one struct under "a"; with a limit of 3, four structs would hang
  // below the root, one too many.
  google::protobuf::Struct* level = deep.mutable_body();
  for (int i = 0; i < wire::kMaxStructDepth + 1; ++i) level = (*level->mutable_fields())["a"].mutable_struct_value();
  const Call refused = login(deep);
  EXPECT_EQ(refused.response.message(), "Invalid login request");

  EXPECT_EQ(sessions().session_count(), 0u);
  EXPECT_FALSE(view_exists("_task"));  // the named accounts' views were never made
  for (const auto& m : log.messages()) EXPECT_THAT(m, Not(HasSubstr("s3cret")));
  // Shows that refused requests did reach the log, so the search for the secret above did not pass
  // merely because nothing was written.
  EXPECT_THAT(log.messages(), Contains(HasSubstr("Invalid login request info: ")));
}

TEST_F(LoginTest, StoreSettingsThatCannotBeMadeEndTheCallUnknown) {
  // A table where the anonymous account's dataset view should be breaks the views.
  execute_sql(db_path(), std::string("CREATE TABLE ") + ANONYMOUS_ACCOUNT_ID + "_dataset (a)");
  const Call call = login(Json::object());
  // Here the call itself fails, unlike a refused login, which returns an OK status with code -1.
  // No session may stay registered after it.
  EXPECT_EQ(call.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(call.status.error_message(), "Failed to get service config");
  EXPECT_EQ(sessions().session_count(), 0u);
}

TEST_F(LoginTest, TenParallelLoginsAllSucceed) {
  std::vector<std::thread> clients;
  std::mutex tokens_mutex;
  std::set<std::string> tokens;
  std::atomic<int> ok{0};
  // Each login creates its change table in the same database file, so these threads compete for
  // the write lock as well as for handler places. They only record results; the checks follow the
  // joins, when the captured locals are no longer shared.
  for (int i = 0; i < 10; ++i)
    clients.emplace_back([&] {
      const Call call = login(Json::object());
      if (!call.status.ok() || call.response.code() != 0) return;
      ++ok;
      std::lock_guard lock(tokens_mutex);
      tokens.insert(call.body().at("session_token").get<std::string>());
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 10);
  // A set drops duplicates, so ten entries prove that no two sessions got the same token.
  EXPECT_EQ(tokens.size(), 10u);
  EXPECT_EQ(sessions().session_count(), 10u);
}

TEST_F(LoginTest, MethodsLeftToTheBaseAnswerUnimplemented) {
  grpc::ClientContext context;
  ServerResponse response;
  const grpc::Status status = _stub->logout(&context, ClientRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), tolvo::client_api::kMethodNotImplemented);
}

class OnePlaceLoginTest : public LoginTest {
 protected:
  OnePlaceLoginTest() { places = 1; }
};

// A call waiting at the gate ends when the endpoint stops, so quit returns.
TEST_F(OnePlaceLoginTest, AWaitingCallEndsWhenTheEndpointStops) {
  // Takes the only place, so the login below has to queue.
  FifoGate::Place held = sessions().gate().acquire(nullptr);
  ASSERT_TRUE(held);
  grpc::Status status;
  std::thread client([&] { status = login(Json::object()).status; });
  // Waits until the call is really queued; stopping earlier would test a login that never reached
  // the gate.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sessions().gate().waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sessions().gate().waiting(), 1u);
  // The place is still held here and is released only after the join, so the stop alone can end
  // the waiting call.
  service->quit();
  client.join();
  // Read after the join, which makes the client thread's write to status visible without a lock.
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(sessions().session_count(), 0u);
  EXPECT_THAT(log.messages(), Contains("Session manager stopped."));
  held.release();
  service->quit();  // a second stop does nothing
}

TEST_F(LoginTest, AnEngineRecordWithoutSchemasIsNotRegistered) {
  service->register_engine(EngineClientPropertiesNew());
  EXPECT_EQ(service->get_engine_count(), 0);
  EXPECT_THAT(log.messages(), Contains(HasSubstr("No task schema is loaded for engine ")));
}

TEST_F(LoginTest, StopsInTheReverseOrderOfTheStart) {
  service->quit();
  const std::vector<std::string> lines = log.messages();
  // Gives the index of the first exact match, or lines.size() when there is none. A missing line
  // would therefore look like the latest one, so each index is also checked against the size.
  const auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  const auto sessions_stopped = at("Session manager stopped."), scheduler_quit = at("Task scheduler quit.");
  ASSERT_LT(sessions_stopped, static_cast<long>(lines.size()));
  ASSERT_LT(scheduler_quit, static_cast<long>(lines.size()));
  const auto engines_stopped = at("Engine manager is stopped");
  EXPECT_LT(sessions_stopped, scheduler_quit);
  EXPECT_LT(scheduler_quit, engines_stopped);
  EXPECT_LT(engines_stopped, static_cast<long>(lines.size()));
  // Exactly one occurrence of each line makes the first index the only one, and shows that no part
  // was stopped twice.
  for (const char* line : {"Session manager stopped.", "Task scheduler quit.", "Engine manager is stopped"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  EXPECT_EQ(service->client_port(), 0);
}

TEST_F(LoginTest, ASecondServiceOnATakenPortDoesNotServe) {
  ServiceSettings taken;
  taken.port = service->client_port();
  ServiceManager second(config(dir.file("second")), taken);
  // A taken client port does not fail start(); it shows only in wait_until_serving(). A taken
  // engine port, tried below, makes start() itself return false.
  ASSERT_TRUE(second.start());
  EXPECT_FALSE(second.wait_until_serving());
  EXPECT_EQ(second.client_port(), 0);
  second.quit();

  ServiceSettings engine_taken;
  // Port 0 lets the system pick a free client port, so that only the engine port clashes.
  engine_taken.port = 0;
  engine_taken.engine.port = service->engine_port();
  // With an engine port of 0 there would be no clash to test.
  ASSERT_GT(engine_taken.engine.port, 0);
  ServiceManager third(config(dir.file("third")), engine_taken);
  EXPECT_FALSE(third.start());
  EXPECT_FALSE(third.wait_until_serving());
  third.quit();
  // The first still serves.
  EXPECT_EQ(login(Json::object()).response.code(), 0);
}

}  // namespace
}  // namespace tolvo::core
