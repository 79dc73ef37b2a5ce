// A scripted front end: starts tolvo_client_ipc with a log file in a given folder and an
// anonymous login, then drives one session through the framed protocol, printing every request,
// reply and notification as it arrives. Exits 0 only when every step passed and the bridge
// ended with status 0.
//
//   frontend --bridge PATH --log-dir DIR [--images FOLDER] [--timeout SECONDS]
//
// With --images it also builds an image set from the folder's images and checks that it ends
// COMPLETE with one item per image.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/standard_streams.h"

extern char** environ;

namespace {

using tolvo::core::Json;
using Clock = std::chrono::steady_clock;

// Held for one whole line, since the main thread and the standard error thread both print.
std::mutex g_print_mutex;

void print(const std::string& line) {
  std::lock_guard lock(g_print_mutex);
  std::cout << line << std::endl;
}

// Thrown when a step does not pass; Frontend::run catches it and prints it with the name of the
// current step.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the bridge wrote, as JSON; a step fails on text that is not.
Json bridge_json(const std::string& text, const char* what) {
  std::string error;
  std::optional<Json> value = tolvo::core::parse_json(text, &error);
  if (!value) throw StepFailed(std::string("the ") + what + " is no JSON: " + error);
  return std::move(*value);
}

// Reads from a descriptor with a deadline on every wait.
class Reader {
 public:
  // The descriptor is borrowed and never closed here. Bytes read beyond what was asked for stay in
  // _buffer, so one stream needs one Reader for its whole life: the bridge's standard output
  // carries first a frame and then lines.
  explicit Reader(int fd) : _fd(fd) {}
  // Exactly n bytes, or throws at the deadline or the end of input.
  std::string bytes(size_t n, Clock::time_point deadline) {
    while (_buffer.size() < n) fill(deadline);
    std::string out = _buffer.substr(0, n);
    _buffer.erase(0, n);
    return out;
  }
  // One line without its "\n" or "\r\n".
  std::string line(Clock::time_point deadline) {
    size_t end;
    while ((end = _buffer.find('\n')) == std::string::npos) fill(deadline);
    std::string out = _buffer.substr(0, end);
    _buffer.erase(0, end + 1);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }

 private:
  // One wait and at most one read. It may return without adding anything, after a quiet second or
  // an interrupted call, so callers loop on their own condition and the deadline is checked again
  // each time. The cap of 1000 ms also keeps the cast to int in range for far deadlines.
  void fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw StepFailed("no answer before the deadline");
    pollfd p{_fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) throw StepFailed(std::string("poll: ") + strerror(errno));
    if (r <= 0) return;
    char chunk[65536];
    ssize_t n = ::read(_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    // A read of 0 bytes is the end of input. For read_stderr this is the normal way to stop.
    if (n <= 0) throw StepFailed("the bridge closed its output");
    _buffer.append(chunk, size_t(n));
  }
  int _fd;
  std::string _buffer;
};

// Drives one session on two threads. The main thread sends a request and reads its reply before
// sending the next; the standard error thread reads notifications and records states in the two
// maps, on which the main thread waits through _state_changed. start_bridge must come first, since
// it sets up the descriptors, _out and the thread.
class Frontend {
 public:
  Frontend(std::string bridge, std::string log_dir, std::string images, int timeout_s)
      : _bridge(std::move(bridge)), _log_dir(std::move(log_dir)), _images(std::move(images)), _timeout(timeout_s) {}

