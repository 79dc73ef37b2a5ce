#include "tolvo/core/dataset/dataset_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/liveness_lock.h"
#include "tolvo/core/util/owned_folder.h"

namespace tolvo::core {

namespace fs = std::filesystem;

namespace {

// The camera manager is built with this text; it keeps nothing of it.
constexpr const char* kCameraDatabaseFile = "a";

// Dataset ids are fresh UUIDs written as 32 hexadecimal digits; only such an id names a folder
// the manager may create or remove.
bool is_dataset_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The ids being deleted on this thread's current call chain, per manager: a pre-delete hook
// that reaches an id again (a cycle of dependents, a self reference) must not recurse.
struct DeletionChainEntry {
  const DatasetManager* manager;
  std::string id;
};
thread_local std::vector<DeletionChainEntry> deletion_chain;
// Dependents deleted by hooks nest on the stack; a chain that a client built (projects naming
// projects) must not exhaust it.
constexpr size_t kMaxDeletionDepth = 64;

class DeletionChainGuard {
 public:
  DeletionChainGuard(const DatasetManager* manager, const std::string& id) {
    if (deletion_chain.size() >= kMaxDeletionDepth) {
      _too_deep = true;
      return;
    }
    for (const DeletionChainEntry& e : deletion_chain) {
      if (e.manager == manager && e.id == id) return;
    }
    deletion_chain.push_back({manager, id});
    _entered = true;
  }
  ~DeletionChainGuard() {
    if (_entered) deletion_chain.pop_back();
  }
  DeletionChainGuard(const DeletionChainGuard&) = delete;
  DeletionChainGuard& operator=(const DeletionChainGuard&) = delete;
  bool entered() const { return _entered; }
  bool too_deep() const { return _too_deep; }

 private:
  bool _entered = false;
  bool _too_deep = false;
};

// Removes a folder that this manager made for a creation that did not go through.
void remove_created_folder(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) TLOG_ERROR("failed to remove dataset work directory " + folder + ": " + ec.message());
}

}  // namespace

bool create_new_dataset_directory(const std::string& folder) {
  // The parents may exist; the folder itself must be new (create_directory is one mkdir, so
  // two creations cannot both take one folder).
  std::error_code ec;
  const fs::path parent = fs::path(folder).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  bool made = false;
  if (!ec) made = fs::create_directory(folder, ec);
  if (ec || !made) {
    const std::string text = ec ? ec.message() : std::make_error_code(std::errc::file_exists).message();
    TLOG_ERROR("failed to create dataset work directory: " + text + ": '" + folder + "'");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Construction

DatasetManager::DatasetManager(StorePair database, std::string work_dir, bool slave,
                               cameras::ExifToolSettings exiftool)
    : _camera_manager(kCameraDatabaseFile, std::move(exiftool)),
      _ds_collection(std::move(database.first)),
      _item_collection(std::move(database.second)),
      _work_dir(std::move(work_dir)) {
  if (!slave && !fs::is_directory(_work_dir)) fs::create_directories(_work_dir);
  register_dataset_types(*this);
  _close_interrupted_builds();
  if (!slave) _resume_deletions();
}

void DatasetManager::_close_interrupted_builds() {
  const auto building = static_cast<int64_t>(DatasetState::BUILDING);
  const std::optional<std::vector<Json>> docs =
      _ds_collection->find_many(Json{{"state", building}}, Json{{"_id", 0}, {"items", 0}}, false);
  if (!docs) return;
  for (const Json& doc : *docs) {
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) continue;
    const std::string id = doc["id"].get<std::string>();
    if (!is_dataset_id(id)) continue;
    std::optional<LivenessLock> taken;
    std::string error;
    const LivenessLock::Probe probe = LivenessLock::probe(build_lock_path(id), &taken, &error);
    if (probe == LivenessLock::Probe::FAILED) TLOG_WARNING("dataset " + id + ": " + error);
    if (probe != LivenessLock::Probe::FREE) continue;
    // A builder that ended wrote its end state before it let go, and the state filter leaves
    // that alone (a new builder starts only on a COMPLETE dataset).
    const int64_t changed = _ds_collection->update_one(
        Json{{"id", id}, {"state", building}},
        Json{{"$set", {{"state", static_cast<int64_t>(DatasetState::CORRUPTED)}}}});
    if (changed != 1) continue;  // the file stays for the next try when the write failed
    TLOG_WARNING("dataset " + id + " build was interrupted");
    taken->release_and_remove();
  }
}

void DatasetManager::_resume_deletions() {
  const std::optional<std::vector<Json>> docs = _ds_collection->find_many(
      Json{{"state", static_cast<int>(DatasetState::DELETING)}}, Json{{"_id", 0}, {"items", 0}}, false);
  if (!docs) return;
  for (const Json& doc : *docs) {
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) continue;
    const std::string id = doc["id"].get<std::string>();
    // A member of a dataset deleted before it in this loop is gone already.
    const std::optional<Json> now = _ds_collection->find_one(Json{{"id", id}}, Json{{"_id", 0}, {"state", 1}});
    if (!now || integer_value(*now) != static_cast<int64_t>(DatasetState::DELETING)) continue;
    TLOG_WARNING("dataset " + id + " was being deleted when the last run stopped, deleting it now");
    try {
      if (delete_dataset(id) != 1) TLOG_ERROR("dataset " + id + " is still not deleted");
    } catch (const std::exception& e) {
      // The dataset stays DELETING; the next start or a deletion asked again tries once more.
      TLOG_ERROR("dataset " + id + " is still not deleted: " + e.what());
    }
  }
}

