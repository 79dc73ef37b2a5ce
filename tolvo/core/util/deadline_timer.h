#pragma once
// A bound on a wait that cannot be given one itself (a blocking read, a stop): runs an action on a
// thread of its own once the bound has passed, unless the timer is destroyed first. The
// destructor stops and joins, so the action never runs after it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvo::core {

class DeadlineTimer {
 public:
  template <typename Rep, typename Period>
  DeadlineTimer(std::chrono::duration<Rep, Period> bound, std::function<void()> on_expiry)
      : _thread([this, bound, action = std::move(on_expiry)] {
          {
            std::unique_lock lock(_mutex);
            if (_changed.wait_for(lock, bound, [this] { return _stopped; })) return;
          }
          action();
        }) {}
  ~DeadlineTimer() {
    {
      std::lock_guard lock(_mutex);
      _stopped = true;
    }
    _changed.notify_all();
    _thread.join();
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _stopped = false;  // guarded by _mutex
  std::thread _thread;    // last: starts once the members above exist
};

}  // namespace tolvo::core
