#pragma once
// Shared pieces of the camera tests: temporary folders, the fixture images, the scripted
// ExifTool stand-ins, and the check that no child or grandchild outlives a run.
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace tolvo::cameras::testing
