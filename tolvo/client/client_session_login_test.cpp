// Login failures that the real service never shows, against a fake client endpoint.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tolvo/client/client_session.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/util/token.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::client {
namespace {

// Only this test's lines: the logger passes everything, the capture keeps errors.
const bool kLogger = (core::create_logger("tolvo_client_test", "", false, core::DEBUG), true);
using LogCapture = core::testing::LogCapture;

// Answers every login with the reply it is given, or never (until the call is cancelled).
class FakeEndpoint : public client_api::ClientServiceServicer {
 public:
  // Port 0 lets the system pick a free port. gRPC writes the chosen number to _port during
  // BuildAndStart, so target() is right only once the constructor is done.
  explicit FakeEndpoint(std::optional<client_api::ServerResponse> reply) : _reply(std::move(reply)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
    client_api::add_ClientServiceServicer_to_server(*this, builder);
    _server = builder.BuildAndStart();
  }
  ~FakeEndpoint() override {
    // A deadline of now makes gRPC cancel the calls still running, which ends the wait loop in
    // login(). Shutdown without a deadline would wait for those calls to finish by themselves. The
    // pointer is null when the server did not start.
    if (_server) _server->Shutdown(std::chrono::system_clock::now());
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(_port); }

  grpc::Status login(grpc::ServerContext* context, const client_api::ClientRequest* request,
                     client_api::ServerResponse* response) override {
    // Noted before the wait, so it is set even for a call that gets no answer.
    _login_token_was_empty = request->token().empty();
    if (!_reply) {
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return grpc::Status::CANCELLED;
    }
    *response = *_reply;
    return grpc::Status::OK;
  }
  bool login_token_was_empty() const { return _login_token_was_empty; }

