/*
 * Defines the project records and the deletion cascade of mapping projects. When the manager
 * deletes a mapping project, it calls the hook here, which reads each member id from the stored
 * record and sends it back to the same manager. A member that is itself a project or a group
 * therefore starts its own cascade, nested inside the first.
 */
#include "tolvo/core/dataset/types/projects.h"

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/types/member_datasets.h"
#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

const RecordType& Project::type() {
  // A required field has no default, so a project without a description fails to build, while a
  // missing dataset_list becomes an empty list.
  static const RecordType t = RecordType::define("Project")
                                  .base(Dataset::type())
                                  .required("description", String{})
                                  .field("dataset_list", ListOf{String{}}, Json::array());
  return t;
}

std::string Project::description() const { return fields::text(get("description")); }
std::vector<std::string> Project::dataset_list() const { return fields::texts(get("dataset_list")); }

const RecordType& ProjectCreateOptions::type() {
  static const RecordType t = RecordType::define("ProjectCreateOptions");
  return t;
}

const RecordType& MappingProject::type() {
  // Declaring type again changes its default only. No rule pins it, so a record given type 120
  // keeps it.
  static const RecordType t =
      RecordType::define("MappingProject")
          .base(Project::type())
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::MAPPING_PROJECT))
          .required("dataset_source_id", String{})
          .required("mapping_task_id", String{})
          .required("map_group_id", String{})
          .required("mna_id", String{});
  return t;
}

std::string MappingProject::dataset_source_id() const { return fields::text(get("dataset_source_id")); }
std::string MappingProject::mapping_task_id() const { return fields::text(get("mapping_task_id")); }
std::string MappingProject::map_group_id() const { return fields::text(get("map_group_id")); }
std::string MappingProject::mna_id() const { return fields::text(get("mna_id")); }

bool pre_delete_mapping_project(DatasetManager& /*pm*/, const Dataset& /*proj*/) { return true; }

// Fields are read by name from the generic record, because a stored project may lack members that
// MappingProject requires. An id named twice reaches the manager twice, unless the run is resumed,
// when the second is passed over.
bool on_delete_mapping_project(DatasetManager& pm, const Dataset& proj, bool resumed) {
  // The single members go in this fixed order, whatever their order in the record, and before the
  // list.
  for (const char* field : {"dataset_source_id", "map_group_id", "mna_id", "mapping_task_id"}) {
    delete_member_dataset(pm, proj, member_dataset_id(proj, field), resumed);
  }
  for (const std::string& id : member_dataset_ids(proj, "dataset_list")) {
    delete_member_dataset(pm, proj, id, resumed);
  }
  return true;
}

void register_mapping_project_hooks(DatasetManager& dm) {
  dm.register_dataset_type(DatasetType::MAPPING_PROJECT, {.pre_delete = pre_delete_mapping_project,
                                                          .on_delete = on_delete_mapping_project,
                                                          .record = &MappingProject::type()});
}

}  // namespace tolvo::core
