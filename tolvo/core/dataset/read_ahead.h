#pragma once
// Reads ahead of a consumer that takes numbered units strictly in order. Up to `readers` reads
// run at once, each on a thread of its own; unit k + readers starts only once unit k has been
// taken, so at most `readers` results are ever held. With one reader nothing runs ahead: each
// unit is read on the consumer's thread when it is taken.
//
// A read that throws has its exception raised by take() at that unit's turn. A stop predicate
// is asked before every read starts; once it holds, no read starts. The destructor waits for
// every read that was started and drops the results nobody took, so no read and no thread
// outlives the object.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

namespace tolvo::core {

template <typename T>
class ReadAhead {
 public:
  using Read = std::function<T(size_t unit)>;
  using Stop = std::function<bool()>;

  // `count` units numbered from 0. `readers` 0 counts as 1. `read` may run on several threads at
  // once; `stop` is called on the consumer's thread only.
  ReadAhead(size_t count, size_t readers, Read read, Stop stop)
      : _count(count), _readers(std::max<size_t>(1, readers)), _read(std::move(read)), _stop(std::move(stop)) {}

  ~ReadAhead() {
    // A read cannot be cut short; its result is dropped once it is in.
    for (std::future<T>& f : _in_flight) {
      if (f.valid()) f.wait();
    }
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the reads that the window allows: units up to taken + readers - 1. Does nothing with
  // one reader, or once `stop` holds.
  void fill() {
    if (_readers == 1 || _inline) return;
    while (_started < _count && _started < _taken + _readers) {
      if (_stop()) return;
      try {
        _in_flight.push_back(std::async(std::launch::async, _read, _started));
      } catch (const std::system_error&) {
        // No thread to be had: the units not started yet are read on the consumer's thread.
        _inline = true;
        return;
      }
      ++_started;
    }
  }

  // The next unit's result, in unit order; waits for its read. None when every unit has been
  // taken, or when the next unit was never started because `stop` held. Raises the read's
  // exception.
  std::optional<T> take() {
    if (_taken >= _count) return std::nullopt;
    fill();
    if (_taken < _started) {
      std::future<T> f = std::move(_in_flight.front());
      _in_flight.pop_front();
      ++_taken;
      return f.get();
    }
    if ((_readers > 1 && !_inline) || _stop()) return std::nullopt;
    // Read on this thread, when asked.
    ++_started;
    return _read(_taken++);
  }

  // Reads started so far (those taken included).
  size_t started() const { return _started; }

 private:
  const size_t _count;
  const size_t _readers;
  const Read _read;
  const Stop _stop;
  size_t _started = 0;
  size_t _taken = 0;
  bool _inline = false;
  std::deque<std::future<T>> _in_flight;  // units _taken .. _started - 1 while not inline
};

}  // namespace tolvo::core
