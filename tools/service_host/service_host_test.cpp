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

// Runs the built service host binary as a child process and checks it from outside, through its
// output, its exit status, the files it makes and its client endpoint. The tests first write a
// configuration or choose arguments, then start the host; those that expect it to run wait for the
// ready line, which carries the port that gRPC logins need. After that they drive it by console
// lines or calls and stop it by closing its input or with SIGTERM. The last test instead covers
// starts that must fail with status 1.
const std::string kHost = std::string(TOLVO_BINARY_DIR) + "/tools/service_host/service_host";

// Googletest builds a new fixture for each test, so every test has its own folder and
// configuration file.
class ServiceHostTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return (dir.path / name).string(); }
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // host is started on it.
  void write_config(const Json& config) { std::ofstream(file("config.json")) << config.dump(); }

  // A failed start is recorded with its error and gives a null pointer, since a fatal assertion
  // cannot be used in a function that returns a value. Callers that go on to use the host assert
  // on the pointer first.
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
    // Searched again because the wait also ends without a match, at the deadline or when the host
    // ends.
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
    // The predicate never holds, so each round reads output for up to 50ms and then looks again
    // whether the host has ended.
    while (!host.has_exited()) {
      if (std::chrono::steady_clock::now() > end) return -1;
      host.read_until([](const std::string&, const std::string&) { return false; },
                      std::chrono::steady_clock::now() + 50ms);
    }
    const ChildExit exit = host.stop(0ms);
    // A death by signal is reported the way shells do it: SIGTERM is 15 and gives 143. It
    // therefore can't be mistaken for the statuses 0 and 1 that the tests expect, nor for the -1
    // of a timeout.
    return exit.exited ? exit.code : 128 + exit.signal;
  }
  // Gives the response's own code when the call went through, and -100 when gRPC itself failed.
  // The token is written only if the response carries one.
  int login(int port, std::string* token = nullptr) {
    auto stub = tolvo::client_api::ClientService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    tolvo::client_api::ClientRequest request;
    // Marks the body as present in the message although it has no fields.
    request.mutable_body();
    tolvo::client_api::ServerResponse response;
    const grpc::Status status = stub->login(&context, request, &response);
    if (token && status.ok() && response.body().fields().count("session_token"))
      *token = response.body().fields().at("session_token").string_value();
    return status.ok() ? response.code() : -100;
  }

  test_support::TempDir dir;
};

TEST_F(ServiceHostTest, ServesLoginsAndConsoleLinesAndStopsAtTheEndOfInput) {
  // Neither the work folder nor the logs folder exists yet; the host has to create both.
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
  // A count of 1 after two "em reg" lines shows that the failed one left no engine behind.
  EXPECT_TRUE(read_out(*host, "There are 1 registered engines.\n0. engine_id: "));
  EXPECT_TRUE(std::regex_search(host->out(), std::regex("0\\. engine_id: [0-9a-zA-Z-]+; online: False; free_slots: 0\n")))
      << host->out();
  EXPECT_NE(host->err().find("Console command failed: "), std::string::npos) << host->err();
  EXPECT_NE(host->err().find("load task schema tolvo_demo_steps: Demo steps"), std::string::npos) << host->err();
  ASSERT_TRUE(host->write_input("tm list\n").ok());
  EXPECT_TRUE(read_out(*host, "index\tid\t\t\t\t\tschema_id\tstate\t\t\tprogress\n"));

  // The end of input is the stop request here; no signal is sent.
  host->close_input();
  EXPECT_EQ(wait_exit(*host, 10s), 0) << host->err();
  EXPECT_NE(host->err().find("Session manager stopped."), std::string::npos);
  // The log is read only after the host has ended, and the session it must mention comes from the
  // login above.
  std::ifstream log(file("logs/service.log"));
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("New session created: "), std::string::npos);
}

TEST_F(ServiceHostTest, SigtermStopsItWithStatusZero) {
  // No configuration: the work folder is "tolvo-work" in the starting folder.
  const fs::path cwd = fs::current_path();
  // The child inherits the current folder when it starts. The setting belongs to the whole test
  // process, so it is put back right after the start.
  fs::current_path(dir.path);
  auto host = start({"--client-port", "0", "--engine-port", "0"});
  fs::current_path(cwd);
  ASSERT_TRUE(host);
  ASSERT_GT(wait_ready(*host), 0) << host->err();
  EXPECT_TRUE(fs::exists(file("tolvo-work/tolvo_database.db")));
  for (const char* folder : {"datasets", "engines", "tasks", "projects"})
    EXPECT_TRUE(fs::is_directory(dir.path / "tolvo-work" / folder)) << folder;
  // An unhandled SIGTERM would show up as 143, so status 0 means that the host caught it and ended
  // by itself.
  ASSERT_EQ(kill(host->pid(), SIGTERM), 0);
  EXPECT_EQ(wait_exit(*host, 10s), 0) << host->err();
}

