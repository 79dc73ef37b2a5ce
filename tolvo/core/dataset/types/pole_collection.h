#pragma once
// Pole collections: a list of free-form poles and the current pole. Created and deleted like a
// plain dataset; the hooks add nothing.
#include <optional>

#include "tolvo/core/dataset/dataset_hooks.h"
#include "tolvo/core/model/dataset_records.h"

namespace tolvo::core {

class PoleCollection : public Dataset {
  TOLVO_RECORD_CLASS(PoleCollection, Dataset)
  Json poles() const;  // a list of mappings; an empty list when none is held
  int64_t current_pole() const;
};

// A pole collection being created: a fresh id, state NONE and progress -1.0.
class PoleCollectionNew : public PoleCollection {
  TOLVO_RECORD_CLASS(PoleCollectionNew, PoleCollection)
};

// Hands the record back unchanged, with no options.
PreCreateResult pre_create_pole_collection(DatasetManager& dm, Dataset& pole_collection,
                                           const std::optional<DatasetCreateOptions>& options);
void post_create_pole_collection(DatasetManager& dm, const Dataset& pole_collection,
                                 const std::optional<DatasetCreateOptions>& options);
// Always true.
bool pre_delete_pole_collection(DatasetManager& dm, const Dataset& pole_collection);

void register_pole_collection_hooks(DatasetManager& dm);

}  // namespace tolvo::core
