#pragma once
// Test helpers of the client session: an in-process service on ports of its own, and a session
// logged in to it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tolvo/client/client_session.h"
#include "tolvo/core/service/service_test_support.h"

namespace tolvo::client::testing {

using core::Json;

class ClientSessionTest : public core::testing::ServiceTest {
 protected:
  ClientSessionOptions options() const {
    ClientSessionOptions o;
    o.target = "127.0.0.1:" + std::to_string(service->client_port());
    o.login_deadline = std::chrono::seconds(10);
    o.call_deadline = std::chrono::seconds(10);
    return o;
  }
  std::unique_ptr<ClientSession> login(const Json& info = Json::object()) {
    make_service();
    EXPECT_TRUE(service->start());
    EXPECT_TRUE(service->wait_until_serving());
    return std::make_unique<ClientSession>(core::ClientLoginInfo(info), options());
  }
  // A task document of the account, written straight into the service's store.
  void store_task(const std::string& id, const std::string& owner) {
    ASSERT_TRUE(service->db_tm()->insert_one(Json{{"id", id}, {"owner", owner}, {"schema_id", "tolvo_demo_steps"},
                                                  {"state", 4}, {"time_created", 1.0}}));
  }
};

}  // namespace tolvo::client::testing
