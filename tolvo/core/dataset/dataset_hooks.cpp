/*
 * Stores and looks up hooks by dataset type under one mutex; looking up an unregistered type adds
 * no entry to the map.
 */
#include "tolvo/core/dataset/dataset_hooks.h"

namespace tolvo::core {

void DatasetHookTable::register_type(DatasetType type, DatasetTypeHooks hooks) {
  std::lock_guard<std::mutex> lock(_mutex);
  _hooks[type] = std::move(hooks);
}

DatasetTypeHooks DatasetHookTable::find(DatasetType type) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _hooks.find(type);
  return it == _hooks.end() ? DatasetTypeHooks{} : it->second;
}

}  // namespace tolvo::core