DatasetManager::~DatasetManager() {
  // A build still running calls back into this manager; wait for each. The builders stay listed
  // while they are waited for, so that a deletion one of them makes meanwhile still finds the
  // builders of the dataset it deletes. A worker may create a dataset whose post-create hook
  // adds a builder meanwhile, hence the loop.
  for (;;) {
    const std::vector<std::shared_ptr<DatasetBuilder>> builders = dataset_builders();
    if (builders.empty()) break;
    for (const auto& b : builders) b->join();
    std::lock_guard<std::mutex> lock(_builders_mutex);
    for (const auto& b : builders) {
      auto it = std::find(_dataset_builders.begin(), _dataset_builders.end(), b);
      if (it != _dataset_builders.end()) _dataset_builders.erase(it);
    }
  }
}

std::optional<Json> DatasetManager::get_data_item(const std::string& /*item_id*/) {
  return std::nullopt;
}

std::string DatasetManager::dataset_folder(const std::string& ds_id) const {
  return (fs::path(_work_dir) / ds_id).string();
}

std::string DatasetManager::build_lock_path(const std::string& ds_id) const {
  return (fs::path(dataset_folder(ds_id)) / "build.lock").string();
}

// ---------------------------------------------------------------------------------------------
// Hooks and builders

void DatasetManager::register_dataset_type(DatasetType type, DatasetTypeHooks hooks) {
  _hooks.register_type(type, std::move(hooks));
}

std::vector<std::shared_ptr<DatasetBuilder>> DatasetManager::_take_finished_builders_locked() {
  std::vector<std::shared_ptr<DatasetBuilder>> finished;
  auto keep = std::stable_partition(_dataset_builders.begin(), _dataset_builders.end(),
                                    [](const auto& b) { return !b->finished(); });
  std::move(keep, _dataset_builders.end(), std::back_inserter(finished));
  _dataset_builders.erase(keep, _dataset_builders.end());
  return finished;
}

void DatasetManager::add_dataset_builder(std::shared_ptr<DatasetBuilder> builder) {
  std::vector<std::shared_ptr<DatasetBuilder>> finished;
  {
    std::lock_guard<std::mutex> lock(_builders_mutex);
    finished = _take_finished_builders_locked();
    if (builder) _dataset_builders.push_back(std::move(builder));
  }
  for (const auto& b : finished) b->join();
}

std::vector<std::shared_ptr<DatasetBuilder>> DatasetManager::dataset_builders() const {
  std::lock_guard<std::mutex> lock(_builders_mutex);
  return _dataset_builders;
}

void DatasetManager::abort_dataset_builders() {
  std::lock_guard<std::mutex> lock(_builders_mutex);
  for (const auto& b : _dataset_builders) b->abort();
}

