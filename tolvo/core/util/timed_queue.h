#pragma once
// A small blocking queue with a timed take, for a reader thread that feeds a loop which must also
// act on a clock (heartbeats, time-outs): gRPC's synchronous streams cannot read with a
// time-out, so a reader thread pushes what it reads and the loop takes with one.
//
// Every operation is safe from any thread. Items leave in the order they were pushed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvo::core {

template <typename T>
class TimedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  TimedQueue() = default;
  TimedQueue(const TimedQueue&) = delete;
  TimedQueue& operator=(const TimedQueue&) = delete;

  void push(T value) {
    {
      std::lock_guard lock(_mutex);
      _items.push_back(std::move(value));
    }
    _ready.notify_one();
  }

  // The oldest item, waiting up to `timeout` for one; nullopt when none came in time.
  // Measured on the steady clock, so a wall-clock step neither shortens nor stretches the wait.
  template <typename Rep, typename Period>
  std::optional<T> take(std::chrono::duration<Rep, Period> timeout) {
    return take_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }

  std::optional<T> take_until(Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    if (!_ready.wait_until(lock, deadline, [this] { return !_items.empty(); })) return std::nullopt;
    return pop_front_locked();
  }

  // The oldest item if there is one, without waiting.
  std::optional<T> try_take() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) return std::nullopt;
    return pop_front_locked();
  }

  // Takes every item equal to `value` out of the queue; answers how many.
  std::size_t erase(const T& value) {
    std::lock_guard lock(_mutex);
    const std::size_t before = _items.size();
    std::erase(_items, value);
    return before - _items.size();
  }

  std::size_t size() const {
    std::lock_guard lock(_mutex);
    return _items.size();
  }

  bool empty() const { return size() == 0; }

 private:
  std::optional<T> pop_front_locked() {
    std::optional<T> value(std::move(_items.front()));
    _items.pop_front();
    return value;
  }

  mutable std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<T> _items;
};

}  // namespace tolvo::core
