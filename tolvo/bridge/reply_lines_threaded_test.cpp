#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
    _saved = ::dup(STDERR_FILENO);
    ::dup2(_pipe.write_fd, STDERR_FILENO);
    _pipe.close_write();
    _drain = std::thread([this] { _text = _pipe.read_all(); });
  }
  std::string finish() {
    ::dup2(_saved, STDERR_FILENO);  // the last write end goes: the drain sees the end
    ::close(_saved);
    _drain.join();
    return _text;
  }

 private:
  testing::Pipe _pipe;
  int _saved = -1;
  std::thread _drain;
  std::string _text;
};

TEST(NotificationLines, NeverInterleaveWithLogLines) {
  // No handler anywhere: warnings reach standard error through the logger's last resort, as in
  // a bridge without a log file.
  ASSERT_TRUE(core::logger().handlers().empty());
  const Json notification{{"type", "update"},
                          {"body", {{"category", "data_update"}, {"update", Json::array({{{"id", std::string(20000, 'n')}}})}}}};
  const std::string line = json_line_text(notification);
  const std::string warning(15000, 'w');
  constexpr int kEach = 200;
  StderrCapture capture;
  std::thread notifier([&] {
    for (int i = 0; i < kEach; ++i) write_notification_line(notification);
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