  int run() {
    std::string step = "start the bridge";
    try {
      start_bridge();
      step = "login";
      std::string raw;
      // This frame answers the --login argument, so it is read before any request is sent.
      Json login = read_frame(&raw);
      // The token is stored before the frame is printed, because hide_token can only mask a token
      // it knows. The code is checked after printing, so a refused login is still shown.
      if (login.value("code", -1) == 0 && login["body"].value("token", Json()).is_string()) {
        _token = login["body"]["token"];
      }
      print("login: " + hide_token(raw));
      if (login.value("code", -1) != 0) throw StepFailed("login refused");

      step = "create_dataset";
      Json created = request("create_dataset", {{"dataset", {{"type", 0}, {"name", "demo dataset"}}}});
      const std::string dataset_id = created["body"]["id"];
      step = "update_dataset";
      request("update_dataset", {{"dataset_id", dataset_id}, {"update", {{"name", "demo dataset, renamed"}}}});
      step = "get_all_datasets_meta";
      Json listed = request("get_all_datasets_meta", Json::object());
      bool renamed = false;
      for (const Json& d : listed["body"]) renamed = renamed || (d.value("id", "") == dataset_id && d.value("name", "") == "demo dataset, renamed");
      if (!renamed) throw StepFailed("the renamed dataset is not listed");

      if (!_images.empty()) {
        step = "create image set";
        build_image_set();
      }

      step = "create_task";
      // Three steps of 1.0 s make the task last about 3 s, which --timeout has to leave room for.
      Json task = request("create_task", {{"task", {{"name", "demo task"},
                                                   {"schema_id", "tolvo_demo_steps"},
                                                   {"state", -1},
                                                   {"para", {{"steps", 3}, {"step_seconds", 1.0}}}}}});
      const std::string task_id = task["body"]["id"];
      step = "wait for FINISHED";
      wait_finished(task_id);
      step = "get_tasks";
      Json tasks = request("get_tasks", Json::object());
      bool listed_task = false;
      for (const Json& t : tasks["body"]) listed_task = listed_task || t.value("id", "") == task_id;
      if (!listed_task) throw StepFailed("the task is not listed");
      step = "delete_task";
      request("delete_task", {{"task_id", task_id}});
      step = "delete_dataset";
      request("delete_dataset", {{"dataset_id", dataset_id}});
      step = "logout";
      // The reply's code is not checked, but a line of JSON must still arrive in time.
      request("logout", Json::object(), false);
      step = "bridge exit";
      // The bridge has to end by itself after the logout: its standard input is still open and no
      // signal is sent.
      int status = wait_bridge();
      if (status != 0) throw StepFailed("the bridge ended with status " + std::to_string(status));
    } catch (const std::exception& e) {
      print(std::string("frontend: failed: ") + step + ": " + e.what());
      // Also joins the standard error thread, which must not be joinable when this object is
      // destroyed, or the program terminates.
      stop_bridge();
      return 1;
    }
    // The thread ends when standard error closes. Joining first puts late notifications before the
    // closing line.
    if (_stderr_thread.joinable()) _stderr_thread.join();
    print("frontend: passed");
    return 0;
  }

 private:
  // Counted from the moment of the call, so the timeout bounds each wait separately and not the
  // run as a whole.
  Clock::time_point deadline() const { return Clock::now() + std::chrono::seconds(_timeout); }

  void start_bridge() {
    int in[2], out[2], err[2];
    // With O_CLOEXEC the bridge keeps only the copies that dup2 makes as 0, 1 and 2. Otherwise it
    // would inherit this side's ends too, and hold the write end of its own standard input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw StepFailed("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const Json config{{"verbose", {{"level", "debug"}, {"stream", "file"}, {"log_dir", _log_dir}}}};
    std::vector<std::string> args = {_bridge, "--config", tolvo::core::base64_encode(config.dump()),
                                     "--login", tolvo::core::base64_encode("{}")};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&_pid, _bridge.c_str(), &actions, nullptr, argv.data(), environ);
    // The bridge's ends are closed next on this side, whether or not the spawn worked. A write end
    // left open here would keep the readers from ever seeing the end of input.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    if (rc != 0) throw StepFailed(std::string("spawn: ") + strerror(rc));
    print("started: " + _bridge + " (pid " + std::to_string(_pid) + ")");
    _in = in[1];
    _out.emplace(out[0]);
    _err_fd = err[0];
    // Started last, because read_stderr takes _err_fd as soon as it runs.
    _stderr_thread = std::thread([this] { read_stderr(); });
  }

