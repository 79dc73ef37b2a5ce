// Creation and deletion of datasets against real SQLite files and folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/dataset_test_support.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;

using DatasetManagerTest = DatasetStoreFixture;

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(DatasetManagerTest, SlaveManagerCreatesNoFolderAndFirstCreationMakesParents) {
  const std::string missing = tmp.file("a/b/work");
  DatasetManager slave({ds_store, item_store}, missing, true);
  EXPECT_FALSE(fs::exists(missing));
  std::optional<Dataset> made = slave.create_dataset(new_dataset());
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(fs::path(missing) / made->id()));

  const std::string master_dir = tmp.file("c/d");
  DatasetManager master({ds_store, item_store}, master_dir, false);
  EXPECT_TRUE(fs::is_directory(master_dir));
  EXPECT_EQ(master.work_dir(), master_dir);
}

// ---------------------------------------------------------------------------------------------
// Creation

TEST_F(DatasetManagerTest, CreationWithoutHooksStoresTheRecordWithItsFolder) {
  LogCapture log;
  // Whatever the caller says about items and count, a new dataset has none.
  DatasetNew input = new_dataset(DatasetType::MAP_DOM,
                                 Json{{"name", "dom"}, {"extra", {{"k", 1}}},
                                      {"items", {"x", "y"}}, {"count", 7}});
  std::optional<Dataset> made = dm->create_dataset(input);
  ASSERT_TRUE(made);
  const std::string folder = (fs::path(work) / made->id()).string();
  EXPECT_EQ(made->work_dir(), folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_GT(made->time_created(), 1.6e9);
  EXPECT_EQ(made->state(), DatasetState::NONE);
  EXPECT_TRUE(made->items().empty());
  EXPECT_EQ(made->count(), 0);

  Json doc = stored(made->id());
  EXPECT_EQ(doc["name"], "dom");
  EXPECT_EQ(doc["type"], 100);
  EXPECT_EQ(doc["extra"], (Json{{"k", 1}}));
  EXPECT_EQ(doc["items"], Json::array());
  EXPECT_EQ(doc["count"], 0);
  EXPECT_EQ(doc["work_dir"], folder);
  EXPECT_FALSE(doc.contains("group"));  // null members are left out
  EXPECT_EQ(ds_store->insert_one_calls, 1);
}

TEST_F(DatasetManagerTest, CreationFailuresLeaveNoFolderAndNoRecord) {
  struct Case {
    const char* name;
    std::function<void(DatasetManagerTest&, const std::string& folder)> arrange;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"folder exists",
       [](DatasetManagerTest&, const std::string& folder) { fs::create_directories(folder); },
       "failed to create dataset work directory: File exists"},
      {"hook refuses",
       [](DatasetManagerTest& t, const std::string&) {
         t.dm->register_dataset_type(DatasetType::MAP_DOM,
                                     {[](DatasetManager& dm, Dataset& d, const auto&) {
                                        fs::create_directories(dm.dataset_folder(d.id()) + "/sub");
                                        return PreCreateResult{};
                                      },
                                      nullptr, nullptr});
       },
       "failed to create dataset object, data validate error."},
      {"insert fails",
       [](DatasetManagerTest& t, const std::string&) {
         // An operational error inside the insert: the trigger names a table that is missing.
         execute_sql(t.db,
                     "CREATE TRIGGER no_insert BEFORE INSERT ON datasets BEGIN "
                     "INSERT INTO missing_table VALUES (1); END;");
         t.dm->register_dataset_type(DatasetType::MAP_DOM,
                                     {[](DatasetManager& dm, Dataset& d, const auto&) {
                                        // like a tile set's sub-folder
                                        fs::create_directories(dm.dataset_folder(d.id()) + "/tiles");
                                        return PreCreateResult{d, std::nullopt};
                                      },
                                      nullptr, nullptr});
       },
       "failed to create dataset object, database error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LogCapture log;
    DatasetNew input = new_dataset(DatasetType::MAP_DOM);
    const std::string folder = (fs::path(work) / input.id()).string();
    c.arrange(*this, folder);
    bool post_called = false;
    DatasetTypeHooks hooks = dm->hooks().find(DatasetType::MAP_DOM);
    hooks.post_create = [&](DatasetManager&, const Dataset&, const auto&) { post_called = true; };
    dm->register_dataset_type(DatasetType::MAP_DOM, hooks);

    EXPECT_FALSE(dm->create_dataset(input));
    EXPECT_TRUE(contains_message(log.messages(), c.message)) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(post_called);
    EXPECT_TRUE(stored(input.id()).is_null());
    if (std::string(c.name) != "folder exists") {
      EXPECT_FALSE(fs::exists(folder));
    }
  }
}

TEST_F(DatasetManagerTest, HookErrorRemovesTheFolderAndReachesTheCaller) {
  dm->register_dataset_type(DatasetType::MAP_DOM,
                            {[](DatasetManager& dm, Dataset& d, const auto&) -> PreCreateResult {
                               fs::create_directories(dm.dataset_folder(d.id()) + "/partial");
                               throw std::runtime_error("hook broke");
                             },
                             nullptr, nullptr});
  DatasetNew input = new_dataset(DatasetType::MAP_DOM);
  EXPECT_THROW(dm->create_dataset(input), std::runtime_error);
  EXPECT_FALSE(fs::exists(fs::path(work) / input.id()));
  EXPECT_TRUE(stored(input.id()).is_null());
}

TEST_F(DatasetManagerTest, HooksRunInOrderAndPassOptionsOn) {
  std::vector<std::string> calls;
  std::optional<Json> seen_options;
  Json stored_at_post;
  dm->register_dataset_type(
      DatasetType::POLE_COLLECTION,
      {[&](DatasetManager&, Dataset& d, const std::optional<DatasetCreateOptions>& o) {
         calls.push_back("pre:" + d.work_dir());
         EXPECT_TRUE(o.has_value());
         d.set_state(DatasetState::COMPLETE);
         return PreCreateResult{d, DatasetCreateOptions(Json{{"parsed", true}})};
       },
       [&](DatasetManager& m, const Dataset& d, const std::optional<DatasetCreateOptions>& o) {
         calls.push_back("post");
         if (o) seen_options = o->to_json();
         stored_at_post = m.get_dataset_meta(d.id()).value_or(Json());
       },
       nullptr});
  std::optional<Dataset> made = dm->create_dataset(new_dataset(DatasetType::POLE_COLLECTION),
                                                   DatasetCreateOptions(Json{{"raw", 1}}));
  ASSERT_TRUE(made);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "pre:" + (fs::path(work) / made->id()).string());
  EXPECT_EQ(seen_options, (Json{{"parsed", true}}));
  EXPECT_EQ(stored_at_post["state"], 12);  // stored before the post-create hook runs
  EXPECT_EQ(made->state(), DatasetState::COMPLETE);

  // A type without a pre-create hook hands no options to its post-create hook.
  bool post_without_options = false;
  dm->register_dataset_type(DatasetType::FLIGHT_PLAN,
                            {nullptr,
                             [&](DatasetManager&, const Dataset&, const auto& o) {
                               post_without_options = !o.has_value();
                             },
                             nullptr});
  ASSERT_TRUE(dm->create_dataset(new_dataset(DatasetType::FLIGHT_PLAN),
                                 DatasetCreateOptions(Json{{"raw", 1}})));
  EXPECT_TRUE(post_without_options);
}

