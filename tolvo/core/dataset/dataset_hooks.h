#pragma once
// The per-type hooks through which dataset types take part in creation, updates and deletion.
// Each type registers its hooks once, by an explicit call made while its manager is constructed
// (register_dataset_types); tests register their own. An empty hook means "none": a type without
// a pre-create hook is stored as given, one without a pre-delete hook is always deleted.
//
// Deletion is split in two so that a kill at any moment leaves a dataset whole, marked DELETING,
// or gone: the pre-delete hook only decides (it destroys nothing), the manager then marks the
// dataset DELETING, and only after that the delete hook does the type's work (members, ids in
// other datasets). The delete hook may run again for the same dataset after a kill, so what it
// does must be safe to do twice.
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "tolvo/core/model/dataset_records.h"

namespace tolvo::core {

class DatasetManager;

// What a pre-create hook hands back: the record to store (none refuses the creation) and the
// options for the post-create hook.
struct PreCreateResult {
  std::optional<Dataset> record;
  std::optional<DatasetCreateOptions> options;
};

// (manager, record to be created, creation options or none). May change the record and create
// sub-folders inside the dataset folder.
using PreCreateHook = std::function<PreCreateResult(DatasetManager&, Dataset&,
                                                    const std::optional<DatasetCreateOptions>&)>;
// (manager, the stored record, the options from the pre-create hook or none).
using PostCreateHook = std::function<void(DatasetManager&, const Dataset&,
                                          const std::optional<DatasetCreateOptions>&)>;
// (manager, the stored record without its item list); false stops the deletion. Runs before the
// mark and must destroy nothing.
using PreDeleteHook = std::function<bool(DatasetManager&, const Dataset&)>;
// (manager, the stored record without its item list, whether this run finishes a deletion that
// an earlier run began). Runs after the DELETING mark; false stops the deletion there, and the
// dataset stays DELETING for the next try.
using DeleteHook = std::function<bool(DatasetManager&, const Dataset&, bool resumed)>;

struct DatasetTypeHooks {
  PreCreateHook pre_create = nullptr;
  PostCreateHook post_create = nullptr;
  PreDeleteHook pre_delete = nullptr;
  DeleteHook on_delete = nullptr;
  // The record the type's documents validate as (an update must keep them valid); none: Dataset.
  const RecordType* record = nullptr;
};

// Hooks by dataset type, compared by value. Registration and lookup may run on any thread;
// lookups hand out copies so that a hook runs without the table's lock held.
class DatasetHookTable {
 public:
  // Replaces whatever the type had.
  void register_type(DatasetType type, DatasetTypeHooks hooks);
  // The type's hooks; all empty for a type that registered none.
  DatasetTypeHooks find(DatasetType type) const;

 private:
  mutable std::mutex _mutex;
  std::map<DatasetType, DatasetTypeHooks> _hooks;  // guarded by _mutex
};

// Registers the hooks of every dataset type this build knows, one call per type. Called by the
// manager's constructor; static registrar objects are not used, as the linker drops them from
// static libraries.
void register_dataset_types(DatasetManager& dm);

}  // namespace tolvo::core