  // Notification lines (and the start line) as they come; task changes wake the waiter.
  void read_stderr() {
    Reader reader(_err_fd);
    try {
      for (;;) {
        // Silence is normal on this stream, so the deadline is set far away; the loop usually ends
        // with the stream.
        std::string line = reader.line(Clock::now() + std::chrono::hours(24));
        std::optional<Json> parsed = tolvo::core::parse_json(line);
        if (!parsed || !parsed->is_object() || parsed->value("type", "") != "update") {
          print("stderr: " + line);
          continue;
        }
        print("notification: " + line);
        // Held for the whole notification, so a waiter sees all its changes together. print takes
        // g_print_mutex inside this lock; the reverse order appears nowhere and would risk a
        // deadlock.
        std::lock_guard lock(_state_mutex);
        for (const Json& change : (*parsed)["body"]["update"]) {
          if (change.value("collection", "") == "datasets") {
            const Json& value = change["value"];
            if (value.is_object() && value.contains("state") && value["state"].is_number()) {
              _dataset_states[change.value("id", "")] = value["state"].get<double>();
              print("progress: dataset " + change.value("id", "") + " state " + value["state"].dump());
              _state_changed.notify_all();
            }
            continue;
          }
          if (change.value("collection", "") != "tasks") continue;
          const std::string id = change.value("id", "");
          const Json& value = change["value"];
          std::string shown = "progress: task " + id;
          // A change may carry a state, a progress or both. One with progress alone leaves the
          // recorded state as it was.
          if (value.contains("state") && value["state"].is_number()) {
            _task_states[id] = value["state"].get<double>();
            shown += " state " + value["state"].dump();
          }
          if (value.contains("progress") && value["progress"].is_object() && value["progress"].contains("total")) {
            shown += " progress " + value["progress"]["total"].dump();
          }
          print(shown);
          _state_changed.notify_all();
        }
      }
    } catch (const std::exception&) {
      // the bridge closed standard error
    }
  }

