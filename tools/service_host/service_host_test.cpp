// The service host as a process: its ready line, console, a login, and how it stops.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tolvo/clientapi/client_service_servicer.h"
#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = std::string(TOLVO_BINARY_DIR) + "/tools/service_host/service_host";

class ServiceHostTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return (dir.path / name).string(); }
  void write_config(const Json& config) { std::ofstream(file("config.json")) << config.dump(); }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    ChildStart started = ChildProcess::start(kHost, args);
    EXPECT_TRUE(started.child) << started.error;
    return std::move(started.child);
  }
  // Waits for the ready line; the client endpoint's port, or 0 when the host ended first.
  int wait_ready(ChildProcess& host) {
    const std::regex ready("Service ready: client endpoint 127\\.0\\.0\\.1:([0-9]+), engine endpoint 127\\.0\\.0\\.1:[1-9][0-9]*");
    std::smatch m;
    host.read_until([&](const std::string&, const std::string& err) { return std::regex_search(err, m, ready); },
                    std::chrono::steady_clock::now() + 60s);
    const std::string& err = host.err();
    return std::regex_search(err, m, ready) ? std::stoi(m[1]) : 0;
  }
  bool read_out(ChildProcess& host, const std::string& text) {
    host.read_until([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                    std::chrono::steady_clock::now() + 30s);
    return host.out().find(text) != std::string::npos;
  }
  // Waits (bounded) for the end and gives the exit status; -1 when it did not end in time.
  int wait_exit(ChildProcess& host, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!host.has_exited()) {
      if (std::chrono::steady_clock::now() > end) return -1;
      host.read_until([](const std::string&, const std::string&) { return false; },
                      std::chrono::steady_clock::now() + 50ms);
    }
    const ChildExit exit = host.stop(0ms);
    return exit.exited ? exit.code : 128 + exit.signal;
  }
  int login(int port) {
    auto stub = tolvo::client_api::ClientService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    tolvo::client_api::ClientRequest request;
    request.mutable_body();
    tolvo::client_api::ServerResponse response;
    const grpc::Status status = stub->login(&context, request, &response);
    return status.ok() ? response.code() : -100;
  }

  test_support::TempDir dir;
};

TEST_F(ServiceHostTest, ServesLoginsAndConsoleLinesAndStopsAtTheEndOfInput) {
  write_config(Json{{"work_dir", file("work")}, {"product", "drone"}, {"engines", Json::array({1})},
                    {"verbose", Json::array({Json{{"target", file("logs/service.log")}, {"level", 20}}})}});
  auto host = start({"--config", file("config.json"), "--client-port", "0", "--engine-port", "0"});
  ASSERT_TRUE(host);
  const int port = wait_ready(*host);
  ASSERT_GT(port, 0) << host->err();
  EXPECT_NE(host->err().find("engines are not used"), std::string::npos);
  EXPECT_TRUE(fs::exists(file("work/tolvo_database.db")));
  EXPECT_EQ(login(port), 0);

  ASSERT_TRUE(host->write_input("no such command\ndm list\n").ok());
  EXPECT_TRUE(read_out(*host, "Invalid command:  no such command\n"));
  EXPECT_TRUE(read_out(*host, "index\t\tid\t\t\t\tstate\t\t\ttype\t\t\tcount\n"));

  // An engine registered from the console by its schema file, then listed. A line whose console
  // fails (a folder given as a schema file) is logged and the console reads on.
  const std::string schema = fs::absolute(fs::path(TOLVO_SOURCE_DIR) / "tools/demo_engine/tolvo_demo_steps.py").string();
  ASSERT_TRUE(host->write_input("em reg " + dir.path.string() + "\nem reg " + schema + "\nem list\n").ok());
  EXPECT_TRUE(read_out(*host, "There are 1 registered engines.\n0. engine_id: "));
  EXPECT_TRUE(std::regex_search(host->out(), std::regex("0\\. engine_id: [0-9a-zA-Z-]+; online: False; free_slots: 0\n")))
      << host->out();
  EXPECT_NE(host->err().find("Console command failed: "), std::string::npos) << host->err();
  EXPECT_NE(host->err().find("load task schema tolvo_demo_steps: Demo steps"), std::string::npos) << host->err();
  ASSERT_TRUE(host->write_input("tm list\n").ok());
  EXPECT_TRUE(read_out(*host, "index\tid\t\t\t\t\tschema_id\tstate\t\t\tprogress\n"));

  host->close_input();
  EXPECT_EQ(wait_exit(*host, 10s), 0) << host->err();
  EXPECT_NE(host->err().find("Session manager stopped."), std::string::npos);
  std::ifstream log(file("logs/service.log"));
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("New session created: "), std::string::npos);
}

TEST_F(ServiceHostTest, SigtermStopsItWithStatusZero) {
  // No configuration: the work folder is "tolvo-work" in the starting folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  auto host = start({"--client-port", "0", "--engine-port", "0"});
  fs::current_path(cwd);
  ASSERT_TRUE(host);
  ASSERT_GT(wait_ready(*host), 0) << host->err();
  EXPECT_TRUE(fs::exists(file("tolvo-work/tolvo_database.db")));
  for (const char* folder : {"datasets", "engines", "tasks", "projects"})
    EXPECT_TRUE(fs::is_directory(dir.path / "tolvo-work" / folder)) << folder;
  ASSERT_EQ(kill(host->pid(), SIGTERM), 0);
  EXPECT_EQ(wait_exit(*host, 10s), 0) << host->err();
}

TEST_F(ServiceHostTest, PathsBehindALinkAndDotDotAreTheOnesTheSystemOpens) {
  // "link/.." is the parent of the link's target, not the folder that holds the link.
  fs::create_directories(file("real/sub"));
  fs::create_directory_symlink(file("real/sub"), file("link"));
  write_config(Json{{"work_dir", file("link/../work")},
                    {"verbose", Json::array({Json{{"target", file("link/../logs/service.log")}, {"level", 20}}})}});
  auto host = start({"--config", file("config.json"), "--client-port", "0", "--engine-port", "0"});
  ASSERT_TRUE(host);
  ASSERT_GT(wait_ready(*host), 0) << host->err();
  EXPECT_TRUE(fs::exists(file("real/work/tolvo_database.db")));
  EXPECT_TRUE(fs::exists(file("real/logs/service.log")));
  EXPECT_FALSE(fs::exists(file("work")));
  EXPECT_FALSE(fs::exists(file("logs")));
  host->close_input();
  EXPECT_EQ(wait_exit(*host, 10s), 0) << host->err();
}

TEST_F(ServiceHostTest, ATakenPortABadCommandLineAndABadConfigurationExitWithOne) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  write_config(Json{{"work_dir", file("work")}});
  auto on_taken = start({"--config", file("config.json"), "--client-port", std::to_string(ntohs(addr.sin_port)),
                         "--engine-port", "0"});
  EXPECT_EQ(wait_exit(*on_taken, 30s), 1) << on_taken->err();
  close(taken);

  EXPECT_EQ(wait_exit(*start({"--no-such-option"}), 30s), 1);
  EXPECT_EQ(wait_exit(*start({"--client-port", "x"}), 30s), 1);
  std::ofstream(file("bad.json")) << "{not json";
  EXPECT_EQ(wait_exit(*start({"--config", file("bad.json"), "--client-port", "0"}), 30s), 1);
  write_config(Json{{"work_dir", 5}});
  EXPECT_EQ(wait_exit(*start({"--config", file("config.json"), "--client-port", "0"}), 30s), 1);
}

}  // namespace
}  // namespace tolvo::core
