// The service host: builds one ServiceManager from a configuration file, starts it, passes the
// lines of standard input to its console and stops it at the end of input, on SIGINT or on
// SIGTERM. Callers keep standard input open for as long as the service should run.
//
//   service_host [--config FILE] [--bind ADDRESS] [--client-port N] [--engine-port N]
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/service/service_manager.h"
#include "tolvo/core/util/deadline_timer.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/parse_error_text.h"
#include "tolvo/core/util/resolved_path.h"
#include "tolvo/core/util/standard_streams.h"

namespace fs = std::filesystem;
using namespace tolvo::core;

namespace {

constexpr auto kStopBound = std::chrono::seconds(10);

// What the command line gave. An empty optional leaves the default in ServiceSettings as it is.
struct HostOptions {
  std::string config_file;
  std::optional<std::string> bind;
  std::optional<int> client_port;
  std::optional<int> engine_port;
};

// Resolved through the file system: lexically, "link/.." would name the folder holding the link.
std::string absolute_path(const std::string& path) {
  std::error_code error;
  std::string resolved = resolved_path(path, error);
  if (error) throw std::runtime_error("Cannot resolve the path " + path + ": " + error.message());
  return resolved;
}

// The configuration with every path made absolute against the starting folder, before the
// service makes its work folder the current one.
ServiceConfig load_config(const std::string& file) {
  // Without a file the configuration is built from an empty object.
  Json input = Json::object();
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the configuration file " + file);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    std::optional<Json> parsed = parse_json(text.str(), &error);
    if (!parsed) throw std::runtime_error("The configuration file " + file + " is no JSON: " + error);
    input = std::move(*parsed);
  }
  ServiceConfig config(input);
  const std::optional<std::string> work_dir = config.work_dir();
  // A missing or empty work_dir becomes "tolvo-work" in the starting folder.
  config.set("work_dir", absolute_path(work_dir && !work_dir->empty() ? *work_dir : "tolvo-work"));
  Json dirs = Json::array();
  for (const std::string& d : config.runtime_dirs()) dirs.push_back(absolute_path(d));
  config.set("runtime_dirs", dirs);
  Json verbose = Json::array();
  for (const VerboseConfig& v : config.verbose()) {
    Json entry = v.to_json();
    // An empty target stays empty; resolving it would turn "no file" into a path.
    if (!v.target().empty()) entry["target"] = absolute_path(v.target());
    verbose.push_back(entry);
  }
  config.set("verbose", verbose);
  return config;
}

// Merges all verbose entries into one logger: the first target that is not empty names the file,
// and the lowest level of all entries applies. It expects the absolute targets from load_config.
// Without entries there is no file and the level is INFO.
void set_up_logger(const ServiceConfig& config) {
  std::string file;
  int level = INFO;
  bool first = true;
  for (const VerboseConfig& v : config.verbose()) {
    if (file.empty() && !v.target().empty()) file = v.target();
    // The first entry replaces the INFO set above. Taking the minimum there too would pull a
    // single entry with a higher level down to INFO.
    level = first ? v.level() : std::min(level, v.level());
    first = false;
  }
  if (!file.empty()) fs::create_directories(fs::path(file).parent_path());
  create_logger("tolvo_service", file, true, level);
}

// Ends the process with status 1 when the stop overruns its bound.
class StopWatch {
 public:
  StopWatch()
      : _timer(kStopBound, [] {
          TLOG_ERROR_AS("stop", "The service did not stop within 10 s");
          // _Exit runs no destructors or exit handlers, which could block on the very stop that is
          // hanging.
          std::_Exit(1);
        }) {}

 private:
  DeadlineTimer _timer;
};

// A command that throws is logged and the console goes on, so a mistyped line does not end the
// service.
void run_console_line(ServiceManager& sm, const std::string& line) {
  try {
    sm.cli(line);
  } catch (const std::exception& e) {
    TLOG_ERROR("Console command failed: " + std::string(e.what()));
  }
}

