#include "tolvo/core/util/deadline_queue.h"

namespace tolvo::core {

DeadlineQueue::Entry& DeadlineQueue::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    cancel();
    _queue = std::exchange(other._queue, nullptr);
    _key = other._key;
  }
  return *this;
}

void DeadlineQueue::Entry::cancel() {
  if (DeadlineQueue* queue = std::exchange(_queue, nullptr)) queue->cancel(_key);
}

DeadlineQueue::DeadlineQueue() : _thread([this] { run(); }) {}

DeadlineQueue::~DeadlineQueue() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _changed.notify_all();
  _thread.join();
}

DeadlineQueue::Entry DeadlineQueue::schedule(std::chrono::milliseconds timeout, std::function<void()> action) {
  Entry::Key key;
  {
    std::lock_guard lock(_mutex);
    key = {Clock::now() + timeout, _next_id++};
    _pending.emplace(key, std::move(action));
  }
  _changed.notify_all();
  return Entry(this, key);
}

std::size_t DeadlineQueue::pending() const {
  std::lock_guard lock(_mutex);
  return _pending.size();
}

void DeadlineQueue::cancel(const Entry::Key& key) {
  std::unique_lock lock(_mutex);
  if (_pending.erase(key) > 0) return;
  // From inside the action itself there is nothing to wait for.
  if (std::this_thread::get_id() == _thread.get_id()) return;
  _changed.wait(lock, [&] { return _running != key.second; });
}

void DeadlineQueue::run() {
  std::unique_lock lock(_mutex);
  while (!_stopping) {
    if (_pending.empty()) {
      _changed.wait(lock);
      continue;
    }
    const auto first = _pending.begin();
    // A copy: the entry may be cancelled, and its node freed, while the wait runs.
    const Clock::time_point deadline = first->first.first;
    if (Clock::now() < deadline) {
      _changed.wait_until(lock, deadline);
      continue;
    }
    std::function<void()> action = std::move(first->second);
    _running = first->first.second;
    _pending.erase(first);
    lock.unlock();
    try {
      action();
    } catch (...) {
      // Actions must not throw; one that does is dropped so the others still run.
    }
    lock.lock();
    _running = 0;
    _changed.notify_all();
  }
}

}  // namespace tolvo::core
