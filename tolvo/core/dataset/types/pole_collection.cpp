/*
 * Describes the pole collection record and plugs it into the dataset manager. The three hooks
 * accept everything and change nothing, so creation and deletion are left to the manager's own
 * steps; registration has to run before the manager can apply this record type.
 */
#include "tolvo/core/dataset/types/pole_collection.h"

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

const RecordType& PoleCollection::type() {
  // Built on the first call and kept until the program ends, which the pointer handed over in
  // registration relies on. Asking for Dataset::type() inside the initializer makes sure the base
  // exists first.
  static const RecordType t =
      RecordType::define("PoleCollection")
          .base(Dataset::type())
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::POLE_COLLECTION))
          .field("poles", ListOf{JsonMap{}}, Json::array())
          .field("current_pole", Integer{}, -1);
  return t;
}

Json PoleCollection::poles() const {
  // A record may hold null or another kind here, so callers get a list they can iterate in every
  // case.
  const Json& v = get("poles");
  return v.is_array() ? v : Json::array();
}
int64_t PoleCollection::current_pole() const { return fields::integer(get("current_pole"), -1); }

const RecordType& PoleCollectionNew::type() {
  static const RecordType t =
      add_new_dataset_rules(RecordType::define("PoleCollectionNew").base(PoleCollection::type()));
  return t;
}

PreCreateResult pre_create_pole_collection(DatasetManager& /*dm*/, Dataset& pole_collection,
                                           const std::optional<DatasetCreateOptions>& /*options*/) {
  return {pole_collection, std::nullopt};
}

void post_create_pole_collection(DatasetManager& /*dm*/, const Dataset& /*pole_collection*/,
                                 const std::optional<DatasetCreateOptions>& /*options*/) {}

bool pre_delete_pole_collection(DatasetManager& /*dm*/, const Dataset& /*pole_collection*/) { return true; }

void register_pole_collection_hooks(DatasetManager& dm) {
  dm.register_dataset_type(DatasetType::POLE_COLLECTION, {.pre_create = pre_create_pole_collection,
                                                          .post_create = post_create_pole_collection,
                                                          .pre_delete = pre_delete_pole_collection,
                                                          .record = &PoleCollection::type()});
}

}  // namespace tolvo::core
