#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/model/logging_test_support.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using log_testing::TempDir;

class CountingHandler : public LogHandler {
 public:
  std::atomic<int> count{0};

 protected:
  void emit(const std::string&) override { ++count; }
};

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 400;

std::string message(int thread, int n) {
  return "t" + std::to_string(thread) + " n" + std::to_string(n) + " " + std::string(size_t(20 + n % 30), 'x');
}

// Reads the log and its backups, oldest first, and checks that every line is whole, that each
// thread's lines all arrived once and in order, and that no file reached the limit.
void check_rotated_log(const std::string& log, int backups, int64_t max_bytes) {
  static const std::regex kLine(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - \S+ - worker - t(\d+) n(\d+) (x+))");
  std::vector<std::string> files;
  for (int i = backups; i >= 1; --i)
    if (fs::exists(log + "." + std::to_string(i))) files.push_back(log + "." + std::to_string(i));
  files.push_back(log);
  EXPECT_GT(files.size(), 5u) << "the test should rotate several times";
  EXPECT_FALSE(fs::exists(log + "." + std::to_string(backups + 1)));

  std::map<int, int> next;  // thread -> next expected line number
  for (const auto& f : files) {
    EXPECT_LT(int64_t(fs::file_size(f)), max_bytes) << f;
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << f << ": " << line;
      const int t = std::stoi(m[1]);
      const int n = std::stoi(m[2]);
      ASSERT_EQ(n, next[t]) << "thread " << t << " in " << f;
      ASSERT_EQ(m[3].length(), size_t(20 + n % 30));
      next[t] = n + 1;
    }
  }
  ASSERT_EQ(next.size(), size_t(kThreads));
  for (const auto& [t, n] : next) EXPECT_EQ(n, kLinesPerThread) << "thread " << t;
}

// Several threads log through one logger while its file rotates; another thread changes the
// handler set and thresholds at the same time.
TEST(LoggerThreads, ConcurrentRecordsWhileTheFileRotates) {
  TempDir dir;
  const std::string log = (dir.path / "tolvo_client.log").string();
  constexpr int64_t kMax = 4096;
  constexpr int kBackups = 200;
  Logger root("root", WARNING, nullptr);
  Logger lg("global_logger", DEBUG, &root);
  auto file = std::make_shared<RotatingFileLogHandler>(log, kMax, kBackups);
  file->set_level(INFO);
  lg.add_handler(file);

  std::atomic<bool> done{false};
  std::thread changer([&] {
    auto extra = std::make_shared<CountingHandler>();
    while (!done.load()) {
      lg.add_handler(extra);
      extra->set_level(extra->level() == DEBUG ? ERROR : DEBUG);
      lg.remove_handler(extra);
      root.add_handler(extra);
      root.remove_all_handlers();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&lg, t] {
      for (int n = 0; n < kLinesPerThread; ++n) lg.info(message(t, n), "worker");
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  changer.join();
  check_rotated_log(log, kBackups, kMax);
}

// The same through the process logger and the macros, as thread bodies use them.
TEST(LoggerThreads, ProcessLoggerFromManyThreads) {
  TempDir dir;
  const std::string log = (dir.path / "tolvo_engine.log").string();
  constexpr int64_t kMax = 8192;
  constexpr int kBackups = 100;
  create_logger("engine", log, false, INFO, kDefaultLogFormat, kMax, kBackups);
  ASSERT_EQ(logger().name(), "engine") << "another test of this binary created the logger";
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int n = 0; n < kLinesPerThread; ++n) {
        TLOG_INFO_AS("worker", message(t, n));
        TLOG_DEBUG_AS("worker", "below the threshold");
      }
    });
  }
  for (auto& w : workers) w.join();
  check_rotated_log(log, kBackups, kMax);
}

}  // namespace
}  // namespace tolvo::core
