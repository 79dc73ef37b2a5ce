#pragma once
// The entry point for datasets and their data items. The manager works over two document stores
// (dataset records; the data items of all datasets) and a dataset work folder in which every
// dataset gets a folder named by its id. Every process that works with datasets builds its own
// manager over the shared database file.
//
// The manager takes no lock for its store work: every store call opens and closes its own
// connection, so several threads (callers and builder workers) may use one manager at once. Only
// the hook table and the builder list are guarded. Operations are split over two sources:
// dataset_manager.cpp (construction, creation, deletion, builders) and dataset_queries.cpp
// (reads, updates, appends, change subscriptions, store names).
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/dataset/dataset_builder.h"
#include "tolvo/core/dataset/dataset_camera.h"
#include "tolvo/core/dataset/dataset_hooks.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/store/database_records.h"
#include "tolvo/core/store/tolvo_database.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

// The store names of a manager, as an engine's access record takes them.
struct DatasetDatabaseNames {
  std::pair<std::string, std::string> datasets;  // (database file, view or collection)
  std::pair<std::string, std::string> items;
  std::string work_dir;
};

// Creates a new dataset folder: its parents when missing, the folder itself by one mkdir, so an
// existing folder is refused. A failure is logged ("failed to create dataset work directory: ")
// and gives false.
bool create_new_dataset_directory(const std::string& folder);

class DatasetManager {
 public:
  using StorePair = std::pair<std::shared_ptr<TolvoDatabase>, std::shared_ptr<TolvoDatabase>>;

  // `database`: the dataset store first, the item store second. `slave` false creates the work
  // folder (with its parents) when it is missing (a failure throws the file-system error), and
  // finishes the deletions that a stopped process left DELETING. Every manager sets the BUILDING
  // datasets whose builder died (a build lock that nobody holds) to CORRUPTED.
  // `exiftool` tells the camera manager where ExifTool is and how long it may take.
  DatasetManager(StorePair database, std::string work_dir, bool slave = true,
                 cameras::ExifToolSettings exiftool = {});
  // Waits for the builders still running (their datasets complete), so that the stores and the
  // camera manager outlive them. Call abort_dataset_builders first to stop them sooner.
  ~DatasetManager();
  DatasetManager(const DatasetManager&) = delete;
  DatasetManager& operator=(const DatasetManager&) = delete;

  // ---- creation and deletion (dataset_manager.cpp)

  // `dataset` is a new-dataset record (fresh id); it may be a per-type record or carry per-type
  // fields as undeclared ones. Returns the stored record, or none when it was not created
  // (logged). An error raised by a hook reaches the caller, after the dataset folder is removed
  // when the record was not stored yet.
  std::optional<Dataset> create_dataset(
      const Dataset& dataset, const std::optional<DatasetCreateOptions>& options = std::nullopt);
  // Asks the type's pre-delete hook, marks the dataset DELETING, stops its builders, runs the
  // type's delete hook (members, ids in other datasets), then removes items, folder and record.
  // A dataset already DELETING is finished without asking its pre-delete hook again; its delete
  // hook runs again and does only what is left.
  // The number of dataset records removed: 1 when the deletion went through, 0 when it did not
  // (no valid record, a refusing pre-delete hook, a mark that could not be written, a delete hook
  // that did not finish, an id already being deleted further up the same call chain, a call
  // nested more than 64 deletions deep on this thread, a failed removal of the record).
  int64_t delete_dataset(const std::string& ds_id);

  DatasetCameraManager& camera_manager() { return _camera_manager; }
  // Declared and without behaviour: none for every id.
  std::optional<Json> get_data_item(const std::string& item_id);

  // ---- hooks and builders (dataset_manager.cpp)

  // Registers (or replaces) the hooks of one dataset type.
  void register_dataset_type(DatasetType type, DatasetTypeHooks hooks);
  const DatasetHookTable& hooks() const { return _hooks; }

  // Keeps a started builder for the manager's life (the post-create hooks call this). Builders
  // whose worker has ended are dropped on the way.
  void add_dataset_builder(std::shared_ptr<DatasetBuilder> builder);
  // A copy of the builder list.
  std::vector<std::shared_ptr<DatasetBuilder>> dataset_builders() const;
  // Aborts every running builder without waiting (a service stop); they end CORRUPTED.
  void abort_dataset_builders();

  // The dataset folder of an id: the work folder joined with the id.
  std::string dataset_folder(const std::string& ds_id) const;
  // The file whose lock a builder holds for its whole build: "build.lock" in the dataset folder.
  std::string build_lock_path(const std::string& ds_id) const;
  const std::string& work_dir() const { return _work_dir; }
  TolvoDatabase& ds_collection() { return *_ds_collection; }
  TolvoDatabase& item_collection() { return *_item_collection; }

