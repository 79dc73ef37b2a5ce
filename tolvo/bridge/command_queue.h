#pragma once
// The queue between the reader thread (its only producer) and the command loop (its only
// consumer): requests, failure texts of frames that could not be read, and one end marker after
// the last item of the input.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <variant>

#include "tolvo/bridge/bridge_records.h"

namespace tolvo::bridge {

// Queued after everything the reader read: the input has ended (it gets no reply).
struct EndOfInput {};

using CommandItem = std::variant<std::string, RpcRequest, EndOfInput>;

// Thread-safe, first in first out, without a size limit.
class CommandQueue {
 public:
  void put(CommandItem item);
  // Waits, without a time-out, for the next item.
  CommandItem get();
  bool empty() const;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<CommandItem> _items;  // guarded by _mutex
};

}  // namespace tolvo::bridge
