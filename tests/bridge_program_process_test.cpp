// The bridge executable as the front end runs it, against the service host on port 20087 (the
// bridge takes no port; these tests hold the port_20087 lock).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tolvo/bridge/frames.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::bridge {
namespace {

using core::ChildExit;
using core::ChildProcess;
using core::ChildStart;
using core::Json;
using namespace std::chrono_literals;

// Both programs are taken from the build tree, so the tests run the executables as built and talk
// to them only through arguments, standard streams, exit status and the files they leave.
const std::string kBridge = std::string(TOLVO_BINARY_DIR) + "/tolvo/bridge/tolvo_client_ipc";
const std::string kHost = std::string(TOLVO_BINARY_DIR) + "/tools/service_host/service_host";

std::string b64(const std::string& s) { return core::base64_encode(s); }

// The result is checked with EXPECT because a function that returns a value cannot use ASSERT. A
// failed start therefore records its error text and hands a null child to the caller.
std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                    core::ChildOptions options = {}) {
  ChildStart started = ChildProcess::start(program, args, options);
  EXPECT_TRUE(started.child) << started.error;
  return std::move(started.child);
}

// Waits for the child to end by itself and gives its exit code, 128 plus the signal number when a
// signal ended it (signal 9 gives 137), or -1 when it still runs after the bound. A test that
// expects 0 thus fails on a hang as well as on a crash.
int wait_exit(ChildProcess& p, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!p.has_exited()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    // The condition never holds, so this is a pause of at most 50 ms that goes on reading both
    // outputs. A plain sleep could leave a child with much to write blocked on a full pipe, and it
    // would never exit.
    p.read_until([](const std::string&, const std::string&) { return false; }, std::chrono::steady_clock::now() + 50ms);
  }
  // The child has already exited here, so the stop needs no grace time and only fetches how it
  // ended.
  const ChildExit exit = p.stop(0ms);
  return exit.exited ? exit.code : 128 + exit.signal;
}

// The first frame on the bridge's standard output, parsed; null when none came in time.
Json read_frame(ChildProcess& p, std::chrono::seconds within = 60s) {
  std::smatch m;
  const std::regex header("&&qx-chunk\\$([0-9]{10})");
  Json result;
  p.read_until(
      [&](const std::string& out, const std::string&) {
        if (!std::regex_search(out, m, header)) return false;
        // The marker "&&qx-chunk$" has 11 characters and the length 10 digits, so the payload
        // starts 21 characters after the match. A header ending in 0000000002 makes the payload
        // the 2 bytes from there.
        const size_t at = size_t(m.position(0)) + 21, length = std::stoul(m[1]);
        // The frame counts as complete only when its payload and the 14 characters of
        // "&&qx-chunk-end" have arrived. Until then the condition is false and the next read tries
        // again from the start of the output.
        if (out.size() < at + length + 14) return false;
        result = Json::parse(out.substr(at, length), nullptr, false);
        return true;
      },
      std::chrono::steady_clock::now() + within);
  if (!result.is_null()) {
    // Removes everything up to and including the end marker, so that read_line afterwards starts
    // at the first byte behind the frame.
    const size_t end = p.out().find("&&qx-chunk-end");
    p.out().erase(0, end + 14);
  }
  return result;
}

