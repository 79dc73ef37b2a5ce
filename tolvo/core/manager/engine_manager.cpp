#include "tolvo/core/manager/engine_manager.h"

#include <utility>

namespace tolvo::core {

EngineManager::EngineManager(std::shared_ptr<TolvoDatabase> database, std::string work_dir)
    : _work_dir(std::move(work_dir)), _db_collection(std::move(database)) {
  auto list = std::make_shared<EngineList>();
  // A failed read has been logged by the store; the manager starts without engines.
  std::optional<std::vector<Json>> docs = _db_collection->find_many();
  if (docs) {
    for (const Json& doc : *docs) {
      list->push_back(std::make_shared<EngineClient>(EngineClientProperties(doc), this));
    }
  }
  _engines = std::move(list);
}

int64_t EngineManager::engine_count() {
  std::lock_guard lock(_lock);
  return static_cast<int64_t>(engines()->size());
}

std::shared_ptr<EngineClient> EngineManager::_get_engine(const std::string& eid) const {
  std::shared_ptr<const EngineList> list = engines();
  for (const auto& client : *list)
    if (client->id() == eid) return client;
  return nullptr;
}

std::shared_ptr<const EngineManager::EngineList> EngineManager::engines() const {
  std::lock_guard lock(_snapshot_mutex);
  return _engines;
}

AssignOutcome EngineManager::assign_task(const std::shared_ptr<Task>& /*task*/) {
  return AssignOutcome::NOT_ASSIGNED;
}

void EngineManager::_replace_engines_locked(std::shared_ptr<const EngineList> list) {
  std::lock_guard lock(_snapshot_mutex);
  _engines = std::move(list);
}

void EngineManager::_append_engine_locked(std::shared_ptr<EngineClient> client) {
  auto list = std::make_shared<EngineList>(*engines());
  list->push_back(std::move(client));
  _replace_engines_locked(std::move(list));
}

std::shared_ptr<EngineClient> EngineManager::_remove_engine_locked(const std::string& eid) {
  auto list = std::make_shared<EngineList>(*engines());
  for (auto it = list->begin(); it != list->end(); ++it) {
    if ((*it)->id() == eid) {
      std::shared_ptr<EngineClient> removed = *it;
      list->erase(it);
      _replace_engines_locked(std::move(list));
      return removed;
    }
  }
  return nullptr;
}

void EngineManager::_attach(TaskManager* tm, DatasetManager* dm) {
  _tm = tm;
  _dm = dm;
}

}  // namespace tolvo::core
