/*
 * Redirects standard error into a pipe and compares what on_data_change writes there. The first
 * test fixes the exact text of the lines; the second runs notifications and warnings in two
 * threads and counts the whole lines of each. The captured text is complete only once finish()
 * returns, so the writing has to be over before it is called.
 */
#include "tolvo/bridge/notifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/bridge/bridge_test_support.h"
#include "tolvo/bridge/reply_lines.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::bridge {
namespace {

// Standard error goes to a pipe, drained by a thread, for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    // Saved first, because dup2 closes the old standard error.
    _saved = ::dup(STDERR_FILENO);
    ::dup2(_pipe.write_fd, STDERR_FILENO);
    // Descriptor 2 now holds the write end; another open copy would keep the drain waiting after
    // finish() has restored standard error.
    _pipe.close_write();
    _drain = std::thread([this] { _text = _pipe.read_all(); });
  }
  // Call it exactly once: the drain thread must be joined before the object goes, since destroying
  // a joinable std::thread ends the process.
  std::string finish() {
    ::dup2(_saved, STDERR_FILENO);  // the last write end goes: the drain sees the end
    ::close(_saved);
    // The drain thread writes _text, so it may be read only after the join.
    _drain.join();
    return _text;
  }

 private:
  testing::Pipe _pipe;
  int _saved = -1;
  std::thread _drain;
  std::string _text;
};

core::ServerDataUpdate data_update(const Json& changes) {
  return core::ServerDataUpdate(Json{{"category", "data_update"}, {"update", changes}});
}

TEST(Notifications, OneLinePerBatchNullsKeptTextUnescaped) {
  StderrCapture capture;
  on_data_change(data_update(Json::array({{{"id", "t1"}, {"action", "update"}, {"collection", "tasks"},
                                           {"value", {{"name", "Grün"}, {"progress", {{"total", -1.0}}}, {"engine_id", nullptr}}}},
                                          {{"id", "d1"}, {"action", "insert"}, {"collection", "datasets"}, {"value", {{"id", "d1"}}}}})));
  // A batch without changes still gives a line.
  on_data_change(data_update(Json::array()));
  EXPECT_EQ(capture.finish(),
            "{\"type\": \"update\", \"body\": {\"category\": \"data_update\", \"update\": ["
            "{\"id\": \"t1\", \"action\": \"update\", \"collection\": \"tasks\", \"value\": {\"name\": \"Grün\", "
            "\"progress\": {\"total\": -1.0}, \"engine_id\": null}}, "
            "{\"id\": \"d1\", \"action\": \"insert\", \"collection\": \"datasets\", \"value\": {\"id\": \"d1\"}}]}}\n"
            "{\"type\": \"update\", \"body\": {\"category\": \"data_update\", \"update\": []}}\n");
}

TEST(Notifications, NeverInterleaveWithLogLines) {
  // No handler anywhere: warnings reach standard error through the logger's last resort, as in
  // a bridge without a log file.
  ASSERT_TRUE(core::logger().handlers().empty());
  // Both texts are longer than Linux's PIPE_BUF of 4096 bytes, up to which a pipe write is atomic,
  // so it takes the lock to keep the lines whole.
  const core::ServerDataUpdate update =
      data_update(Json::array({{{"id", std::string(20000, 'n')}, {"action", "insert"}, {"collection", "tasks"}, {"value", Json::object()}}}));
  const std::string line =
      json_line_text(Json{{"type", "update"}, {"body", update.to_json(true)}});
  const std::string warning(15000, 'w');
  // 200 rounds of 20000 and 15000 characters make over 7 MB, far more than a pipe holds by
  // default, so the drain has to read while the writers run.
  constexpr int kEach = 200;
  StderrCapture capture;
  std::thread notifier([&] {
    for (int i = 0; i < kEach; ++i) on_data_change(update);
  });
  std::thread logging([&] {
    for (int i = 0; i < kEach; ++i) TLOG_WARNING(warning);
  });
  notifier.join();
  logging.join();
  std::istringstream lines(capture.finish());
  int notifications = 0, warnings = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l == line) {
      ++notifications;
    } else if (l == warning) {
      ++warnings;
    } else {
      ADD_FAILURE() << "torn line of " << l.size() << " bytes";
    }
  }
  EXPECT_EQ(notifications, kEach);
  EXPECT_EQ(warnings, kEach);
}

}  // namespace
}  // namespace tolvo::bridge