TEST_F(DatasetManagerTest, CreationRefusesAnIdThatIsNoDatasetId) {
  LogCapture log;
  Dataset bad(Json{{"id", "../escape"}});
  EXPECT_FALSE(dm->create_dataset(bad));
  EXPECT_FALSE(fs::exists(fs::path(work).parent_path() / "escape"));
  EXPECT_TRUE(contains_message(log.messages(), "failed to create dataset work directory"));
}

// A store write whose COMMIT fails (another connection holds a read transaction past the busy
// wait) is a failure reported by value, and the manager takes its failure path.
struct BusyWriteCase {
  const char* name;
  // Prepares the dataset outside the lock and returns what the write needs.
  std::function<std::string(DatasetStoreFixture&)> before;
  // The write under the lock; true when it reported failure.
  std::function<bool(DatasetStoreFixture&, const std::string&)> write;
  const char* line;  // a line the manager or the store logs
};

void PrintTo(const BusyWriteCase& c, std::ostream* os) { *os << c.name; }

class BusyWriteTest : public DatasetStoreFixture, public ::testing::WithParamInterface<BusyWriteCase> {};

// One file per case: each waits out the busy wait, side by side with the others.
TEST_P(BusyWriteTest, FailsByValueAndStoresNothing) {
  const std::string id = GetParam().before(*this);
  const size_t datasets = ds_store->find_many(Json::object())->size();
  LogCapture log;
  bool failed = false;
  {
    ReadTransaction reader(db);
    EXPECT_NO_THROW(failed = GetParam().write(*this, id));
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(contains_message(log.messages(), GetParam().line)) << GetParam().line;
  EXPECT_EQ(ds_store->find_many(Json::object())->size(), datasets);
  EXPECT_EQ(item_documents(), 0u);
  if (!id.empty()) {
    EXPECT_TRUE(stored_item_ids(id).empty());
  }
  // Only the folders of datasets that exist are left.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(datasets));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BusyWriteTest,
    ::testing::Values(
        BusyWriteCase{"create_dataset", [](DatasetStoreFixture&) { return std::string(); },
                      [](DatasetStoreFixture& f, const std::string&) {
                        return !f.dm->create_dataset(DatasetStoreFixture::new_dataset()).has_value();
                      },
                      "failed to create dataset object, database error."},
        BusyWriteCase{"append_dataset_items", [](DatasetStoreFixture& f) { return f.create(); },
                      [](DatasetStoreFixture& f, const std::string& id) {
                        return !f.dm->append_dataset_items(id, DatasetStoreFixture::new_items(2));
                      },
                      "SQLite3 error: INSERT INTO items (items_data) VALUES "}),
    [](const ::testing::TestParamInfo<BusyWriteCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Deletion

TEST_F(DatasetManagerTest, DeletionRemovesItemsFolderAndRecord) {
  // Items: none -> no item deletion; one -> one single delete; several -> one $in delete.
  struct Case {
    size_t items;
    int delete_one;
    int delete_many;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{3, 0, 1}}) {
    SCOPED_TRACE(c.items);
    const std::string keep = create();
    ASSERT_TRUE(dm->append_dataset_items(keep, new_items(2, "keep")));
    const std::string id = create();
    if (c.items > 0) {
      ASSERT_TRUE(dm->append_dataset_items(id, new_items(c.items)));
    }
    item_store->reset();
    EXPECT_EQ(dm->delete_dataset(id), 1);
    EXPECT_EQ(item_store->delete_one_calls, c.delete_one);
    EXPECT_EQ(item_store->delete_many_calls, c.delete_many);
    EXPECT_TRUE(stored(id).is_null());
    EXPECT_FALSE(fs::exists(fs::path(work) / id));
    EXPECT_EQ(item_documents(), 2u);  // only the other dataset's items are left
    EXPECT_EQ(dm->delete_dataset(keep), 1);
  }
}

TEST_F(DatasetManagerTest, RefusedOrInvalidDeletionRemovesNothing) {
  LogCapture log;
  // Unknown id.
  const std::string other = create();
  ASSERT_TRUE(dm->append_dataset_items(other, new_items(2)));
  EXPECT_EQ(dm->delete_dataset("0123456789abcdef0123456789abcdef"), 0);
  EXPECT_TRUE(contains_message(log.messages(), "failed to get dataset meta: "));
  EXPECT_EQ(item_documents(), 2u);

  // A stored document that is no mapping cannot be read as a dataset at all: its items stay.
  // (Members that fail validation are deleted anyway: InvalidMembersAreDeletedAtTheirDefaults.)
  const std::string bad = create();
  ASSERT_TRUE(dm->append_dataset_items(bad, new_items(2)));
  execute_sql(db, "UPDATE datasets SET datasets_data = json_array(datasets_data) "
                  "WHERE json_extract(datasets_data, '$.id') = '" + bad + "'");
  log.clear();
  EXPECT_EQ(dm->delete_dataset(bad), 0);
  EXPECT_TRUE(contains_message(log.messages(), "failed to get dataset meta: "));
  EXPECT_EQ(item_documents(), 4u);
  EXPECT_TRUE(fs::is_directory(fs::path(work) / bad));

  // A refusing pre-delete hook: items, folder and record stay.
  dm->register_dataset_type(DatasetType::FLIGHT_PLAN,
                            {nullptr, nullptr, [](DatasetManager&, const Dataset&) { return false; }});
  const std::string plan = create({}, DatasetType::FLIGHT_PLAN);
  ASSERT_TRUE(dm->append_dataset_items(plan, new_items(1)));
  EXPECT_EQ(dm->delete_dataset(plan), 0);
  EXPECT_EQ(stored_item_ids(plan).size(), 1u);
  EXPECT_EQ(item_documents(), 5u);
  EXPECT_TRUE(fs::is_directory(fs::path(work) / plan));
}

// A stored dataset can fail validation (written by hand, a damaged file); it is still deleted,
// with a warning, its failing members at their defaults. The type's hook runs, unless
// the type itself is what failed.
TEST_F(DatasetManagerTest, InvalidMembersAreDeletedAtTheirDefaults) {
  struct Case {
    Json update;
    bool hook_runs;
  };
  const Case cases[] = {{Json{{"state", 99}}, true}, {Json{{"type", "x"}}, false}, {Json{{"progress", "x"}}, true}};
  int hook_calls = 0;
  Json seen;
  dm->register_dataset_type(DatasetType::FLIGHT_PLAN,
                            {nullptr, nullptr, [&](DatasetManager&, const Dataset& d) {
                               ++hook_calls;
                               seen = d.to_json();
                               return true;
                             }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update.dump());
    const std::string id = create({}, DatasetType::FLIGHT_PLAN);
    ASSERT_TRUE(dm->append_dataset_items(id, new_items(2)));
    EXPECT_EQ(dm->update_dataset(id, c.update), -1);  // refused
    write_by_hand(id, c.update.begin().key(), c.update.begin().value());
    EXPECT_THROW(Dataset(*dm->get_dataset_meta(id)), ValidationError);  // it no longer validates
    hook_calls = 0;
    LogCapture log;
    auto errors = std::make_shared<CaptureHandler>();
    errors->set_format("%(message)s");
    errors->set_level(ERROR);
    logger().add_handler(errors);
    EXPECT_EQ(dm->delete_dataset(id), 1);
    logger().remove_handler(errors);
    EXPECT_EQ(hook_calls, c.hook_runs ? 1 : 0);
    if (c.hook_runs) {
      EXPECT_EQ(seen["state"], 0);
      EXPECT_EQ(seen["progress"], -1.0);
    }
    EXPECT_TRUE(stored(id).is_null());
    EXPECT_FALSE(fs::exists(fs::path(work) / id));
    EXPECT_EQ(item_documents(), 0u);
    // The line is written, as a warning.
    EXPECT_TRUE(contains_message(log.messages(), "failed to get dataset meta: "));
    EXPECT_FALSE(contains_message(errors->messages(), "failed to get dataset meta: "));
  }
}

// A deletion stopped between its steps (here: the item store fails as a killed process would
// leave it) leaves the dataset DELETING. The service's next manager finishes it, an engine's or
// the bridge's does not, and a deletion asked again completes it; neither asks the hook again.
TEST_F(DatasetManagerTest, InterruptedDeletionIsFinishedLaterWithoutTheHook) {
  class FailingItems : public CountingStore {
   public:
    using CountingStore::CountingStore;
    int64_t delete_many(const Json& filter) override {
      if (fail) throw std::runtime_error("killed");
      return CountingStore::delete_many(filter);
    }
    bool fail = true;
  };
  int hook_calls = 0;
  auto register_hook = [&](DatasetManager& m) {
    m.register_dataset_type(DatasetType::FLIGHT_PLAN, {nullptr, nullptr, [&](DatasetManager&, const Dataset&) {
                                                         ++hook_calls;
                                                         return true;
                                                       }});
  };
  auto failing_items = std::make_shared<FailingItems>(db, "items", std::string(), true);
  DatasetManager interrupted({ds_store, failing_items}, work, true);
  register_hook(interrupted);
  register_hook(*dm);

  const std::string first = create({}, DatasetType::FLIGHT_PLAN);
  const std::string second = create({}, DatasetType::FLIGHT_PLAN);
  for (const std::string& id : {first, second}) {
    ASSERT_TRUE(dm->append_dataset_items(id, new_items(3)));
    std::ofstream(fs::path(work) / id / "file") << "x";
    EXPECT_THROW(interrupted.delete_dataset(id), std::runtime_error);
    EXPECT_EQ((*dm->get_dataset_meta(id))["state"], static_cast<int>(DatasetState::DELETING));
  }
  EXPECT_EQ(hook_calls, 2);
  EXPECT_EQ(item_documents(), 6u);

  // A manager with slave true (an engine, the bridge) leaves them as they are.
  DatasetManager engine_side({ds_store, item_store}, work, true);
  EXPECT_FALSE(stored(first).is_null());

  // A deletion asked again finishes, without the hook.
  EXPECT_EQ(dm->delete_dataset(first), 1);
  EXPECT_TRUE(stored(first).is_null());
  EXPECT_FALSE(fs::exists(fs::path(work) / first));
  EXPECT_EQ(item_documents(), 3u);

  // The service's next manager finishes the other one at its construction.
  LogCapture log;
  DatasetManager service_side({ds_store, item_store}, work, false);
  EXPECT_TRUE(stored(second).is_null());
  EXPECT_FALSE(fs::exists(fs::path(work) / second));
  EXPECT_EQ(item_documents(), 0u);
  EXPECT_TRUE(contains_message(log.messages(), "was being deleted when the last run stopped"));
  EXPECT_EQ(hook_calls, 2);
}

// Every manager, of any kind, closes the builds whose builder died: a BUILDING dataset whose
// build lock nobody holds becomes CORRUPTED. A lock still held (a builder alive, here or in
// another process) and a BUILDING dataset without a lock file (filled by an engine task) stay.
TEST_F(DatasetManagerTest, InterruptedBuildsAreClosedAtConstruction) {
  const auto building = static_cast<int>(DatasetState::BUILDING);
  const std::string dead = create();
  const std::string alive = create();
  const std::string engine_made = create();
  const std::string complete = create();
  for (const std::string& id : {dead, alive, engine_made}) write_by_hand(id, "state", building);
  std::ofstream(dm->build_lock_path(dead)) << "";      // left by a builder that was killed
  std::ofstream(dm->build_lock_path(complete)) << "";  // a stale file of a finished build
  std::string error;
  std::optional<LivenessLock> held = LivenessLock::hold(dm->build_lock_path(alive), &error);
  ASSERT_TRUE(held) << error;
  const Json complete_before = stored(complete);

  for (bool slave : {true, false}) {
    SCOPED_TRACE(slave);
    LogCapture log;
    DatasetManager next({ds_store, item_store}, work, slave);
    EXPECT_EQ(stored(dead)["state"], static_cast<int>(DatasetState::CORRUPTED));
    EXPECT_EQ(stored(alive)["state"], building);
    EXPECT_EQ(stored(engine_made)["state"], building);
    EXPECT_EQ(stored(complete), complete_before);
    EXPECT_EQ(contains_message(log.messages(), "dataset " + dead + " build was interrupted"), slave);
    EXPECT_FALSE(contains_message(log.messages(), "dataset " + alive + " build was interrupted"));
    EXPECT_FALSE(fs::exists(dm->build_lock_path(dead)));
    EXPECT_TRUE(fs::exists(dm->build_lock_path(alive)));
  }
  // Once its holder lets go, the next manager takes the build for interrupted too.
  held.reset();
  LogCapture log;
  DatasetManager after({ds_store, item_store}, work, true);
  EXPECT_EQ(stored(alive)["state"], static_cast<int>(DatasetState::CORRUPTED));
  EXPECT_TRUE(contains_message(log.messages(), "dataset " + alive + " build was interrupted"));
}

TEST_F(DatasetManagerTest, PreDeleteHookSeesTheRecordWithoutItems) {
  Json seen;
  dm->register_dataset_type(DatasetType::MAP_GROUP,
                            {nullptr, nullptr, [&](DatasetManager&, const Dataset& d) {
                               seen = d.to_json();
                               return true;
                             }});
  const std::string id = create(Json{{"dom_id", "abc"}}, DatasetType::MAP_GROUP);
  ASSERT_TRUE(dm->append_dataset_items(id, new_items(2)));
  EXPECT_EQ(dm->delete_dataset(id), 1);
  EXPECT_EQ(seen["dom_id"], "abc");
  EXPECT_EQ(seen["items"], Json::array());  // the record's default, not the stored list
}

TEST_F(DatasetManagerTest, DeletionRemovesOnlyTheDatasetsOwnFolder) {
  LogCapture log;
  const fs::path victim = tmp.path() / "victim";
  fs::create_directories(victim / "keep");
  std::ofstream(victim / "keep" / "file.txt") << "data";

  // A rewritten work_dir does not redirect the deletion.
  const std::string a = create();
  ASSERT_EQ(dm->update_dataset(a, Json{{"work_dir", victim.string()}}), 1);
  EXPECT_EQ(dm->delete_dataset(a), 1);
  EXPECT_TRUE(fs::exists(victim / "keep" / "file.txt"));
  EXPECT_FALSE(fs::exists(fs::path(work) / a));
  EXPECT_TRUE(contains_message(log.messages(), "which is not its own folder"));

  // A symbolic link named by the id is not followed; the record still goes.
  const std::string b = create();
  fs::remove(fs::path(work) / b);
  fs::create_directory_symlink(victim, fs::path(work) / b);
  log.clear();
  EXPECT_EQ(dm->delete_dataset(b), 1);
  EXPECT_TRUE(fs::exists(victim / "keep" / "file.txt"));
  EXPECT_TRUE(stored(b).is_null());
  EXPECT_TRUE(contains_message(log.messages(), "is a symbolic link"));

  // An empty work_dir: the record is still removed.
  const std::string c = create();
  ASSERT_EQ(dm->update_dataset(c, Json{{"work_dir", ""}}), 1);
  EXPECT_EQ(dm->delete_dataset(c), 1);
  EXPECT_TRUE(stored(c).is_null());

  // A stored id that is no dataset id: no folder is touched, the record goes.
  const std::string d = create();
  execute_sql(db, "UPDATE datasets SET datasets_data = json_set(datasets_data, '$.id', '..') "
                  "WHERE json_extract(datasets_data, '$.id') = '" + d + "'");
  log.clear();
  EXPECT_EQ(dm->delete_dataset(".."), 1);
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_TRUE(contains_message(log.messages(), "is not 32 hexadecimal digits"));

  // A work folder reached through a symbolic link still lets a dataset's own folder go.
  const fs::path link = tmp.path() / "work_link";
  fs::create_directory_symlink(work, link);
  DatasetManager through_link({ds_store, item_store}, link.string(), true);
  std::optional<Dataset> e = through_link.create_dataset(new_dataset());
  ASSERT_TRUE(e);
  EXPECT_EQ(through_link.delete_dataset(e->id()), 1);
  EXPECT_FALSE(fs::exists(fs::path(work) / e->id()));
}

TEST_F(DatasetManagerTest, DependentDeletionsEndOnCyclesAndSelfReferences) {
  // The test's own group type: its hook deletes every id listed under "deps".
  std::vector<std::pair<std::string, int64_t>> nested;
  dm->register_dataset_type(DatasetType::MAP_GROUP,
                            {nullptr, nullptr, [&](DatasetManager& m, const Dataset& d) {
                               for (const Json& dep : d.get("deps")) {
                                 nested.emplace_back(dep.get<std::string>(),
                                                     m.delete_dataset(dep.get<std::string>()));
                               }
                               return true;
                             }});
  const std::string a = create({}, DatasetType::MAP_GROUP);
  const std::string b = create({}, DatasetType::MAP_GROUP);
  const std::string c = create({}, DatasetType::MAP_GROUP);
  const std::string leaf = create();
  ASSERT_TRUE(dm->append_dataset_items(leaf, new_items(2)));
  ASSERT_EQ(dm->update_dataset(a, Json{{"deps", {b, c}}}), 1);
  ASSERT_EQ(dm->update_dataset(b, Json{{"deps", {a, leaf}}}), 1);  // cycle back to a
  ASSERT_EQ(dm->update_dataset(c, Json{{"deps", {c}}}), 1);        // self reference

  EXPECT_EQ(dm->delete_dataset(a), 1);
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {a, 0}, {leaf, 1}, {b, 1}, {c, 0}, {c, 1}};
  EXPECT_EQ(nested, expected);
  for (const std::string& id : {a, b, c, leaf}) {
    EXPECT_TRUE(stored(id).is_null()) << id;
    EXPECT_FALSE(fs::exists(fs::path(work) / id)) << id;
  }
  EXPECT_EQ(item_documents(), 0u);

  // Nothing of the chain is left behind: a later deletion of a new dataset works.
  const std::string again = create();
  EXPECT_EQ(dm->delete_dataset(again), 1);
}

}  // namespace
}  // namespace tolvo::core::testing
