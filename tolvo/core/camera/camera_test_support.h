#pragma once
// Shared pieces of the camera tests: temporary folders, the fixture images, the scripted
// ExifTool stand-ins, and the check that no child or grandchild outlives a run.
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/model/logging_config.h"

namespace tolvo::cameras::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvo_camera_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

inline fs::path fixture_images() { return fs::path(TOLVO_FIXTURES_DIR) / "images"; }

inline std::string standin(const std::string& mode) {
  return (fs::path(TOLVO_SOURCE_DIR) / "tools" / "fake_exiftool" / mode).string();
}

// Makes this process the reaper of its orphans, so that grandchildren come back to it.
inline void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Reaps zombies until no child is left, for up to two seconds; false when one stays alive.
inline bool no_children_left() {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    pid_t rc = waitpid(-1, nullptr, WNOHANG);
    if (rc < 0 && errno == ECHILD) return true;
    if (rc == 0) std::this_thread::sleep_for(5ms);
  }
  return false;
}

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
