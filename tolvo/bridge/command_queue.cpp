/*
 * Guards the deque with one mutex and lets get sleep on a condition variable until put has added
 * an item.
 */
#include "tolvo/bridge/command_queue.h"

namespace tolvo::bridge {

void CommandQueue::put(CommandItem item) {
  {
    std::lock_guard lock(_mutex);
    _items.push_back(std::move(item));
  }
  _ready.notify_one();
}

CommandItem CommandQueue::get() {
  std::unique_lock lock(_mutex);
  // The condition is tested under the lock, so an item queued before the wait is not missed.
  _ready.wait(lock, [this] { return !_items.empty(); });
  CommandItem item = std::move(_items.front());
  _items.pop_front();
  return item;
}

bool CommandQueue::empty() const {
  std::lock_guard lock(_mutex);
  return _items.empty();
}

}  // namespace tolvo::bridge
