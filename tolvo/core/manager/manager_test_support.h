#pragma once
// Test helpers of engine and task management: real SQLite stores for the `engines`, `tasks`,
// `datasets` and `data_items` collections in a temporary folder, a dataset manager over them,
// and builders of stored task and engine documents.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/manager/engine_manager.h"
#include "tolvo/core/manager/task_manager.h"
#include "tolvo/core/util/base64.h"

namespace tolvo::core::testing {

// A stored task document of a valid record.
inline Json task_doc(const std::string& id, TaskState state, const std::string& schema_id = "schema_a",
                     Json extra = Json::object()) {
  Json doc = Json{{"id", id}, {"schema_id", schema_id}, {"state", static_cast<int>(state)}, {"time_created", 1.0}};
  for (auto& [k, v] : extra.items()) doc[k] = v;
  return doc;
}

// A stored engine document whose schemas are stored as base64 of their text.
inline Json engine_doc(const std::string& id, const std::vector<std::pair<std::string, std::string>>& schemas) {
  Json encoded = Json::object();
  for (const auto& [sid, text] : schemas) encoded[sid] = base64_encode(text);
  return Json{{"id", id}, {"task_schemas", encoded}};
}

// The real store with switchable faults: reads that fail as after an SQLite error (null), or
// that throw (a busy database).
class FaultyStore : public CountingStore {
 public:
  using CountingStore::CountingStore;
  std::optional<std::vector<Json>> find_many(const Json& filter = nullptr, const Json& projection = nullptr,
                                             bool keep_order = false) override {
    if (throw_reads) throw std::runtime_error("database is locked");
    if (fail_reads) return std::nullopt;
    std::optional<std::vector<Json>> docs = CountingStore::find_many(filter, projection, keep_order);
    // A write that races the reader, once, between its read and what it does with it.
    std::function<void(const Json&)> racing;
    {
      std::lock_guard lock(_racing_mutex);
      racing = std::move(after_read);
      after_read = nullptr;
    }
    if (racing) racing(filter);
    return docs;
  }
  void race_next_read(std::function<void(const Json&)> write) {
    std::lock_guard lock(_racing_mutex);
    after_read = std::move(write);
  }
  int64_t delete_one(const Json& filter) override {
    if (fail_deletes) return 0;  // as after an SQLite error
    return CountingStore::delete_one(filter);
  }
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> throw_reads{false};
  std::atomic<bool> fail_deletes{false};

 private:
  std::mutex _racing_mutex;
  std::function<void(const Json&)> after_read;  // guarded by _racing_mutex
};

class ManagerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    db = tmp.file("tolvo_database.db");
    engines_store = std::make_shared<CountingStore>(db, "engines", std::string(), true);
    tasks_store = std::make_shared<FaultyStore>(db, "tasks", std::string(), true);
    ds_store = std::make_shared<CountingStore>(db, "datasets", std::string(), true);
    item_store = std::make_shared<CountingStore>(db, "data_items", std::string(), true);
    dm = std::make_unique<DatasetManager>(DatasetManager::StorePair{ds_store, item_store}, tmp.file("datasets"),
                                          false);
  }
  void TearDown() override {
    tm.reset();
    em.reset();
    dm.reset();
  }

  void seed_tasks(const std::vector<Json>& docs) {
    for (const Json& d : docs) ASSERT_TRUE(tasks_store->insert_one(d));
  }
  void seed_engines(const std::vector<Json>& docs) {
    for (const Json& d : docs) ASSERT_TRUE(engines_store->insert_one(d));
  }
  // Builds the engine manager and the task manager over the seeded stores; the task store's
  // call counts start afresh after the construction.
  void build_managers(EngineEndpointSettings settings = EngineEndpointSettings()) {
    em = std::make_unique<EngineManager>(engines_store, tmp.file("engines"), settings);
    tm = std::make_unique<TaskManager>(em.get(), dm.get(), tasks_store, tmp.file("tasks"));
    tasks_store->reset();
  }
  // A queued task of the task manager from a stored document (which is inserted).
  std::shared_ptr<Task> queue_task(const Json& doc) {
    EXPECT_TRUE(tasks_store->insert_one(doc));
    auto task = std::make_shared<Task>(TaskProperties(doc), tm.get());
    tm->_enqueue_task(task);
    return task;
  }
  std::shared_ptr<Task> park_task(const Json& doc) {
    EXPECT_TRUE(tasks_store->insert_one(doc));
    auto task = std::make_shared<Task>(TaskProperties(doc), tm.get());
    tm->_park_task(task);
    return task;
  }
  Json stored_task(const std::string& id) {
    std::optional<Json> doc = tasks_store->find_one(Json{{"id", id}});
    return doc ? *doc : Json(nullptr);
  }
  int stored_state(const std::string& id) {
    Json doc = stored_task(id);
    return doc.is_object() && doc.contains("state") ? doc["state"].get<int>() : -1000;
  }
  // Creates a dataset document with the given state and answers its id.
  std::string seed_dataset(DatasetState state) {
    std::optional<Dataset> made = dm->create_dataset(DatasetNew(Json{{"type", static_cast<int>(DatasetType::DUMMY)}}));
    EXPECT_TRUE(made.has_value());
    std::string id = made ? made->id() : std::string();
    set_dataset_state(id, state);
    return id;
  }
  void set_dataset_state(const std::string& id, DatasetState state) {
    ds_store->update_one(Json{{"id", id}}, Json{{"$set", {{"state", static_cast<int>(state)}}}});
  }
  // The ids of a schema's queue, in queue order.
  std::vector<std::string> queue_ids(const std::string& schema_id) {
    std::vector<std::string> ids;
    for (const auto& [sid, tasks] : tm->queued_tasks())
      if (sid == schema_id)
        for (const auto& t : tasks) ids.push_back(t ? t->id() : "null");
    return ids;
  }
  std::vector<std::string> waiting_ids() {
    std::vector<std::string> ids;
    for (const auto& t : tm->waiting_tasks()) ids.push_back(t->id());
    return ids;
  }

  TempDir tmp;
  std::string db;
  std::shared_ptr<CountingStore> engines_store;
  std::shared_ptr<FaultyStore> tasks_store;
  std::shared_ptr<CountingStore> ds_store;
  std::shared_ptr<CountingStore> item_store;
  std::unique_ptr<DatasetManager> dm;
  std::unique_ptr<EngineManager> em;
  std::unique_ptr<TaskManager> tm;
};

}  // namespace tolvo::core::testing
