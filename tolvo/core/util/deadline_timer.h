#pragma once
// Runs an action once a time has passed, unless the timer is destroyed first: bounds a wait that
// cannot carry a time-out of its own (a synchronous gRPC read ends when its call is cancelled).
// The destructor stops the timer and joins its thread; the action then never runs afterwards.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvo::core {

class DeadlineTimer {
 public:
  // `on_expiry` runs on the timer's thread and must not throw.
  DeadlineTimer(std::chrono::milliseconds timeout, std::function<void()> on_expiry)
      : _thread([this, timeout, action = std::move(on_expiry)] {
          std::unique_lock lock(_mutex);
          if (!_changed.wait_for(lock, timeout, [this] { return _stopped; })) {
            _expired = true;
            action();
          }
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

  // True once the action has run.
  bool expired() const {
    std::lock_guard lock(_mutex);
    return _expired;
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _stopped = false;
  bool _expired = false;
  std::thread _thread;  // last: starts once the members above exist
};

}  // namespace tolvo::core
