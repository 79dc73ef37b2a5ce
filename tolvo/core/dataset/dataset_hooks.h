#pragma once
// The per-type hooks through which dataset types take part in creation and deletion. Each type
// registers its hooks once, by an explicit call made while its manager is constructed
// (register_dataset_types); tests register their own. An empty hook means "none": a type without
// a pre-create hook is stored as given, one without a pre-delete hook is always deleted.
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
// (manager, the stored record without its item list); false stops the deletion.
using PreDeleteHook = std::function<bool(DatasetManager&, const Dataset&)>;

struct DatasetTypeHooks {
  PreCreateHook pre_create;
  PostCreateHook post_create;
  PreDeleteHook pre_delete;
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
