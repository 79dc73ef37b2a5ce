#pragma once
// Test helpers for child processes: the test process reaps its orphans itself, so that "no
// child or grandchild left" can be checked at once (PID 1 here reaps orphans seconds late).
#include <errno.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace tolvo::core::testing {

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

}  // namespace tolvo::core::testing
