#pragma once
// A gate of a fixed number of places, given out in the order callers arrived. A caller waits for
// a place until it gets one or until its call is cancelled: the waiter then leaves without a
// place and the callers behind it move up.
//
// gRPC's synchronous server has no cancellation callback, so cancellation is a predicate that
// the waiter polls (ServerContext::IsCancelled, a stop flag, ...), every `poll_interval` and
// whenever wake() is called. The predicate is called without the gate's lock held and must not
// use the gate.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace tolvo::core {

class FifoGate {
 public:
  using Cancelled = std::function<bool()>;

  // A place held until destruction (or release()); an empty Place holds none.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : _gate(other._gate) { other._gate = nullptr; }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    explicit operator bool() const { return _gate != nullptr; }
    void release();

   private:
    friend class FifoGate;
    explicit Place(FifoGate* gate) : _gate(gate) {}
    FifoGate* _gate = nullptr;
  };

  explicit FifoGate(std::size_t places,
                    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(20));
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Waits in line for a place: true once the caller holds one (it must leave() later); false when
  // `cancelled` answered true first (also before any wait), holding none. An empty predicate
  // never cancels.
  bool enter(const Cancelled& cancelled);
  void leave();

  // enter() as a Place that leaves on destruction; empty when cancelled.
  Place acquire(const Cancelled& cancelled);

  // Makes every waiter check its predicate now (e.g. after setting a stop flag).
  void wake();

  std::size_t places() const { return _places; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  bool can_enter_locked(uint64_t ticket) const;

  const std::size_t _places;
  const std::chrono::milliseconds _poll_interval;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::size_t _in_use = 0;
  uint64_t _next_ticket = 0;
  uint64_t _wake_count = 0;
  std::deque<uint64_t> _line;  // tickets of the waiters, oldest first
};

}  // namespace tolvo::core