void DatasetManager::_stop_dataset_builders(const std::string& ds_id) {
  // Only builders of this manager are within reach: a builder running in another process over
  // the same stores goes on and may append items to a dataset that no longer exists.
  std::vector<std::shared_ptr<DatasetBuilder>> stopping;
  std::vector<std::shared_ptr<DatasetBuilder>> finished;
  // Marked before the list is read: of two builders that delete each other's datasets, the one
  // that reads the list second sees the other waiting (the list's lock orders them).
  const DatasetBuilder::DeletionWait waiting;
  const bool on_builder_thread = DatasetBuilder::current() != nullptr;
  {
    std::lock_guard<std::mutex> lock(_builders_mutex);
    finished = _take_finished_builders_locked();
    auto it = _dataset_builders.begin();
    while (it != _dataset_builders.end()) {
      if ((*it)->ds_id() != ds_id) {
        ++it;
        continue;
      }
      (*it)->abort_for_deletion();
      // A builder deleting its own dataset stays listed: it cannot be joined from its thread,
      // and dropping it here would destroy it under its running worker.
      if ((*it)->on_worker_thread()) {
        ++it;
        continue;
      }
      // A builder whose worker is itself waiting in a deletion may be waiting for this thread's
      // builder: joining it could close a circle of joins. It stays listed, aborted, and is not
      // waited for; it appends nothing more, as its worker looks at the abort before each
      // append. Threads that are no builder's worker are waited for by nobody and always join.
      if (on_builder_thread && (*it)->waiting_in_deletion()) {
        TLOG_WARNING("builder of dataset " + ds_id +
                     " is waiting in a deletion itself; it is aborted and not waited for");
        ++it;
        continue;
      }
      stopping.push_back(std::move(*it));
      it = _dataset_builders.erase(it);
    }
  }
  for (const auto& b : stopping) b->join();
  for (const auto& b : finished) b->join();
}

// ---------------------------------------------------------------------------------------------
// Creation

std::optional<Dataset> DatasetManager::create_dataset(
    const Dataset& dataset_in, const std::optional<DatasetCreateOptions>& options) {
  Dataset dataset = dataset_in;
  const std::string id = dataset.id();
  if (!is_dataset_id(id)) {
    TLOG_ERROR("failed to create dataset work directory: dataset id is not 32 hexadecimal digits");
    return std::nullopt;
  }
  const std::string folder = dataset_folder(id);
  dataset.set_work_dir(folder);
  // Appending is the only writer of items and count.
  dataset.set_items({});
  dataset.set_count(0);

  if (!create_new_dataset_directory(folder)) return std::nullopt;

  PreCreateResult prepared;
  const DatasetTypeHooks hooks = _hooks.find(dataset.dataset_type());
  try {
    if (hooks.pre_create) {
      prepared = hooks.pre_create(*this, dataset, options);
    } else {
      prepared.record = dataset;
    }
    if (!prepared.record) {
      remove_created_folder(folder);
      TLOG_ERROR("failed to create dataset object, data validate error.");
      return std::nullopt;
    }
    prepared.record->set_items({});
    prepared.record->set_count(0);
    prepared.record->set_time_created(seconds_since_epoch());
    if (!_ds_collection->insert_one(prepared.record->to_json(true))) {
      TLOG_ERROR("failed to create dataset object, database error.");
      remove_created_folder(folder);
      return std::nullopt;
    }
  } catch (...) {
    // Nothing was stored: the folder (with whatever a hook put into it) goes.
    remove_created_folder(folder);
    throw;
  }

  // The record is stored: from here on the folder belongs to it, whatever the post-create hook
  // does.
  const DatasetTypeHooks stored_hooks = _hooks.find(prepared.record->dataset_type());
  if (stored_hooks.post_create) stored_hooks.post_create(*this, *prepared.record, prepared.options);
  return std::move(prepared.record);
}

// ---------------------------------------------------------------------------------------------
// Deletion

