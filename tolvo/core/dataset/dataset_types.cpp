#include "tolvo/core/dataset/dataset_hooks.h"
#include "tolvo/core/dataset/dataset_manager.h"

namespace tolvo::core {

void register_dataset_types(DatasetManager& /*dm*/) {
  // One call per dataset type with hooks, each defined in its type's source under types/, e.g.
  //   register_image_set_hooks(dm);
  // Types without hooks (DUMMY, MAP_DOM, ...) need no call.
}

}  // namespace tolvo::core
