// Logins side by side on the real client endpoint: every login changes the schema of the shared
// database file (its views and change table), and none may fail because another one did.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/service/service_test_support.h"
#include "tolvo/core/service/session_manager.h"
#include "tolvo/wire/struct_json.h"

namespace tolvo::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Contains;

class LoginLoadTest : public testing::ServiceTest {};

// Runs 8 threads of 200 logins, 1600 in all, against one service and checks that each gets an OK
// status and reply code 0.
TEST_F(LoginLoadTest, EightClientsOfTwoHundredLoginsEachAllSucceed) {
  ServiceManager& sm = make_service();
  ASSERT_TRUE(sm.start());
  ASSERT_TRUE(sm.wait_until_serving());
  constexpr int kClients = 8, kLogins = 200;
  std::atomic<int> failed{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // Capturing by reference is sound because every thread is joined before the locals leave
    // scope.
    clients.emplace_back([&] {
      auto stub = client_api::ClientService::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(sm.client_port()), grpc::InsecureChannelCredentials()));
      for (int i = 0; i < kLogins; ++i) {
        client_api::ClientRequest request;
        // Marks the body as present though it stays empty.
        request.mutable_body();
        client_api::ServerResponse response;
        grpc::ClientContext context;
        // A context serves one call only, so each login gets a new one; the deadline turns a hung
        // call into a counted failure.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        const grpc::Status status = stub->login(&context, request, &response);
        if (!status.ok() || response.code() != 0) {
          ++failed;
          // The vector is shared by all client threads, unlike the atomic counter, and needs the
          // lock.
          std::lock_guard lock(failures_mutex);
          failures.push_back(status.error_message() + " / " + response.message());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // Collected only to explain a failure: these log lines are printed with the check below, cut to
  // 4000 characters.
  std::string errors;
  for (const std::string& line : log.messages()) {
    if (line.find("Error") != std::string::npos || line.find("Fail") != std::string::npos) errors += line + "\n";
  }
  EXPECT_EQ(failed.load(), 0) << (failures.empty() ? "" : failures.front()) << "\n" << errors.substr(0, 4000);
  // Sessions must match successes: with 3 failed logins, 1597 are expected.
  EXPECT_EQ(sm.session_manager()->session_count(), static_cast<size_t>(kClients * kLogins - failed.load()));
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("database schema has changed"))));
}

}  // namespace
}  // namespace tolvo::core
