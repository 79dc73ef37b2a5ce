// Reads of dataset and item documents, updates, appends of items, change subscriptions and store
// names: thin layers over the manager's two stores, one or two store calls each.
#include <stdexcept>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/dataset_update_keys.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/flatten.h"

namespace tolvo::core {

namespace {

const Json& meta_projection() {
  static const Json p = {{"_id", 0}, {"items", 0}};
  return p;
}
const Json& item_ids_projection() {
  static const Json p = {{"_id", 0}, {"items", 1}};
  return p;
}
const Json& item_projection() {
  static const Json p = {{"_id", 0}};
  return p;
}

Json id_filter(const std::string& id) { return Json{{"id", id}}; }

}  // namespace

bool DatasetManager::_hidden_by_view(const std::string& ds_id) {
  if (_ds_collection->target() == _ds_collection->collection()) return false;
  // Reads go through the view; a dataset it does not show is out of this manager's reach. (The
  // check and the write are two store calls, as everywhere else here.)
  return !_ds_collection->find_one(id_filter(ds_id), Json{{"_id", 0}, {"id", 1}}).has_value();
}

void DatasetManager::_delete_dataset_items(const std::string& ds_id) {
  std::optional<Json> item_ids = _ds_collection->find_one(id_filter(ds_id), item_ids_projection());
  if (!item_ids || !item_ids->is_array() || item_ids->empty()) return;
  if (item_ids->size() > 1) {
    _item_collection->delete_many(Json{{"id", Json{{"$in", *item_ids}}}});
  } else {
    _item_collection->delete_one(Json{{"id", item_ids->front()}});
  }
}

std::optional<Json> DatasetManager::get_dataset_meta(const std::string& ds_id) {
  return _ds_collection->find_one(id_filter(ds_id), meta_projection());
}

std::optional<std::vector<Json>> DatasetManager::get_dataset_meta_all() {
  return _ds_collection->find_many(Json::object(), meta_projection(), false);
}

std::optional<std::vector<Json>> DatasetManager::get_dataset_items(const std::string& ds_id,
                                                                   int64_t start, int64_t count,
                                                                   bool keep_order) {
  const std::optional<Json> item_list = _ds_collection->find_one(id_filter(ds_id), item_ids_projection());
  if (!item_list || !item_list->is_array() || item_list->empty()) return std::vector<Json>();
  const int64_t total = static_cast<int64_t>(item_list->size());
  if (count < 1) count = total;
  if (start >= total || start < -total) return std::vector<Json>();
  const int64_t first = start >= 0 ? start : total + start;
  const int64_t last = count >= total - first ? total : first + count;
  Json filter_list = Json::array();
  for (int64_t i = first; i < last; ++i) filter_list.push_back((*item_list)[static_cast<size_t>(i)]);

  if (count == 1) {
    std::optional<Json> doc = _item_collection->find_one(Json{{"id", filter_list[0]}}, item_projection());
    std::vector<Json> one;
    one.push_back(doc ? std::move(*doc) : Json(nullptr));
    return one;
  }
  return _item_collection->find_many(Json{{"id", Json{{"$in", filter_list}}}}, item_projection(),
                                     keep_order);
}

int64_t DatasetManager::update_dataset(const std::string& ds_id, const Json& update) {
  std::string error;
  const std::optional<Json> flat = flatten(update, &error);
  if (!flat) throw std::invalid_argument("update of dataset " + ds_id + " refused: " + error);

  Json set = Json::object();
  for (auto it = flat->begin(); it != flat->end(); ++it) {
    const std::string& key = it.key();
    std::string rest;
    const std::string member = addressed_member(key, &rest);
    if (member == "id" || member == "items" || member == "count") {
      // Appending is the only writer of items and count, and the id is the dataset's address.
      TLOG_WARNING("update of dataset " + ds_id + ": key " + key + " is not updatable, dropped");
      continue;
    }
    if (member == "group" && rest.empty() && it.value().is_null()) {
      // A stored null group fails the dataset record, and such a dataset could not be deleted.
      TLOG_WARNING("update of dataset " + ds_id + ": group set to null, dropped");
      continue;
    }
    set[key] = it.value();
  }
  // Nothing to set: the store refuses it (and logs it).
  if (set.empty()) return _ds_collection->update_one(id_filter(ds_id), Json{{"$set", set}});

  // The document is read, checked and written in one store transaction, so no other writer can
  // slip in between the check and the write. Whole top-level members are written: the store then
  // holds exactly the document that was checked.
  std::string refusal;
  bool found = false;
  const int64_t changed = _ds_collection->modify_one(id_filter(ds_id), [&](const Json& doc) -> std::optional<Json> {
    found = true;
    // The item list is never updated (its keys were dropped) and is by far the largest member:
    // it is left out of the check.
    Json slim = doc;
    if (slim.is_object()) slim.erase("items");
    std::optional<AppliedUpdate> applied = apply_update_keys(slim, set, &refusal);
    if (!applied) return std::nullopt;
    refusal = _update_refusal(slim, applied->document);
    if (!refusal.empty() || applied->members.empty()) return std::nullopt;
    return std::move(applied->members);
  });
  if (!refusal.empty()) {
    TLOG_ERROR("update of dataset " + ds_id + " refused: " + refusal);
    return -1;
  }
  // A document whose keys all led nowhere is left as it was, as the store would leave it.
  if (changed == 0 && found) return 1;
  return changed;
}

std::string DatasetManager::_update_refusal(const Json& before, const Json& after) const {
  const auto deleting = static_cast<int64_t>(DatasetState::DELETING);
  if (before.is_object() && integer_value(before.value("state", Json())) == deleting) {
    return "the dataset is being deleted";
  }
  std::optional<Dataset> record;
  try {
    record.emplace(after);
  } catch (const RecordError& e) {
    return e.what();
  }
  if (record->state() == DatasetState::DELETING) return "only a deletion sets the state DELETING";
  // The record of the stored type must still hold where it held before (a client may have
  // stored a bare dataset record of a type), and a type that changes must give a document of its
  // new type.
  auto failure = [](const RecordType* type_record, const Json& doc) -> std::string {
    if (!type_record) return std::string();
    try {
      Record checked(*type_record, doc);
      return std::string();
    } catch (const RecordError& e) {
      return e.what();
    }
  };
  const Json stored_type = before.is_object() ? before.value("type", Json()) : Json();
  const DatasetType new_type = record->dataset_type();
  bool same_type = false;
  if (const std::optional<int64_t> old_type = integer_value(stored_type)) {
    same_type = *old_type == static_cast<int64_t>(new_type);
    const RecordType* old_record = _hooks.find(static_cast<DatasetType>(*old_type)).record;
    if (failure(old_record, before).empty()) {
      std::string broken = failure(old_record, after);
      if (!broken.empty()) return broken;
    }
  }
  if (same_type) return std::string();
  return failure(_hooks.find(new_type).record, after);
}

bool DatasetManager::append_dataset_items(const std::string& ds_id,
                                          const std::vector<DataItem>& items) {
  if (items.empty()) return false;
  // On a view, items are stored only for a dataset that the view shows.
  if (_hidden_by_view(ds_id)) return false;
  const std::optional<bool> inserted = _create_data_items(items);
  std::vector<std::string> ids;
  if (inserted && *inserted) {
    ids.reserve(items.size());
    for (const DataItem& item : items) ids.push_back(item.id());
  }
  const std::optional<int64_t> updated = _append_dataset_items_by_id(ds_id, ids);
  return updated && *updated >= 1;
}

std::optional<bool> DatasetManager::_create_data_items(const std::vector<DataItem>& items) {
  if (items.empty()) return std::nullopt;
  if (items.size() == 1) return _item_collection->insert_one(items.front().to_json(true));
  std::vector<Json> docs;
  docs.reserve(items.size());
  for (const DataItem& item : items) docs.push_back(item.to_json(true));
  return _item_collection->insert_many(docs);
}

std::optional<int64_t> DatasetManager::_append_dataset_items_by_id(
    const std::string& ds_id, const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  Json update;
  if (items.size() == 1) {
    update = Json{{"$push", Json{{"items", items.front()}}}, {"$inc", Json{{"count", 1}}}};
  } else {
    update = Json{{"$push", Json{{"items", Json{{"$each", items}}}}},
                  {"$inc", Json{{"count", static_cast<int64_t>(items.size())}}}};
  }
  return _ds_collection->update_one(id_filter(ds_id), update);
}

void DatasetManager::subscribe_change(const DatabaseConfig& tmp_db_config,
                                      const std::vector<std::string>& ignore_fields) {
  _ds_collection->add_monitor_trigger(tmp_db_config.collection(), ignore_fields);
}

void DatasetManager::unsubscribe_change(const DatabaseConfig& tmp_db_config) {
  _ds_collection->remove_monitor_trigger(tmp_db_config.collection());
}

DatasetDatabaseNames DatasetManager::database_names() const {
  return {_ds_collection->names(), _item_collection->names(), _work_dir};
}

}  // namespace tolvo::core
