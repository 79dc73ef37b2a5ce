#pragma once
// The change monitor: a worker thread that polls a change table (filled by the change triggers
// of a store), empties it, reduces each change to what a receiver needs, folds the changes of
// one document within a cycle into one record, and hands each cycle's records to a callback.
//
//   TolvoDatabaseChangeMonitor monitor(DatabaseConfig(Json{{"name", db}, {"collection", table}}),
//                                      [](std::vector<DatabaseRowUpdate> updates) { ... }, 1.0);
//
// Reduction: an insert carries the whole document, a delete only {"id"}, an update the id and
// the new or changed members (a flattened difference of the old and new documents, unflattened).
// Folding: an insert always adds a record; an update or delete folds into the latest record of
// the same id (the collection is not compared): an update merges into its value member by member
// (nested mappings merged, lists and leaves replaced) and keeps its action; a delete turns it
// into a delete of {"id"}.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/store/database_records.h"

namespace tolvo::core {

class TolvoDatabaseChangeMonitor {
 public:
  using Callback = std::function<void(std::vector<DatabaseRowUpdate>)>;

  // Starts the worker thread, which opens its one connection to temp_db.name() (through the
  // store's connection opener) and polls the change table temp_db.collection() every `interval`
  // seconds. The callback runs on the worker thread, once per cycle that read at least one row
  // (also with an empty list); a callback that throws is logged and called again with the same
  // records, and more, at the next cycle that reads rows; after the third failed delivery in a
  // row those records are dropped, with an error line giving their count and ids. A change
  // table name that is no plain
  // SQL identifier is logged and the worker ends before it opens a connection.
  TolvoDatabaseChangeMonitor(const DatabaseConfig& temp_db, Callback callback,
                             double interval = 0.2);

  // Stops the worker and joins it: waits for the cycle under way (its busy waits included) and
  // its callback, never for the pause, which the stop cuts short. Records still pending are
  // dropped.
  //
  // Must not run on the worker thread, that is, from inside the callback: it would wait for
  // itself. Doing so aborts the process with a message instead of hanging.
  ~TolvoDatabaseChangeMonitor();

  TolvoDatabaseChangeMonitor(const TolvoDatabaseChangeMonitor&) = delete;
  TolvoDatabaseChangeMonitor& operator=(const TolvoDatabaseChangeMonitor&) = delete;

 private:
  void _monitor() noexcept;

  const std::string _tmp_db;
  const std::string _tmp_collection;
  std::atomic<bool> _quit{false};
  const Callback _callback;
  const double _interval;
  std::mutex _pause_mutex;  // with _pause: the stop wakes the worker's pause at once
  std::condition_variable _pause;
  std::thread _thread;  // last: started once every other member is set
};

}  // namespace tolvo::core