// The next reply line on standard output.
Json read_line(ChildProcess& p, std::chrono::seconds within = 30s) {
  // Replies after the login come as plain lines, not as frames. Two replies may arrive in one
  // read: only the first line is taken off the output, and the rest stays for the next call, so
  // calls must follow the order of the requests.
  p.read_until([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
               std::chrono::steady_clock::now() + within);
  const size_t nl = p.out().find('\n');
  if (nl == std::string::npos) return Json();
  Json line = Json::parse(p.out().substr(0, nl), nullptr, false);
  p.out().erase(0, nl + 1);
  return line;
}

class BridgeProcessTest : public ::testing::Test {
 protected:
  // The host ends when its input closes, and status 0 is part of what each test with a host
  // checks. The pointer is null in a test that never called start_host.
  void TearDown() override {
    if (host) {
      host->close_input();
      EXPECT_EQ(wait_exit(*host), 0);
    }
  }
  // The service host on 20087 in a folder of its own.
  void start_host() {
    // A child inherits the working directory, and the host makes its tolvo-work folder there. The
    // test's own directory is put back right after the start, so the bridges do not run inside the
    // temporary folder.
    std::filesystem::current_path(dir.path);
    host = start(kHost, {"--engine-port", "0"});
    std::filesystem::current_path(cwd);
    host->read_until([](const std::string&, const std::string& err) { return err.find("Service ready") != std::string::npos; },
                     std::chrono::steady_clock::now() + 60s);
    ASSERT_NE(host->err().find("Service ready"), std::string::npos) << host->err();
  }
  std::string database() const { return (dir.path / "tolvo-work" / "tolvo_database.db").string(); }

  std::filesystem::path cwd = std::filesystem::current_path();
  core::test_support::TempDir dir;
  // Declared after dir, so it is destroyed first: the host's handle is gone before the temporary
  // folder is.
  std::unique_ptr<ChildProcess> host;
};

// No host is started here: the case "service unreachable" needs port 20087 to be unused. Login
// failures end with status 0 and a framed reply, a bad configuration with 1 and a bad command line
// with 2, both without a checked frame.
TEST_F(BridgeProcessTest, StartUpErrorRepliesAndStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message;  // of the framed error reply; "" for none
  };
  const std::vector<Case> cases = {
      {"no login", {}, 0, "no login info"},
      {"empty login", {"--login", ""}, 0, "no login info"},
      {"login with a character outside ASCII", {"--login", "e30=é"}, 0, "invalid login info, type error"},
      {"login not Base64", {"--login", "abc"}, 0, "invalid login info"},
      {"login not JSON", {"--login", b64("{x")}, 0, "failed to parse login info"},
      {"login an array", {"--login", b64("[]")}, 0, "invalid login info, type error"},
      {"login that does not validate", {"--login", b64(R"({"peer_port": "x"})")}, 0, "invalid login info, type error"},
      {"service unreachable", {"--login", b64("{}")}, 0, "failed to create session"},
      {"help", {"--help"}, 0, ""},
      {"stray argument", {"stray"}, 2, ""},
      {"option without value", {"--login"}, 2, ""},
      {"config not Base64", {"--config", "abc", "--login", b64("{}")}, 1, ""},
      {"verbose not a mapping", {"--config", b64(R"({"verbose": 1})")}, 1, ""},
      {"log folder missing", {"--config", b64(R"({"verbose": {"stream": "file", "log_dir": "/nonexistent/x"}})")}, 1, ""},
  };
  for (const Case& c : cases) {
    auto bridge = start(kBridge, c.args);
    // Cases without a message skip the frame reading, which would otherwise wait its full 60
    // seconds. It also leaves the output whole for the usage check of the help case.
    Json reply = c.message.empty() ? Json() : read_frame(*bridge);
    const int status = wait_exit(*bridge);
    EXPECT_EQ(status, c.status) << c.name << "\n" << bridge->err();
    // rfind with position 0 can match only at the start, so the started line must come first on
    // standard error in every case, even for help and for refused arguments.
    EXPECT_EQ(bridge->err().rfind("tolvo_client_ipc started: ", 0), 0u) << c.name;
    if (!c.message.empty()) {
      ASSERT_TRUE(reply.is_object()) << c.name << ": " << bridge->out();
      EXPECT_EQ(reply["code"], -1) << c.name;
      EXPECT_EQ(reply["message"], c.message) << c.name;
      EXPECT_TRUE(reply["body"]["detail"].is_string()) << c.name;
    }
    if (c.name == "help") {
      EXPECT_NE(bridge->out().find("usage: tolvo_client_ipc"), std::string::npos);
    }
  }
}

