#pragma once
// Shared pieces of the camera tests: temporary folders, the fixture images, the scripted
// ExifTool stand-ins, and the check that no child or grandchild outlives a run.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/child_test_support.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::cameras::testing {

namespace fs = std::filesystem;

using core::test_support::TempDir;

inline fs::path fixture_images() { return fs::path(TOLVO_FIXTURES_DIR) / "images"; }

inline std::string standin(const std::string& mode) {
  return (fs::path(TOLVO_SOURCE_DIR) / "tools" / "fake_exiftool" / mode).string();
}

using core::testing::become_subreaper;
using core::testing::no_children_left;

// Pins the local time zone for one test and restores the process's own afterwards.
class PinnedTimeZone {
 public:
  explicit PinnedTimeZone(const char* tz = "CET-1CEST,M3.5.0,M10.5.0/3") {
    const char* old = getenv("TZ");
    if (old) _saved = old;
    _had = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~PinnedTimeZone() {
    if (_had) {
      setenv("TZ", _saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  PinnedTimeZone(const PinnedTimeZone&) = delete;
  PinnedTimeZone& operator=(const PinnedTimeZone&) = delete;

 private:
  std::string _saved;
  bool _had = false;
};

// Collects the process logger's lines ("LEVEL function - message") while it lives.
class LogCapture {
 public:
  LogCapture() : _handler(std::make_shared<Handler>()) {
    _handler->set_level(core::DEBUG);
    _handler->set_format("%(levelname)s %(funcName)s - %(message)s");
    _old_level = core::logger().level();
    core::logger().set_level(core::DEBUG);
    core::logger().add_handler(_handler);
  }
  ~LogCapture() {
    core::logger().remove_handler(_handler);
    core::logger().set_level(_old_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(_handler->lines_mutex);
    return _handler->lines;
  }
  // The lines that hold `text`.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_handler->lines_mutex);
    _handler->lines.clear();
  }

 private:
  struct Handler : core::LogHandler {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void emit(const std::string& line) override {
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.push_back(line.substr(0, line.size() - 1));
    }
  };
  std::shared_ptr<Handler> _handler;
  int _old_level;
};

}  // namespace tolvo::cameras::testing
