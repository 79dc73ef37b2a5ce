/*
 * Hands out a fixed number of places by ticket: a caller joins the end of `_line`, and only the
 * ticket at its front may enter, while `_in_use` is below `_places`. The line and the counters
 * change under `_mutex`, and `_changed` tells waiters to look again. A successful enter() must be
 * paired with one leave(), which a Place does when released or destroyed.
 */
#include "tolvo/core/util/fifo_gate.h"

#include <algorithm>

namespace tolvo::core {

FifoGate::Place& FifoGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    _gate = other._gate;
    other._gate = nullptr;
  }
  return *this;
}

void FifoGate::Place::release() {
  if (_gate) {
    _gate->leave();
    _gate = nullptr;
  }
}

FifoGate::FifoGate(std::size_t places, std::chrono::milliseconds poll_interval)
    : _places(places), _poll_interval(poll_interval) {}

bool FifoGate::can_enter_locked(uint64_t ticket) const {
  return _in_use < _places && !_line.empty() && _line.front() == ticket;
}

bool FifoGate::enter(const Cancelled& cancelled) {
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  if (is_cancelled()) return false;

  std::unique_lock lock(_mutex);
  const uint64_t ticket = _next_ticket++;
  _line.push_back(ticket);
  while (!can_enter_locked(ticket)) {
    const uint64_t wakes = _wake_count;
    _changed.wait_for(lock, _poll_interval, [&] { return can_enter_locked(ticket) || _wake_count != wakes; });
    if (can_enter_locked(ticket)) break;
    // The predicate may take locks of its own (gRPC's): it runs without ours.
    lock.unlock();
    const bool gone = is_cancelled();
    lock.lock();
    if (gone) {
      // The line may have moved while the lock was free, so the ticket is searched for; it is
      // still there, as only its own caller removes it. A cancelled caller leaves even if its turn
      // has just come.
      _line.erase(std::find(_line.begin(), _line.end(), ticket));
      lock.unlock();
      // The one behind may now be first in line.
      _changed.notify_all();
      return false;
    }
  }
  _line.pop_front();
  ++_in_use;
  // With two places free and tickets 5 and 6 in line, 6 may wake first, see 5 in front and sleep
  // again; 5 must notify once it is in.
  const bool more = !_line.empty() && _in_use < _places;
  lock.unlock();
  if (more) _changed.notify_all();
  return true;
}

void FifoGate::leave() {
  {
    std::lock_guard lock(_mutex);
    if (_in_use > 0) --_in_use;
  }
  _changed.notify_all();
}

FifoGate::Place FifoGate::acquire(const Cancelled& cancelled) {
  return enter(cancelled) ? Place(this) : Place();
}

void FifoGate::wake() {
  {
    std::lock_guard lock(_mutex);
    ++_wake_count;
  }
  _changed.notify_all();
}

std::size_t FifoGate::in_use() const {
  std::lock_guard lock(_mutex);
  return _in_use;
}

std::size_t FifoGate::waiting() const {
  std::lock_guard lock(_mutex);
  return _line.size();
}

}  // namespace tolvo::core
