#pragma once
// Actions run at their deadlines, all on one thread: bounds many waits that cannot carry a
// time-out of their own (synchronous gRPC reads end when their call is cancelled) without a
// thread for each, as DeadlineTimer would take.
//
// An action runs at most once, on the queue's thread, and must not throw nor use the queue. An
// Entry cancels its action when it is destroyed: once cancel() returns the action is not running
// and never runs afterwards.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvo::core {

class DeadlineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept : _queue(std::exchange(other._queue, nullptr)), _key(other._key) {}
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { cancel(); }

    // Takes the action off the queue, or waits until it has run when it is running.
    void cancel();

   private:
    friend class DeadlineQueue;
    using Key = std::pair<Clock::time_point, uint64_t>;
    Entry(DeadlineQueue* queue, Key key) : _queue(queue), _key(key) {}
    DeadlineQueue* _queue = nullptr;
    Key _key{};
  };

  // Starts the queue's thread.
  DeadlineQueue();
  // Stops and joins the thread; actions still waiting never run. Every Entry must have gone.
  ~DeadlineQueue();
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // Runs `action` once `timeout` has passed, unless the returned Entry is cancelled first.
  [[nodiscard]] Entry schedule(std::chrono::milliseconds timeout, std::function<void()> action);

  // Actions waiting for their deadline.
  std::size_t pending() const;

 private:
  void run();
  void cancel(const Entry::Key& key);

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::map<Entry::Key, std::function<void()>> _pending;  // by deadline, then by arrival
  uint64_t _next_id = 1;
  uint64_t _running = 0;  // the id of the action running now, 0 for none
  bool _stopping = false;
  std::thread _thread;  // last: starts once the members above exist
};

}  // namespace tolvo::core
