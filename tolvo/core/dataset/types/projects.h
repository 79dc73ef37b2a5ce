#pragma once
// Projects and mapping projects. Deleting a mapping project deletes every dataset it names
// (source, map group, further dataset, mapping task id, then the list), through the manager.
#include <string>
#include <vector>

#include "tolvo/core/model/dataset_records.h"

namespace tolvo::core {

class DatasetManager;

class Project : public Dataset {
  TOLVO_RECORD_CLASS(Project, Dataset)
  std::string description() const;
  std::vector<std::string> dataset_list() const;
};

// Declares no fields.
class ProjectCreateOptions : public Record {
  TOLVO_RECORD_CLASS(ProjectCreateOptions, Record)
};

class MappingProject : public Project {
  TOLVO_RECORD_CLASS(MappingProject, Project)
  std::string dataset_source_id() const;
  std::string mapping_task_id() const;
  std::string map_group_id() const;
  std::string mna_id() const;
};

// Lets every project go (always true); destroys nothing.
bool pre_delete_mapping_project(DatasetManager& pm, const Dataset& proj);
// After the DELETING mark: deletes the project's members one after another; the results are not
// examined. Always true. A `resumed` run passes over members that are gone already.
bool on_delete_mapping_project(DatasetManager& pm, const Dataset& proj, bool resumed);

void register_mapping_project_hooks(DatasetManager& dm);

}  // namespace tolvo::core
