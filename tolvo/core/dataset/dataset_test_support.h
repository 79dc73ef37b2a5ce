#pragma once
// Test helpers of the dataset manager: a manager over real SQLite stores in a temporary folder,
// with stores that count their calls (the store's behaviour is the real one).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core::testing {

// The real SQLite store, counting the calls the manager makes.
class CountingStore : public TolvoDatabaseSqlite {
 public:
  using TolvoDatabaseSqlite::TolvoDatabaseSqlite;

  std::optional<Json> find_one(const Json& filter, const Json& projection = nullptr) override {
    ++find_one_calls;
    return TolvoDatabaseSqlite::find_one(filter, projection);
  }
  std::optional<std::vector<Json>> find_many(const Json& filter = nullptr,
                                             const Json& projection = nullptr,
                                             bool keep_order = false) override {
    ++find_many_calls;
    return TolvoDatabaseSqlite::find_many(filter, projection, keep_order);
  }
  bool insert_one(const Json& doc) override {
    ++insert_one_calls;
    record_insert(1);
    return TolvoDatabaseSqlite::insert_one(doc);
  }
  bool insert_many(const std::vector<Json>& docs) override {
    ++insert_many_calls;
    record_insert(docs.size());
    return TolvoDatabaseSqlite::insert_many(docs);
  }
  // The number of documents of each insert call, in call order.
  std::vector<size_t> insert_sizes() const {
    std::lock_guard<std::mutex> lock(_sizes_mutex);
    return _insert_sizes;
  }
  int64_t delete_one(const Json& filter) override {
    ++delete_one_calls;
    return TolvoDatabaseSqlite::delete_one(filter);
  }
  int64_t delete_many(const Json& filter) override {
    ++delete_many_calls;
    return TolvoDatabaseSqlite::delete_many(filter);
  }
  int64_t update_one(const Json& filter, const Json& update) override {
    ++update_one_calls;
    return TolvoDatabaseSqlite::update_one(filter, update);
  }

  int calls() const {
    return find_one_calls + find_many_calls + insert_one_calls + insert_many_calls +
           delete_one_calls + delete_many_calls + update_one_calls;
  }
  void reset() {
    find_one_calls = find_many_calls = insert_one_calls = insert_many_calls = 0;
    delete_one_calls = delete_many_calls = update_one_calls = 0;
    std::lock_guard<std::mutex> lock(_sizes_mutex);
    _insert_sizes.clear();
  }

  std::atomic<int> find_one_calls{0};
  std::atomic<int> find_many_calls{0};
  std::atomic<int> insert_one_calls{0};
  std::atomic<int> insert_many_calls{0};
  std::atomic<int> delete_one_calls{0};
  std::atomic<int> delete_many_calls{0};
  std::atomic<int> update_one_calls{0};

 private:
  void record_insert(size_t n) {
    std::lock_guard<std::mutex> lock(_sizes_mutex);
    _insert_sizes.push_back(n);
  }
  mutable std::mutex _sizes_mutex;
  std::vector<size_t> _insert_sizes;  // guarded by _sizes_mutex
};

// A database file with the collections "datasets" and "items", and a work folder "work".
class DatasetStoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    db = tmp.file("datasets.db");
    work = tmp.file("work");
    ds_store = std::make_shared<CountingStore>(db, "datasets", std::string(), true);
    item_store = std::make_shared<CountingStore>(db, "items", std::string(), true);
    dm = std::make_unique<DatasetManager>(DatasetManager::StorePair{ds_store, item_store}, work,
                                          false);
  }
  void TearDown() override { dm.reset(); }

  // A new dataset record of `type` with the given extra members.
  static DatasetNew new_dataset(DatasetType type = DatasetType::DUMMY,
                                Json extra = Json::object()) {
    extra["type"] = static_cast<int>(type);
    return DatasetNew(extra);
  }
  // Creates a dataset without hooks and returns its id.
  std::string create(Json extra = Json::object(), DatasetType type = DatasetType::DUMMY) {
    std::optional<Dataset> made = dm->create_dataset(new_dataset(type, std::move(extra)));
    EXPECT_TRUE(made.has_value());
    return made ? made->id() : std::string();
  }
  static std::vector<DataItem> new_items(size_t n, const std::string& prefix = "item") {
    std::vector<DataItem> items;
    for (size_t i = 0; i < n; ++i) {
      items.push_back(DataItemNew(Json{{"name", prefix + std::to_string(i)}, {"type", 0}}));
    }
    return items;
  }
  // The whole stored dataset document, items included.
  Json stored(const std::string& id) {
    std::optional<Json> doc = ds_store->find_one(Json{{"id", id}}, Json{{"_id", 0}});
    return doc ? *doc : Json(nullptr);
  }
  std::vector<std::string> stored_item_ids(const std::string& id) {
    Json doc = stored(id);
    std::vector<std::string> out;
    if (doc.is_object() && doc.contains("items")) {
      for (const Json& v : doc["items"]) out.push_back(v.get<std::string>());
    }
    return out;
  }
  size_t item_documents() {
    std::optional<std::vector<Json>> all = item_store->find_many(Json::object());
    return all ? all->size() : 0;
  }
  // Writes `member` of a stored dataset by hand in SQL, past every check of the manager (as a
  // damaged file or another program could leave it).
  void write_by_hand(const std::string& id, const std::string& member, const Json& value) {
    std::string text = value.dump();
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    execute_sql(db, "UPDATE datasets SET datasets_data = json_set(datasets_data, '$." + member + "', json('" + quoted +
                        "')) WHERE json_extract(datasets_data, '$.id') = '" + id + "'");
  }

  TempDir tmp;
  std::string db;
  std::string work;
  std::shared_ptr<CountingStore> ds_store;
  std::shared_ptr<CountingStore> item_store;
  std::unique_ptr<DatasetManager> dm;
};

// Captures the process logger's lines down to DEBUG (the logger's own threshold included).
class VerboseLogCapture : public LogCapture {
 public:
  VerboseLogCapture() : _level(logger().level()) { logger().set_level(DEBUG); }
  ~VerboseLogCapture() { logger().set_level(_level); }

 private:
  int _level;
};

inline bool contains_message(const std::vector<std::string>& messages, const std::string& part) {
  for (const std::string& m : messages) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolvo::core::testing