 private:
  std::optional<client_api::ServerResponse> _reply;
  int _port = 0;
  std::unique_ptr<grpc::Server> _server;
  // Atomic because a gRPC thread writes it while the test's thread reads it.
  std::atomic<bool> _login_token_was_empty{false};
};

// Without a body the field stays absent, which a reader can tell from a body that is set but
// empty.
client_api::ServerResponse reply(int code, const std::string& message, std::optional<Json> body) {
  client_api::ServerResponse r;
  r.set_code(code);
  r.set_message(message);
  if (body) {
    EXPECT_TRUE(wire::json_to_struct(*body, r.mutable_body()));
  }
  return r;
}

const std::string kSessionId = "0123456789abcdef0123456789abcdef";
// The id has 32 characters and the token 64, the lengths that a login to the real service gives.
const std::string kToken = std::string(64, 'a');
const std::string kSecret = "s3cr3t-credential";

Json login_body(const std::string& service_code) {
  return Json{{"session_id", kSessionId}, {"session_token", kToken}, {"account_id", "acc"},
              {"client_id", "cli"}, {"service_code", service_code}};
}

// Puts kSecret into the request, so that the log checks below have something to find if a line
// ever prints the login info.
core::ClientLoginInfo login_info() {
  return core::ClientLoginInfo(Json{{"account", {{"email", "a@b.c"}, {"credentials", kSecret}}}});
}

ClientSessionOptions options_for(const std::string& target) {
  ClientSessionOptions o;
  o.target = target;
  o.login_deadline = std::chrono::milliseconds(2000);
  return o;
}

TEST(ClientSessionLogin, FailuresLogAndThrowAsSpecified) {
  // Sealed under the key derived from kSessionId, the id that login_body() also returns. The code
  // therefore opens, and it is the text inside, "not json", that cannot be read as settings.
  const std::string sealed_garbage = *core::make_token(core::derive_token_key(kSessionId), "not json").value;
  struct Case {
    std::string name;
    client_api::ServerResponse answer;
    // An empty string accepts any line but still counts towards the number of lines. An empty list
    // skips the check of the lines altogether.
    std::vector<std::string> lines_begin;  // the logged lines, each by its beginning
    // Compared with the whole text of the exception; empty means that any std::exception will do.
    std::string thrown_begin;
  };
  // Lacks client_id and nothing else. The line expected for it shows the account and session ids
  // alone, so neither the token nor the service code may be printed with the incomplete body.
  Json no_client_id = login_body("x");
  no_client_id.erase("client_id");
  const std::vector<Case> cases = {
      {"refused", reply(-1, "Invalid login request", std::nullopt), {"fail to log-in: Invalid login request"},
       "Client failed to log-in to session manager."},
      {"code 0 without body", reply(0, "Success", std::nullopt), {"Invalid login reply: {}", ""},
       "Client failed to log-in to session manager."},
      {"body without a required field", reply(0, "Success", no_client_id),
       {"Invalid login reply: {\"account_id\": \"acc\", \"session_id\": \"" + kSessionId + "\"}", ""},
       "Client failed to log-in to session manager."},
      {"service code that does not open", reply(0, "Success", login_body("not-a-token")), {}, ""},
      {"service code that opens to unreadable settings", reply(0, "Success", login_body(sealed_garbage)),
       {"", "", "fail to get client service: "}, "Client failed to log-in to session manager."},
  };
  for (const Case& c : cases) {
    FakeEndpoint endpoint(c.answer);
    // Starts before the session is made, because the constructor does the login and logs its
    // failures.
    LogCapture log(core::ERROR);
    std::string thrown;
    try {
      ClientSession session(login_info(), options_for(endpoint.target()));
      ADD_FAILURE() << c.name << ": no throw";
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    // The flag starts as false, so true proves both that the request arrived and that it carried
    // no token.
    EXPECT_TRUE(endpoint.login_token_was_empty()) << c.name;
    if (!c.thrown_begin.empty()) {
      EXPECT_EQ(thrown, c.thrown_begin) << c.name;
    }
    std::vector<std::string> lines = log.messages();
    if (!c.lines_begin.empty()) {
      // Fatal on purpose: the loop below indexes lines_begin by the position in lines, so the
      // sizes must agree first.
      ASSERT_EQ(lines.size(), c.lines_begin.size()) << c.name;
      // rfind with position 0 can match only at the start, so this asks whether the line begins
      // with the expected text.
      for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines_begin[i], 0), 0u) << c.name << ": " << lines[i];
    }
    // The session's own lines (the settings reader logs a code it cannot read, by its Part).
    for (const core::testing::LogLine& line : log.lines()) {
      if (line.func != "_log_in") continue;
      EXPECT_EQ(line.message.find(kToken), std::string::npos) << c.name << ": " << line.message;
      EXPECT_EQ(line.message.find(kSecret), std::string::npos) << c.name << ": " << line.message;
      EXPECT_EQ(line.message.find(sealed_garbage), std::string::npos) << c.name << ": " << line.message;
    }
  }
}

TEST(ClientSessionLogin, CallsThatDoNotCompleteThrowTheCallsError) {
  {
    FakeEndpoint silent(std::nullopt);
    ClientSessionOptions o = options_for(silent.target());
    // Shorter than the 2 s of options_for(), as this case always waits the deadline out. The 10 s
    // limit below is loose, so a slow machine does not fail the test, yet it still catches a login
    // that ignores its deadline.
    o.login_deadline = std::chrono::milliseconds(300);
    LogCapture log(core::ERROR);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ClientSession(login_info(), o), ClientCallError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A call that does not complete reaches the caller as an exception only, whereas a refused
    // login is logged too.
    EXPECT_TRUE(log.messages().empty());
  }
  {
    // Nothing listens on a port that a server just gave back.
    std::string target;
    { FakeEndpoint gone(std::nullopt); target = gone.target(); }
    LogCapture log(core::ERROR);
    try {
      ClientSession session(login_info(), options_for(target));
      ADD_FAILURE() << "no throw";
    } catch (const ClientCallError& e) {
      EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE) << e.what();
    }
    EXPECT_TRUE(log.messages().empty());
  }
}

}  // namespace
}  // namespace tolvo::client
