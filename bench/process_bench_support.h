#pragma once
// Shared pieces of the benchmarks that run our programs as processes: latency figures, and a
// main whose process logger writes to a file of its own (a line on the console would mix with
// the tables).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::bench {

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The value at fraction `p` (0 to 1) of the sorted values, the nearest rank; 0 when none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Runs every registered benchmark, with warnings and errors logged to "<name>.log" in a folder
// that is kept and named at the end.
inline int run_logging_to_file(int argc, char** argv, const std::string& name) {
  const std::string folder = make_bench_folder(name + "_log");
  core::create_logger(name, folder + "/" + name + ".log", false, core::WARNING);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("log: %s/%s.log\n", folder.c_str(), name.c_str());
  return 0;
}

}  // namespace tolvo::bench
