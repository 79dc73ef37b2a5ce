// The service stopped and started again on the same port, ten times, with the real programs:
// each time the demo engine logs in again within about one retry pause of the service's
// "Service ready" line, whatever state its gRPC channel was left in by the refused attempts.
#include <algorithm>
#include <cstdio>

#include "tests/recovery_test_support.h"

namespace tolvo::recovery_test {
namespace {

using RecoveryRelogin = RecoveryRun;

// Milliseconds since midnight of a log line that begins "2024-01-30 10:43:34,123 - ...", or -1.
int64_t line_time_ms(const std::string& log, size_t line_start) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (line_start + 23 > log.size() ||
      std::sscanf(log.c_str() + line_start + 11, "%2d:%2d:%2d,%3d", &h, &m, &s, &ms) != 4)
    return -1;
  return ((int64_t(h) * 60 + m) * 60 + s) * 1000 + ms;
}

size_t line_start_of(const std::string& log, size_t at) {
  const size_t nl = log.rfind('\n', at);
  return nl == std::string::npos ? 0 : nl + 1;
}

TEST_F(RecoveryRelogin, EngineLogsInAgainSoonAfterEveryServiceRestart) {
  Program* host = &start_host();
  const std::string config = register_engine(*host);
  start_engine(config);
  ASSERT_TRUE(eventually([&] { return engine_logged_in(); })) << read_file(dir.path / "service.log");
  const std::string login_line = "engine (" + engine_id + ") is log in with full state";

  std::vector<int64_t> delays;
  for (int restart = 0; restart < 10; ++restart) {
    ASSERT_EQ(host->stop(10s), 0) << read_file(dir.path / "service.log");
    // Down for different parts of the engine's retry cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 370 * restart));
    const size_t run_start = read_file(dir.path / "service.log").size();
    host = &start_host();
    ASSERT_TRUE(eventually([&] { return engine_logged_in(size_t(restart) + 2); }, 30s))
        << read_file(dir.path / "service.log");
    // The engine endpoint starts first, so the login may come before the ready line: 0 then.
    const std::string log = read_file(dir.path / "service.log");
    const size_t ready = log.find("Service ready", run_start);
    const size_t login = log.find(login_line, run_start);
    ASSERT_NE(ready, std::string::npos) << log;
    ASSERT_NE(login, std::string::npos) << log;
    const int64_t from = line_time_ms(log, line_start_of(log, ready));
    const int64_t to = line_time_ms(log, line_start_of(log, login));
    ASSERT_GE(from, 0) << log;
    ASSERT_GE(to, 0) << log;
    int64_t delay = to - from;
    if (delay < -43200000) delay += 86400000;  // across midnight
    delays.push_back(std::max<int64_t>(delay, 0));
  }
  std::string shown;
  for (int64_t d : delays) shown += std::to_string(d) + " ms, ";
  std::vector<int64_t> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  const int64_t median = (sorted[4] + sorted[5]) / 2;
  std::printf("log-in again after a restart: %s median %lld ms, max %lld ms\n", shown.c_str(), (long long)median,
              (long long)sorted.back());
  EXPECT_LE(median, 2500) << shown;
  EXPECT_LE(sorted.back(), 4000) << shown;
}

}  // namespace
}  // namespace tolvo::recovery_test