TEST_F(BridgeProcessTest, LoginRequestsLogoutAndEndOfInput) {
  start_host();
  const std::string log_dir = dir.path.string();
  auto bridge = start(kBridge, {"--config", b64(Json{{"verbose", {{"stream", "file"}, {"log_dir", log_dir}}}}.dump()),
                                "--login", b64("{}")});
  Json login = read_frame(*bridge);
  ASSERT_EQ(login["code"], 0) << bridge->out() << bridge->err();
  const std::string token = login["body"]["token"];
  EXPECT_EQ(login["body"]["active_tasks"], Json::array());

  auto send = [&](const Json& request) { bridge->write_input(bridge::framed(request.dump()), std::chrono::steady_clock::now() + 10s); };
  // The name holds a letter outside ASCII, so that the notification check below also shows that it
  // reaches standard error as UTF-8 and not as an escape.
  send({{"session_token", token}, {"request", "create_dataset"}, {"args", {{"dataset", {{"name", "Straße"}}}}}});
  Json created = read_line(*bridge);
  ASSERT_EQ(created["code"], 0) << created;
  const std::string id = created["body"]["id"];
  // Its insert reaches standard error as a notification line.
  bridge->read_until([&](const std::string&, const std::string& err) { return err.find(id) != std::string::npos; },
                     std::chrono::steady_clock::now() + 20s);
  EXPECT_NE(bridge->err().find("\"collection\": \"datasets\""), std::string::npos) << bridge->err();
  EXPECT_NE(bridge->err().find("Straße"), std::string::npos);

  // A logout with a wrong token must not end the session: the request after it is still answered.
  send({{"session_token", "wrong"}, {"request", "logout"}});
  EXPECT_EQ(read_line(*bridge)["message"], "invalid session token");
  send({{"session_token", token}, {"request", "logout"}});
  // A logout with the right token gets this same text as its answer, yet it does end the bridge,
  // as the exit status on the next line shows.
  EXPECT_EQ(read_line(*bridge)["message"], "there is no this command");
  EXPECT_EQ(wait_exit(*bridge), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "tolvo_client.log"));

  // End of input counts as a logout; the triggers are gone afterwards.
  auto second = start(kBridge, {"--login", b64("{}")});
  ASSERT_EQ(read_frame(*second)["code"], 0) << second->err();
  second->close_input();
  EXPECT_EQ(wait_exit(*second), 0);
  core::SqliteConnection conn = core::open_connection(database());
  core::SqliteStatement stmt = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), "0");
}