int64_t DatasetManager::delete_dataset(const std::string& ds_id) {
  DeletionChainGuard chain(this, ds_id);
  if (chain.too_deep()) {
    TLOG_ERROR("dataset " + ds_id + " not deleted: deletions nested more than " +
               std::to_string(kMaxDeletionDepth) + " deep");
    return 0;
  }
  if (!chain.entered()) {
    TLOG_WARNING("dataset " + ds_id + " is already being deleted further up this call chain");
    return 0;
  }

  // The record is read and checked, and the type's hook asked, before anything is removed.
  std::optional<Json> meta =
      _ds_collection->find_one(Json{{"id", ds_id}}, Json{{"_id", 0}, {"items", 0}});
  if (!meta) {
    TLOG_ERROR("failed to get dataset meta: no dataset document with id " + ds_id);
    return 0;
  }
  std::optional<Dataset> record;
  bool type_known = true;
  try {
    record.emplace(*meta);
  } catch (const ValidationError& e) {
    // Unchecked updates can leave members that fail validation (a state of 99, a type "x"); such
    // a dataset must still be deletable. It goes on with those members at their defaults, and
    // without a hook when the type itself is what failed.
    TLOG_WARNING(std::string("failed to get dataset meta: ") + e.what());
    Json rebuilt = *meta;
    for (const FieldErrorEntry& entry : e.errors()) {
      const std::string member = entry.path.substr(0, entry.path.find_first_of(".["));
      if (member == "type") type_known = false;
      rebuilt.erase(member);
    }
    try {
      record.emplace(rebuilt);
    } catch (const RecordError& again) {
      TLOG_ERROR(std::string("failed to get dataset meta: ") + again.what());
      return 0;
    }
  } catch (const RecordError& e) {
    TLOG_ERROR(std::string("failed to get dataset meta: ") + e.what());
    return 0;
  }

  // A dataset marked DELETING had its hook agree already; this deletion finishes what an
  // interrupted one began.
  const bool resumed =
      integer_value((*meta).value("state", Json())) == static_cast<int64_t>(DatasetState::DELETING);
  const DatasetTypeHooks hooks = type_known ? _hooks.find(record->dataset_type()) : DatasetTypeHooks{};
  // Deciding destroys nothing: a refusal leaves the dataset as it was.
  if (!resumed && hooks.pre_delete && !hooks.pre_delete(*this, *record)) return 0;

  // Marked before anything is destroyed: a process killed from here on leaves a dataset that
  // says DELETING, which the service's next start (or a second deletion) finishes. No update
  // can change the state of a DELETING dataset, so a builder (of any process) that ends now
  // writes no end state over the mark.
  if (!resumed) {
    const int64_t marked = _ds_collection->update_one(
        Json{{"id", ds_id}}, Json{{"$set", {{"state", static_cast<int>(DatasetState::DELETING)}}}});
    if (marked != 1) {
      TLOG_ERROR("dataset " + ds_id + " not deleted: it could not be marked DELETING");
      return 0;
    }
  }

  // Builders still filling the dataset stop, so that no item is appended after the items are
  // deleted.
  _stop_dataset_builders(ds_id);

  // The type's own work (members, ids in other datasets), safe to run again after a kill.
  if (hooks.on_delete && !hooks.on_delete(*this, *record, resumed)) {
    TLOG_ERROR("dataset " + ds_id + " not deleted: its type's deletion did not finish; it stays DELETING");
    return 0;
  }

  _delete_dataset_items(ds_id);

  _remove_dataset_folder(ds_id, record->work_dir());
  return _ds_collection->delete_one(Json{{"id", ds_id}});
}

void DatasetManager::_remove_dataset_folder(const std::string& ds_id,
                                            const std::string& stored_work_dir) {
  // Only the dataset's own folder is ever removed (see remove_owned_folder); the stored
  // work_dir can be rewritten, so it never chooses what is removed.
  if (!is_dataset_id(ds_id)) {
    TLOG_ERROR("dataset folder not removed: id " + ds_id + " is not 32 hexadecimal digits");
    return;
  }
  const OwnedFolderRemoval removal = remove_owned_folder(_work_dir, ds_id, stored_work_dir);
  if (removal.stored_work_dir_differs) {
    TLOG_WARNING("dataset " + ds_id + " names the work directory " + stored_work_dir +
                 ", which is not its own folder; only " + removal.folder + " is removed");
  }
  switch (removal.outcome) {
    case OwnedFolderRemoval::Outcome::REMOVED:
    case OwnedFolderRemoval::Outcome::ABSENT:
      return;
    case OwnedFolderRemoval::Outcome::REFUSED:
      TLOG_ERROR("dataset folder not removed: " + removal.folder + ": " + removal.reason);
      return;
    case OwnedFolderRemoval::Outcome::FAILED:
      // A failure to remove reaches the caller: the record stays, and the deletion can be retried.
      throw fs::filesystem_error("cannot remove the dataset folder", fs::path(removal.folder), removal.error);
  }
}

}  // namespace tolvo::core