  // An image set of the folder's images, built in the bridge's process: it must end COMPLETE
  // with one item per image; then it is deleted.
  void build_image_set() {
    // Counts what the build should find: regular files directly in the folder, with the extensions
    // named in file_format below. "A.JPG" counts, "a.png" and files in subfolders do not. The two
    // lists of extensions must stay alike, or the comparison of counts fails.
    size_t images = 0;
    for (const auto& entry : std::filesystem::directory_iterator(_images)) {
      std::string ext = entry.path().extension().string();
      // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
      // to unsigned char.
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) ++images;
    }
    Json created = request("create_dataset",
                           {{"dataset", {{"type", 10}, {"name", "demo images"}, {"file_format", {".jpg", ".jpeg"}}}},
                            {"options", {{"build_after_creation", true}, {"source", {{"type", 1}, {"uri", _images}}}}}});
    const std::string id = created["body"]["id"];
    {
      std::unique_lock lock(_state_mutex);
      // The predicate is tested before the first sleep, so a state recorded before this wait began
      // is not missed. Any state other than 10 ends the wait, which lets a failed build be
      // reported at once with its state.
      const bool complete = _state_changed.wait_until(lock, deadline(), [&] {
        auto it = _dataset_states.find(id);
        return it != _dataset_states.end() && it->second != 10;  // no longer BUILDING
      });
      if (!complete) throw StepFailed("the image set was not built in time");
      if (_dataset_states[id] != 12) throw StepFailed("the image set ended in state " + std::to_string(_dataset_states[id]));
    }
    Json items = request("get_dataset_items", {{"dataset_id", id}});
    if (!items["body"].is_array() || items["body"].size() != images)
      throw StepFailed("the image set holds " + std::to_string(items["body"].size()) + " items, not " +
                       std::to_string(images));
    print("image set: " + std::to_string(images) + " images, COMPLETE");
    request("delete_dataset", {{"dataset_id", id}});
  }

  void wait_finished(const std::string& task_id) {
    std::unique_lock lock(_state_mutex);
    // Only state 12 ends this wait. A task that ends in another state is reported when the
    // deadline passes.
    const bool finished = _state_changed.wait_until(lock, deadline(), [&] {
      auto it = _task_states.find(task_id);
      return it != _task_states.end() && it->second == 12;  // FINISHED
    });
    if (!finished) throw StepFailed("task " + task_id + " did not finish in time");
  }

  // The session token opens the session to whoever reads it; the printed run shows it masked.
  std::string hide_token(std::string text) const {
    // An empty token would be found at every position, and the loop would insert masks without
    // end.
    if (_token.empty()) return text;
    // Searching goes on 3 characters further, just behind the inserted "***".
    for (size_t at = text.find(_token); at != std::string::npos; at = text.find(_token, at + 3)) {
      text.replace(at, _token.size(), "***");
    }
    return text;
  }

  // A frame is an 11-character marker, 10 decimal digits giving the payload's length in bytes, the
  // payload and a 14-character end mark. The payload "{}" travels as
  // "&&qx-chunk$0000000002{}&&qx-chunk-end".
  Json read_frame(std::string* raw) {
    std::string header = _out->bytes(21, deadline());
    if (header.compare(0, 11, "&&qx-chunk$") != 0) throw StepFailed("bad frame header");
    // The digits are read as decimal in spite of their leading zeros: "0000000120" gives 120.
    size_t length = std::stoul(header.substr(11));
    std::string payload = _out->bytes(length, deadline());
    if (_out->bytes(14, deadline()) != "&&qx-chunk-end") throw StepFailed("bad frame end");
    *raw = payload;
    return bridge_json(payload, "frame");
  }

  // Requests go out framed while replies come back as single lines. Nothing in a reply is compared
  // with its request, so they match by order alone and only one request may be under way.
  Json request(const std::string& name, const Json& args, bool must_succeed = true) {
    Json r{{"session_token", _token}, {"request", name}, {"args", args}};
    std::string payload = r.dump();
    // The length is padded to 10 digits: 120 bytes give "120" and 7 zeros. More than 10 digits
    // would make the unsigned subtraction below wrap.
    std::string digits = std::to_string(payload.size());
    std::string frame = "&&qx-chunk$" + std::string(10 - digits.size(), '0') + digits + payload + "&&qx-chunk-end";
    print("request: " + hide_token(payload));
    // write may accept only part of the frame, so the view moves on by what was taken. Being a
    // view, it needs frame to stay alive and unchanged.
    for (std::string_view rest = frame; !rest.empty();) {
      ssize_t n = ::write(_in, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw StepFailed("cannot write to the bridge");
      rest.remove_prefix(size_t(n));
    }
    std::string line = _out->line(deadline());
    print("reply: " + line);
    Json reply = bridge_json(line, "reply");
    // A reply without a code counts as -1 and so as a failure.
    if (must_succeed && reply.value("code", -1) != 0) throw StepFailed("reply code " + reply["code"].dump());
    return reply;
  }

  int wait_bridge() {
    const auto until = deadline();
    for (;;) {
      int status = 0;
      // WNOHANG keeps the call from blocking, so the deadline can be checked every 50 ms.
      pid_t r = waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        // Marks the child as collected. If run then fails on the status, stop_bridge sends no
        // signal to a process id that may belong to another process by now.
        _pid = -1;
        // A death by signal maps to 128 plus its number, as in a shell: SIGTERM, 15, gives 143,
        // which never passes for success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > until) throw StepFailed("the bridge did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Asks with SIGTERM, waits up to 40 times 50 ms, about 2 s, and then kills.
  void stop_bridge() {
    if (_pid > 0) {
      kill(_pid, SIGTERM);
      for (int i = 0; i < 40 && waitpid(_pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // If the loop already collected the child, waitpid now returns -1 and not 0, so SIGKILL goes
      // only to a child that is still running.
      if (waitpid(_pid, nullptr, WNOHANG) == 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
      }
      _pid = -1;
    }
    // Comes after the bridge's end, because the thread stops only when standard error closes.
    if (_stderr_thread.joinable()) _stderr_thread.join();
  }

  const std::string _bridge, _log_dir, _images;
  const int _timeout;
  // -1 while there is no child to wait for or signal.
  pid_t _pid = -1;
  int _in = -1, _err_fd = -1;
  // Empty until start_bridge has a descriptor to read from.
  std::optional<Reader> _out;
  std::string _token;
  std::thread _stderr_thread;
  std::mutex _state_mutex;
  std::condition_variable _state_changed;
  std::map<std::string, double> _task_states;  // the last state seen per task; guarded by _state_mutex
  std::map<std::string, double> _dataset_states;  // the same per dataset
};

}  // namespace

TOLVO_STANDARD_STREAMS_BEFORE_LIBRARIES();

int main(int argc, char** argv) {
  // A write to a bridge that has gone then fails with EPIPE and becomes a failed step, where the
  // signal would end this program without a message.
  signal(SIGPIPE, SIG_IGN);
  std::string bridge, log_dir, images;
  int timeout = 60;
  // Arguments are taken in pairs of name and value. A last name without a value is left out, and
  // an unknown name is skipped with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bridge") bridge = argv[i + 1];
    else if (a == "--log-dir") log_dir = argv[i + 1];
    else if (a == "--images") images = argv[i + 1];
    else if (a == "--timeout") timeout = std::atoi(argv[i + 1]);
  }
  if (bridge.empty() || log_dir.empty()) {
    std::cerr << "usage: frontend --bridge PATH --log-dir DIR [--images FOLDER] [--timeout SECONDS]\n";
    return 2;
  }
  try {
    return Frontend(bridge, log_dir, images, timeout).run();
  } catch (const std::exception& e) {
    std::cerr << "frontend: failed: " << e.what() << "\n";
    return 1;
  }
}
