// The demo engine: an engine program offering the one schema "tolvo_demo_steps". It runs until
// SIGINT or SIGTERM, which quit the engine and end the program with 0.
//
//   demo_engine --config PATH [--max-tasks N]
//
// Bad arguments print a usage line and end with 2; an engine that cannot start prints why and
// ends with 1.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/demo_engine/demo_task.h"
#include "tolvo/core/util/standard_streams.h"

namespace {

constexpr const char* kUsage = "usage: demo_engine --config PATH [--max-tasks N]";

}  // namespace

TOLVO_STANDARD_STREAMS_BEFORE_LIBRARIES();

int main(int argc, char** argv) {
  std::string config;
  int64_t max_tasks = 1;
  CLI::App app("The demo engine", "demo_engine");
  app.add_option("--config", config, "the engine's config.json")->required();
  app.add_option("--max-tasks", max_tasks, "tasks run at once")->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s\n", kUsage);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s\n%s\n", e.what(), kUsage);
    return 2;
  }

  // Blocked before the engine's threads exist, so that they inherit the mask and only sigwait
  // below takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tolvo::engine::Engine engine(config, max_tasks, "", tolvo::demo::demo_schemas());
    if (!engine.started()) {
      std::fprintf(stderr, "the engine did not start: its work folder is unusable (see the log)\n");
      return 1;
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    engine.quit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
