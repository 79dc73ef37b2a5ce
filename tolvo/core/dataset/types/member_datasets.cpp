/*
 * Reads ids out of loosely typed member fields and deletes the datasets they name. Values of the
 * wrong kind are logged and dropped, so a malformed field does not stop the deletion of its owner.
 * The ids then go one at a time to the delete step, which checks the member's owner before the
 * manager is called.
 */
#include "tolvo/core/dataset/types/member_datasets.h"

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::core {

std::string member_dataset_id(const Dataset& owner, const std::string& field) {
  const Json& value = owner.get(field);
  if (value.is_null() || value.is_string()) return fields::text(value);
  TLOG_WARNING("dataset " + owner.id() + ": " + field + " is not text; it names no dataset");
  return std::string();
}

std::vector<std::string> member_dataset_ids(const Dataset& owner, const std::string& field) {
  const Json& value = owner.get(field);
  if (value.is_null()) return {};
  if (!value.is_array()) {
    TLOG_WARNING("dataset " + owner.id() + ": " + field + " is not a list; it names no dataset");
    return {};
  }
  std::vector<std::string> ids;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i].is_string()) {
      ids.push_back(value[i].get<std::string>());
    } else {
      // The logged index is the position in the stored list, not in ids: [1, "y"] reports entry 0
      // and returns {"y"}.
      TLOG_WARNING("dataset " + owner.id() + ": " + field + "[" + std::to_string(i) +
                   "] is not text; it names no dataset");
    }
  }
  return ids;
}

void delete_member_dataset(DatasetManager& dm, const Dataset& owner, const std::string& member_id, bool resumed) {
  if (member_id.empty()) return;
  if (std::optional<Json> meta = dm.get_dataset_meta(member_id)) {
    // A record without an owner reads as "", so it matches only when the naming dataset's owner is
    // empty too.
    const std::string member_owner = meta->is_object() ? fields::text(meta->value("owner", Json())) : "";
    if (member_owner != owner.owner()) {
      TLOG_WARNING("dataset " + member_id + " named by dataset " + owner.id() +
                   " belongs to another owner; it is not deleted");
      return;
    }
  } else if (resumed) {
    // Most likely deleted by the run that a kill interrupted.
    return;
  }
  dm.delete_dataset(member_id);
}

}  // namespace tolvo::core