// The bytes of every log file of the bridge in `dir` (the file and its backups).
std::string log_files_text(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The test is on the start of the name, so rotated files with a suffix are counted too. Files
    // are joined in directory order, which is enough for measuring size and searching.
    if (entry.path().filename().string().rfind("tolvo_client.log", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST_F(BridgeProcessTest, AnOversizeFrameIsDroppedAndTheNextRequestIsAnswered) {
  start_host();
  // Output past 16 MiB is dropped, should the bridge ever answer junk line after line.
  core::ChildOptions options;
  options.keep_limit = size_t(16) << 20;
  auto bridge = start(kBridge,
                      {"--config", b64(Json{{"verbose", {{"stream", "file"}, {"log_dir", dir.path.string()}}}}.dump()),
                       "--login", b64("{}")},
                      options);
  Json login = read_frame(*bridge);
  ASSERT_EQ(login["code"], 0) << bridge->err();
  const std::string token = login["body"]["token"];
  const std::string request = Json{{"session_token", token}, {"request", "get_tasks"}, {"args", Json::object()}}.dump();
  auto send = [&](const std::string& bytes) {
    return bridge->write_input(bytes, std::chrono::steady_clock::now() + 60s).ok();
  };
  // Measured after the login, so that the later difference covers just the frames, their refusals
  // and the logout.
  const size_t log_before = log_files_text(dir.path).size();

  // One byte over the cap, made of requests that carry the token.
  std::string big;
  while (big.size() <= (size_t(64) << 20)) big += request + " ";
  // The loop stops at the first length above 67108864, and the cut brings it to 67108865, the
  // number the expected message names.
  big.resize((size_t(64) << 20) + 1);
  ASSERT_TRUE(send(bridge::framed(big)));
  const auto end_of_big = std::chrono::steady_clock::now();
  big = std::string();
  ASSERT_TRUE(send(bridge::framed(request)));
  // The replies come in the order of the frames: one refusal for the whole big frame, then the
  // answer to the good request. Had the junk been searched for requests, which it holds in plenty,
  // other lines would stand between them.
  EXPECT_EQ(read_line(*bridge)["message"],
            "invalid message: unknown error: FrameTooLong: a frame of 67108865 bytes is longer than the limit of "
            "67108864 bytes");
  EXPECT_EQ(read_line(*bridge)["code"], 0) << bridge->out().substr(0, 1000);
  // The clock starts once the big frame is written, so the bound covers its refusal and the
  // following answer, not the sending of 64 MiB.
  EXPECT_LT(std::chrono::steady_clock::now() - end_of_big, 2s);

  // A length that no request can have is refused unread; the frame right after its header is
  // answered.
  ASSERT_TRUE(send(std::string(bridge::HEADER) + "9999999999" + bridge::framed(request)));
  EXPECT_EQ(read_line(*bridge)["message"],
            "invalid message: unknown error: FrameTooLong: a frame of 9999999999 bytes is longer than the limit of "
            "67108864 bytes");
  EXPECT_EQ(read_line(*bridge)["code"], 0);

  send(bridge::framed(Json{{"session_token", token}, {"request", "logout"}}.dump()));
  EXPECT_EQ(read_line(*bridge)["message"], "there is no this command");
  EXPECT_EQ(wait_exit(*bridge), 0);
  const std::string log = log_files_text(dir.path);
  // The log may grow by less than 10240 bytes, so the refused frame's content cannot have been
  // written to it.
  EXPECT_LT(log.size() - log_before, size_t(10) << 10);
  // Looks for every run of 16 characters of the token, so a shortened or cut quote of it is found
  // too. A token of 20 characters gives 5 runs, starting at 0 to 4.
  for (size_t at = 0; at + 16 <= token.size(); ++at)
    EXPECT_EQ(log.find(token.substr(at, 16)), std::string::npos) << core::cap_log_quote(log);
}

TEST_F(BridgeProcessTest, StartedWithStandardStreamsClosed) {
  start_host();
  // Closed before the start, a standard stream is the null device: a library's first descriptor
  // never takes its place. Standard input at its end ends the bridge as a logout would.
  for (const std::string closing : {"<&-", "<&- 2>&-"}) {
    // The shell takes the argument after the script as $0, here the bridge's path, and the rest as
    // $@. With exec the bridge replaces the shell, so the status read below is the bridge's own.
    auto bridge = start("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + closing, kBridge, "--login", b64("{}")});
    Json login = read_frame(*bridge);
    ASSERT_EQ(login["code"], 0) << closing << ": " << bridge->out() << bridge->err();
    EXPECT_EQ(wait_exit(*bridge), 0) << closing;
    // read_frame has removed the login reply, so anything left would be an extra write to standard
    // output.
    EXPECT_EQ(bridge->out(), "") << closing;
    if (closing == "<&-") {
      EXPECT_EQ(bridge->err().find("invalid message"), std::string::npos) << bridge->err();
    }
  }
}

// Updates that would break a dataset's record are refused through the bridge and write nothing;
// documents broken by hand in SQL do not lock the account out: the next login leaves them out.
TEST_F(BridgeProcessTest, BadUpdatesAreRefusedAndBrokenDocumentsDoNotFailTheLogin) {
  start_host();
  auto bridge = start(kBridge, {"--login", b64("{}")});
  Json login = read_frame(*bridge);
  ASSERT_EQ(login["code"], 0) << bridge->out() << bridge->err();
  const std::string token = login["body"]["token"];
  auto send = [&](const std::string& request, const Json& args) {
    bridge->write_input(bridge::framed(Json{{"session_token", token}, {"request", request}, {"args", args}}.dump()),
                        std::chrono::steady_clock::now() + 10s);
    return read_line(*bridge);
  };
  std::vector<std::string> ids;
  // The names tell what is broken later: ids[0] stays good, while ids[1], ids[2] and ids[3] get a
  // bad state, time and type.
  for (const char* name : {"good", "state", "time", "type"}) {
    Json created = send("create_dataset", {{"dataset", {{"name", name}}}});
    ASSERT_EQ(created["code"], 0) << created;
    ids.push_back(created["body"]["id"]);
  }
  // Opens its own connection at each call and so reads what is committed in the file, not what the
  // bridge reports. An id without a row gives an empty text.
  auto stored = [&](const std::string& id) {
    core::SqliteConnection conn = core::open_connection(database());
    core::SqliteStatement stmt = conn.prepare(
        "SELECT datasets_data FROM datasets WHERE json_extract(datasets_data, '$.id') = '" + id + "'");
    return stmt.step() ? stmt.column_text(0) : std::string();
  };
  const std::string before = stored(ids[0]);
  // The last update joins a valid name with a bad progress: it must be refused as a whole, and the
  // comparison with the earlier text shows that the name did not change either.
  for (const Json& update : {Json{{"state", 99}}, Json{{"state", 14}}, Json{{"time_created", "yesterday"}},
                             Json{{"type", "x"}}, Json{{"viewer", "x"}}, Json{{"name", "changed"}, {"progress", "x"}}}) {
    EXPECT_EQ(send("update_dataset", {{"dataset_id", ids[0]}, {"update", update}}),
              (Json{{"code", -1}, {"message", "Fail to update dataset"}}))
        << update.dump();
  }
  EXPECT_EQ(send("update_dataset", {{"dataset_id", ids[0]}, {"update", 5}})["code"], -1);  // no mapping
  EXPECT_EQ(stored(ids[0]), before);
  // State 13 is taken where 14 and 99 were refused, which shows that the refusals came from the
  // values and not from updates failing in general.
  EXPECT_EQ(send("update_dataset", {{"dataset_id", ids[0]}, {"update", {{"state", 13}}}})["code"], 0);
  bridge->close_input();
  EXPECT_EQ(wait_exit(*bridge), 0);

  // Broken by hand, as only SQL can.
  {
    core::SqliteConnection conn = core::open_connection(database());
    // Each text is the path and value put into json_set: for ids[1] the statement sets '$.state'
    // to 99. This goes past the checks that the bridge's requests meet.
    const std::pair<std::string, std::string> broken[] = {
        {ids[1], "'$.state', 99"}, {ids[2], "'$.time_created', 'yesterday'"}, {ids[3], "'$.type', 'x'"}};
    for (const auto& [id, change] : broken) {
      conn.prepare("UPDATE datasets SET datasets_data = json_set(datasets_data, " + change +
                   ") WHERE json_extract(datasets_data, '$.id') = '" + id + "'").step();
    }
  }
  auto next = start(kBridge, {"--login", b64("{}")});
  Json again = read_frame(*next);
  ASSERT_EQ(again["code"], 0) << next->out() << next->err();
  ASSERT_EQ(again["body"]["datasets"].size(), 1u) << again.dump();
  EXPECT_EQ(again["body"]["datasets"][0]["id"], ids[0]);
  // The reply and the log lines come through separate pipes, so the frame may be read before the
  // lines about the broken documents have arrived.
  next->read_until([&](const std::string&, const std::string& err) { return err.find(ids[3]) != std::string::npos; },
                   std::chrono::steady_clock::now() + 10s);
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_NE(next->err().find("stored dataset " + ids[i] + " does not validate"), std::string::npos) << next->err();
  }
  next->close_input();
  EXPECT_EQ(wait_exit(*next), 0);
}

}  // namespace
}  // namespace tolvo::bridge