TEST_F(ServiceHostTest, PathsBehindALinkAndDotDotAreTheOnesTheSystemOpens) {
  // "link/.." is the parent of the link's target, not the folder that holds the link.
  fs::create_directories(file("real/sub"));
  // With link pointing to real/sub, "link/../work" is real/work. Shortening the path as text would
  // give "work" beside the link, which the checks below rule out.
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

TEST_F(ServiceHostTest, StopsWithinTwoSecondsWhileASchemaSleeps) {
  // A creation over the client endpoint whose schema sleeps: SIGTERM ends the host at once, and
  // the schema's process with it.
  const std::string started = file("started");
  // The script writes its process id under a temporary name and then renames the file, so
  // "started" never exists with half its content. The JSON dump of a path serves as a quoted
  // Python string. The 60s sleep outlasts the waits below, so the schema can't end by itself in
  // time to pass the test.
  std::ofstream(file("sleepy.py")) << "import os, time\nid = 'sleepy_schema'\nname = 'Sleepy'\ndescription = 'sleeps'\n"
                                      "class TaskSchema:\n    def __init__(self, **kw):\n"
                                      "        open(" << Json(started + ".tmp").dump() << ", 'w').write(str(os.getpid()))\n"
                                      "        os.rename(" << Json(started + ".tmp").dump() << ", " << Json(started).dump() << ")\n"
                                      "        time.sleep(60)\n";
  write_config(Json{{"work_dir", file("work")}});
  auto host = start({"--config", file("config.json"), "--client-port", "0", "--engine-port", "0"});
  ASSERT_TRUE(host);
  const int port = wait_ready(*host);
  ASSERT_GT(port, 0) << host->err();
  ASSERT_TRUE(host->write_input("em reg " + file("sleepy.py") + "\n").ok());
  // Registration goes through the console and the creation through the client endpoint, so the
  // test waits for the first before it sends the second.
  host->read_until([](const std::string&, const std::string& err) { return err.find("is registered.") != std::string::npos; },
                   std::chrono::steady_clock::now() + 30s);
  std::string token;
  ASSERT_EQ(login(port, &token), 0);
  // The call blocks while the schema sleeps, so it needs its own thread. Its result is ignored
  // because the host is stopped in the middle of it.
  std::thread creation([&] {
    auto stub = tolvo::client_api::ClientService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    tolvo::client_api::ClientRequest request;
    request.set_token(token);
    (*request.mutable_body()->mutable_fields())["schema_id"].set_string_value("sleepy_schema");
    (*request.mutable_body()->mutable_fields())["state"].set_number_value(0);
    tolvo::client_api::ServerResponse response;
    stub->create_task(&context, request, &response);
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started)) << host->err();
  pid_t schema = 0;
  std::ifstream(started) >> schema;
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(host->pid(), SIGTERM), 0);
  // The 10s bound is wider than the 2s limit checked next, so a slow stop still shows its exit
  // status.
  EXPECT_EQ(wait_exit(*host, 10s), 0) << host->err();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  creation.join();
  // The schema ran in its own group; nothing of it is left.
  ASSERT_GT(schema, 1);
  // Signal 0 sends nothing and only tests whether the target exists; a negative id names a process
  // group. The id must be above 1 because -1 would address every process the user may signal. The
  // group may take a moment to vanish after the host, hence the polling.
  const auto gone = std::chrono::steady_clock::now() + 3s;
  while (kill(-schema, 0) == 0 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kill(-schema, 0), -1);
}

TEST_F(ServiceHostTest, ATakenPortABadCommandLineAndABadConfigurationExitWithOne) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket stays open until the host has ended, which keeps the port taken.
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
  // This file parses as JSON but has a number where a path belongs, unlike bad.json, which doesn't
  // parse at all.
  write_config(Json{{"work_dir", 5}});
  EXPECT_EQ(wait_exit(*start({"--config", file("config.json"), "--client-port", "0"}), 30s), 1);
}

}  // namespace
}  // namespace tolvo::core