  // ---- queries, updates and items (dataset_queries.cpp)

  // The dataset document without `_id` and `items`; none when no document has the id or the
  // store fails.
  std::optional<Json> get_dataset_meta(const std::string& ds_id);
  // The metadata documents of every dataset visible through the dataset store; none when the
  // store fails.
  std::optional<std::vector<Json>> get_dataset_meta_all();
  // A slice of the dataset's item documents: `start` may count from the end, a `count` below 1
  // takes all the rest. Empty when there is nothing to return; none when the store fails while
  // reading the item documents of a slice longer than one.
  std::optional<std::vector<Json>> get_dataset_items(const std::string& ds_id, int64_t start = 0,
                                                     int64_t count = 1, bool keep_order = true);
  // `$set` of the flattened update. The keys `id`, `items` and `count` (and keys below them)
  // and a `group` set to null are dropped, each with a log line: appending is the only writer of
  // items and count. The update is refused (logged, -1, nothing written) when the document it
  // would leave does not validate as a Dataset, or no longer validates as the record of its
  // type, when it sets the state DELETING (only a deletion does), or when the dataset is being
  // deleted. Returns the number of documents changed (0 for an unknown id or one not visible
  // through the store's view), -1 when nothing is left to set, the update is refused or the
  // store fails. Throws std::invalid_argument when `update` is not a mapping or flattens two
  // keys to the same path; nothing is written then.
  int64_t update_dataset(const std::string& ds_id, const Json& update);
  // Stores the items (one insert) and appends their ids to the dataset (one update). True when
  // both went through.
  bool append_dataset_items(const std::string& ds_id, const std::vector<DataItem>& items);
  // Deletes the item documents that the stored dataset lists (one delete_one for one item, one
  // delete_many for more); results are not reported.
  void _delete_dataset_items(const std::string& ds_id);
  // The store's insert result; none for an empty list (no store call).
  std::optional<bool> _create_data_items(const std::vector<DataItem>& items);
  // The store's update result; none for an empty list (no store call).
  std::optional<int64_t> _append_dataset_items_by_id(const std::string& ds_id,
                                                     const std::vector<std::string>& items);
  // Installs / removes the change triggers of the dataset store for the change table named by
  // `tmp_db_config.collection`; failures are logged by the store and not reported.
  void subscribe_change(const DatabaseConfig& tmp_db_config,
                        const std::vector<std::string>& ignore_fields = {});
  void unsubscribe_change(const DatabaseConfig& tmp_db_config);
  DatasetDatabaseNames database_names() const;

  // ---- the operator's console (dataset_console.cpp)

  // Runs one console line ("item", "dump", "list", "create", "delete") and writes its answer
  // lines to `out`. Errors are not caught: a `start` or `count` that is no decimal integer throws
  // std::invalid_argument before anything is written, and errors of the operations it calls and
  // a stored state that is no DatasetState reach the caller.
  void cli(const std::string& cmd, std::ostream& out = std::cout);

 private:
  // Deletes every dataset stored DELETING; failures are logged.
  void _resume_deletions();
  // Sets every BUILDING dataset whose build lock is left with no holder to CORRUPTED ("dataset
  // <id> build was interrupted"). A BUILDING dataset without a lock file is not filled by a
  // builder (an engine task makes tile sets) and is left alone.
  void _close_interrupted_builds();
  // Why the document `after` may not replace `before` in an update; empty when it may.
  std::string _update_refusal(const Json& before, const Json& after) const;
  // True when the dataset store reads through a view and the dataset is not visible in it
  // (updates would otherwise reach the whole collection).
  bool _hidden_by_view(const std::string& ds_id);
  // Removes the dataset's own folder when it passes the checks; logs and keeps it otherwise.
  void _remove_dataset_folder(const std::string& ds_id, const std::string& stored_work_dir);
  // Aborts the builders of a dataset being deleted and joins them (not on their own thread, and
  // not from a builder thread when they wait in a deletion themselves).
  void _stop_dataset_builders(const std::string& ds_id);
  // Takes the finished builders out of the list; the caller joins them outside the lock.
  std::vector<std::shared_ptr<DatasetBuilder>> _take_finished_builders_locked();

  DatasetCameraManager _camera_manager;
  std::shared_ptr<TolvoDatabase> _ds_collection;
  std::shared_ptr<TolvoDatabase> _item_collection;
  std::string _work_dir;
  DatasetHookTable _hooks;

  mutable std::mutex _builders_mutex;
  std::vector<std::shared_ptr<DatasetBuilder>> _dataset_builders;  // guarded by _builders_mutex
};

}  // namespace tolvo::core
