// Task creations through the warm schema worker (one interpreter, a fork per request) against
// the way beneath it: a fresh `/usr/bin/python3 -I` running the same driver for each creation
// (start, ready line, one request, its answer, stop). Both sides check the demo engine's pydantic
// schema with the same parameters and alternate within the run; the counters give creations per
// second of each side and the ratio warm/fresh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvo/core/manager/schema_runner.h"
#include "tolvo/core/util/child_process.h"
#include "tolvo/core/util/json_text.h"

namespace {

using tolvo::core::ChildProcess;
using tolvo::core::Json;
using tolvo::core::SchemaOutcome;
using tolvo::core::SchemaRunner;
using Clock = std::chrono::steady_clock;

const std::string& schema_text() {
  static const std::string text = [] {
    std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py");
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str().empty()) throw std::runtime_error("demo schema not found");
    return s.str();
  }();
  return text;
}

const Json& para() {
  static const Json p = {{"steps", 3.0}, {"step_seconds", 0.5}};
  return p;
}

bool has_line(const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; }

// One creation in a fresh interpreter.
void fresh_creation() {
  const auto& python = tolvo::core::SchemaRunnerSettings{}.python;
  auto start = ChildProcess::start(python, {"-I", "-c", SchemaRunner::driver()});
  if (!start.child) throw std::runtime_error(start.error);
  ChildProcess& child = *start.child;
  if (!child.read_until(has_line).ok()) throw std::runtime_error("fresh worker not ready");
  child.out().clear();
  Json request = {{"op", "create"}, {"text", schema_text()}, {"datasets", Json::array()}, {"para", para()}};
  std::string line = tolvo::core::write_json(request, tolvo::core::JsonTextOptions::compact()) + "\n";
  if (!child.write_input(line).ok() || !child.read_until(has_line).ok()) {
    throw std::runtime_error("fresh worker gave no answer");
  }
  if (child.out().rfind(R"({"result": "ok"})", 0) != 0) throw std::runtime_error("fresh: " + child.out());
  child.stop(std::chrono::seconds(5));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_WarmWorkerVsFreshInterpreter(benchmark::State& state) {
  SchemaRunner runner;
  if (auto error = runner.warm_up()) {
    state.SkipWithError(error->c_str());
    return;
  }
  std::vector<double> warm, fresh;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto check = runner.check_task(schema_text(), {}, para());
    warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (check.outcome != SchemaOutcome::OK) {
      state.SkipWithError(check.error.c_str());
      return;
    }
    t0 = Clock::now();
    fresh_creation();
    fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double w = median(warm), f = median(fresh);
  state.counters["warm_ms_median"] = w;
  state.counters["fresh_ms_median"] = f;
  state.counters["warm_per_second"] = 1000.0 / w;
  state.counters["fresh_per_second"] = 1000.0 / f;
  state.counters["warm_over_fresh"] = f / w;
}
BENCHMARK(BM_WarmWorkerVsFreshInterpreter)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
