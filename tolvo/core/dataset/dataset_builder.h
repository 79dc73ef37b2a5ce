#pragma once
// The base of the background fillers of datasets. A builder fills one dataset on a worker thread
// of its own: it takes batches of new items from the iterator that the concrete builder supplies,
// appends each batch through the dataset manager and finally writes the dataset's end state.
//
// A builder is made by DatasetBuilder::launch<Concrete>(...): the object is fully constructed
// (the concrete part included) before its worker starts, and whoever drops the last reference
// while the worker still runs aborts and joins it first. The worker itself must hold no
// reference to its own builder (a thread cannot join itself).
//
// End states written into the dataset document:
//   COMPLETE   every batch appended and nothing failed, with the customised fields;
//   CORRUPTED  (cause logged, no customised fields) when the worker raised an error, a non-empty
//              batch could not be appended, the concrete builder marked the build failed, items
//              were expected but none was appended, or the build was aborted (its content is
//              partial, and a task waiting for the dataset must not take it for complete);
//   nothing    when the build was aborted because its dataset is being deleted.
//
// For its whole life a builder holds the build lock of its dataset (a LivenessLock on
// DatasetManager::build_lock_path): a manager constructed in any process sets a BUILDING dataset
// whose lock nobody holds to CORRUPTED, as its builder was killed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/util/json.h"
#include "tolvo/core/util/liveness_lock.h"

namespace tolvo::core {

class DatasetManager;

// An ordered list of new data items, appended with one call. May be empty (a batch whose
// images were all rejected), which is normal.
using DataItemBatch = std::vector<DataItem>;

// A lazy producer of batches; runs on the worker thread only.
class BatchIterator {
 public:
  virtual ~BatchIterator() = default;
  // The next batch, or none when no batch is left.
  virtual std::optional<DataItemBatch> next() = 0;
};

// A batch iterator over a function (a generator written as a state-keeping lambda).
class FunctionBatchIterator : public BatchIterator {
 public:
  explicit FunctionBatchIterator(std::function<std::optional<DataItemBatch>()> fn)
      : _fn(std::move(fn)) {}
  std::optional<DataItemBatch> next() override { return _fn(); }

 private:
  std::function<std::optional<DataItemBatch>()> _fn;
};

// The constructor's state check failed: "dataset is not in complete state".
class DatasetBuilderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DatasetBuilder {
 public:
  // Constructs a concrete builder, then starts its worker. The arguments are those of the
  // concrete builder's constructor; its failure (the state check) propagates and no worker
  // starts.
  template <typename Builder, typename... Args>
  static std::shared_ptr<Builder> launch(Args&&... args) {
    std::shared_ptr<Builder> builder(new Builder(std::forward<Args>(args)...),
                                     [](Builder* b) {
                                       b->_stop_before_destruction();
                                       delete b;
                                     });
    builder->_run_worker();
    return builder;
  }

  DatasetBuilder(const DatasetBuilder&) = delete;
  DatasetBuilder& operator=(const DatasetBuilder&) = delete;
  virtual ~DatasetBuilder();

  // Asks the worker to stop between batches (the concrete iterator looks too); does not wait.
  void abort();
  // As abort; the dataset is being deleted, so the worker writes no end state.
  void abort_for_deletion();
  // Waits, without a time limit, until the worker has ended. Returns at once on the worker's
  // own thread (a thread cannot join itself) and when no worker ran.
  void join();

  int64_t total() const { return _total.load(); }
  int64_t done_cnt() const { return _done_cnt.load(); }
  // The state the worker last wrote: BUILDING while it runs, then its end state.
  DatasetState state() const { return _state.load(); }
  const std::string& ds_id() const { return _ds_id; }
  // True once the worker has ended (joining then returns at once).
  bool finished() const { return _finished.load(); }
  // True on the worker's own thread.
  bool on_worker_thread() const;

  // The builder whose worker runs on the calling thread; null on every other thread.
  static DatasetBuilder* current();
  // True while this builder's worker waits, inside a deletion, for other builders to end.
  bool waiting_in_deletion() const { return _waiting_in_deletion.load() > 0; }
  // Marks the calling thread's builder (if any) as waiting in a deletion for its scope.
  class DeletionWait {
   public:
    DeletionWait() : _builder(current()) {
      if (_builder) _builder->_waiting_in_deletion.fetch_add(1);
    }
    ~DeletionWait() {
      if (_builder) _builder->_waiting_in_deletion.fetch_sub(1);
    }
    DeletionWait(const DeletionWait&) = delete;
    DeletionWait& operator=(const DeletionWait&) = delete;

   private:
    DatasetBuilder* _builder;
  };

 protected:
  // `on_creation` false: the dataset must be stored and COMPLETE, and is written BUILDING before
  // the constructor returns; otherwise DatasetBuilderError("dataset is not in complete state")
  // and nothing is written.
  DatasetBuilder(DatasetManager& dm, std::string ds_id,
                 std::optional<DatasetCreateOptions> options = std::nullopt,
                 bool on_creation = false);

  // Called once on the worker at the start of the build; null means the build has no items.
  virtual std::unique_ptr<BatchIterator> _item_iter() = 0;

  bool aborted() const { return _abort.load(); }
  void set_total(int64_t total) { _total.store(total); }
  // Marks the build failed: it ends CORRUPTED with this cause (the first cause given is kept).
  void fail_build(const std::string& cause);

  DatasetManager& _dm;
  const std::string _ds_id;
  // Set before the worker starts and only read afterwards.
  const std::optional<DatasetCreateOptions> _options;
  // Top-level dataset fields written with the state by a build that completes; filled by the
  // concrete builder's constructor only.
  Json _customized_fields = Json::object();

 private:
  void _run_worker();
  void _start() noexcept;
  // The build itself, up to its end state.
  void _build() noexcept;
  void _stop_before_destruction() noexcept;
  // Writes CORRUPTED after logging `cause`; never throws.
  void _end_corrupted(const std::string& cause) noexcept;

  std::atomic<bool> _abort{false};
  std::atomic<bool> _deleting{false};
  std::atomic<int64_t> _total{0};
  std::atomic<int64_t> _done_cnt{0};
  std::atomic<DatasetState> _state{DatasetState::COMPLETE};
  std::atomic<bool> _finished{false};
  std::atomic<int> _waiting_in_deletion{0};
  // The constructor wrote BUILDING over COMPLETE; a builder whose worker never starts puts
  // COMPLETE back when it is destroyed.
  bool _marked_building = false;
  bool _worker_started = false;
  // The build lock in the dataset folder, held for the whole build; none when it could not be
  // made (logged). Taken by the constructor, released by the worker at its end.
  std::optional<LivenessLock> _build_lock;

  std::mutex _fail_mutex;
  std::string _fail_cause;  // guarded by _fail_mutex

  std::mutex _join_mutex;   // serialises joins from several threads
  std::thread _thread;      // set once by _run_worker
  std::atomic<std::thread::id> _worker_id{};  // written by the starter and by the worker
};

}  // namespace tolvo::core
