#include "tolvo/core/dataset/dataset_hooks.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/types/flight_plan.h"
#include "tolvo/core/dataset/types/image_set.h"
#include "tolvo/core/dataset/types/pole_collection.h"
#include "tolvo/core/dataset/types/projects.h"
#include "tolvo/core/dataset/types/tileset.h"

namespace tolvo::core {

void register_dataset_types(DatasetManager& dm) {
  // One call per dataset type module, each defined in its source under types/. Types without
  // hooks (DUMMY, MAP_DOM, ...) need no call.
  register_image_set_hooks(dm);
  register_flight_plan_hooks(dm);
  register_tileset_hooks(dm);
  register_pole_collection_hooks(dm);
  register_mapping_project_hooks(dm);
}

}  // namespace tolvo::core