// Reads standard input line by line into the console until its end or a stop signal.
void serve_console(ServiceManager& sm, int signal_fd) {
  // Holds the start of a line whose end has not arrived yet: "em r" followed by "eg\n" runs as the
  // one line "em reg".
  std::string pending;
  char buffer[4096];
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  bool input_open = true;
  while (true) {
    const int n = poll(fds, input_open ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      TLOG_ERROR(std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    // Checked before the input, so a stop signal wins when both are ready and unread commands are
    // dropped.
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) == sizeof info)
        TLOG_INFO("Signal " + std::to_string(info.ssi_signo) + " received, stopping");
      return;
    }
    // A closed pipe can report POLLHUP without POLLIN. Reading in that case too yields the 0 bytes
    // that end the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Text after the last newline still runs as a command.
        if (!pending.empty()) run_console_line(sm, pending);
        TLOG_INFO("End of input, stopping");
        return;
      }
      pending.append(buffer, static_cast<size_t>(got));
      size_t end;
      // One read can bring several lines, which run in order on this thread; a signal is noticed
      // only after the last of them.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        run_console_line(sm, line);
      }
    }
  }
}

int run(const HostOptions& options, int signal_fd) {
  std::optional<ServiceConfig> config;
  try {
    // The order matters: load_config makes the paths absolute, then the logger opens its file, and
    // the runtime folders exist before the ServiceManager is built.
    config = load_config(options.config_file);
    set_up_logger(*config);
    for (const std::string& d : config->runtime_dirs()) fs::create_directories(d);
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("Invalid configuration: ") + e.what());
    return 1;
  }
  if (config->engines().is_array() && !config->engines().empty())
    TLOG_WARNING("The configuration's engines are not used: engines register through \"em reg\"");

  ServiceSettings settings;
  // One address serves both endpoints, while their ports are set separately.
  if (options.bind) settings.address = settings.engine.address = *options.bind;
  if (options.client_port) settings.port = *options.client_port;
  if (options.engine_port) settings.engine.port = *options.engine_port;

  std::unique_ptr<ServiceManager> sm;
  try {
    sm = std::make_unique<ServiceManager>(*config, settings);
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("Cannot build the service: ") + e.what());
    return 1;
  }
  const bool started = sm->start();
  if (!started || !sm->wait_until_serving()) {
    TLOG_ERROR("The service could not start its endpoints");
    // A start that failed partway may leave parts running, so this quit is bounded as well.
    StopWatch watch;
    sm->quit();
    return 1;
  }
  // The ports come from the manager and not from settings, where a port of 0 only asks for a free
  // one.
  TLOG_INFO("Service ready: client endpoint " + settings.address + ":" + std::to_string(sm->client_port()) +
            ", engine endpoint " + settings.engine.address + ":" + std::to_string(sm->engine_port()));

  serve_console(*sm, signal_fd);

  // Bounds all three steps below together. The explicit reset is needed for that: locals are
  // destroyed in reverse order, so without it the manager would be destroyed only after the watch
  // was gone.
  StopWatch watch;
  sm->quit();
  sm->dataset_manager().abort_dataset_builders();
  sm.reset();
  return 0;
}

}  // namespace

TOLVO_STANDARD_STREAMS_BEFORE_LIBRARIES();

int main(int argc, char** argv) {
  // Before any thread: the signals are taken on the main thread only, through the signalfd.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a closed connection then returns an error to the caller and does not end the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // signalfd delivers only signals that are blocked, so it relies on the mask set above.
  // SFD_CLOEXEC keeps the descriptor out of programs started from here.
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    TLOG_ERROR(std::string("signalfd failed: ") + std::strerror(errno));
    return 1;
  }

  CLI::App app("Runs the Tolvo service: the engine endpoint, the task scheduler and the client endpoint.");
  HostOptions options;
  app.add_option("--config", options.config_file, "JSON service configuration file");
  app.add_option("--bind", options.bind, "address both endpoints bind to (default 127.0.0.1)");
  app.add_option("--client-port", options.client_port, "client endpoint port (0: a free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--engine-port", options.engine_port, "engine endpoint port (0: a free port)")
      ->check(CLI::Range(0, 65535));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 prints the help here and returns 0 as the exit status.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    TLOG_ERROR(std::string("Invalid command line: ") + e.what());
    return 1;
  }
  try {
    return run(options, signal_fd);
  } catch (const std::exception& e) {
    TLOG_ERROR(std::string("The service host failed: ") + e.what());
    return 1;
  }
}
