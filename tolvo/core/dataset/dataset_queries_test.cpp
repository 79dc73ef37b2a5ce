// Reads, updates, appends, change subscriptions and store names against real SQLite files.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/dataset_test_support.h"

namespace tolvo::core::testing {
namespace {

using DatasetQueriesTest = DatasetStoreFixture;

// A missing list and an empty one both come out as an empty vector, so a caller that must tell
// them apart checks has_value() first. Null elements become "<null>" because a null document has
// no "name" to read, and a single-item read can return one.
std::vector<std::string> names_of(const std::optional<std::vector<Json>>& docs) {
  std::vector<std::string> out;
  if (!docs) return out;
  for (const Json& d : *docs) out.push_back(d.is_null() ? "<null>" : d["name"].get<std::string>());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST_F(DatasetQueriesTest, ItemSlices) {
  // The dataset keeps an ordered list of item ids, and the item documents sit in their own store.
  // Each slice below is cut from the id list first, and only then are documents fetched.
  const std::string id = create();
  std::vector<DataItem> items;
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    items.push_back(DataItemNew(Json{{"name", n}, {"type", 0}}));
  }
  ASSERT_TRUE(dm->append_dataset_items(id, items));

  // The two read counts show which branch of get_dataset_items ran, since the returned names alone
  // could come from either query.
  struct Case {
    int64_t start;
    int64_t count;
    std::vector<std::string> names;
    int single_reads;  // item documents read by a single-document query
    int list_reads;
  };
  // Worked cases with five items: start -2, count 5 gives first = 3, and since 5 exceeds the 2 ids
  // left, the slice ends at 5: "d", "e". A count below 1 means the whole list, so start 3, count 0
  // also runs to the end. Start -5 is the first item, while -6 and 5 lie outside the list and
  // return before any item read.
  const std::vector<Case> cases = {
      {0, 1, {"a"}, 1, 0},
      {1, 2, {"b", "c"}, 0, 1},
      {-2, 1, {"d"}, 1, 0},
      {-2, 5, {"d", "e"}, 0, 1},
      {3, 0, {"d", "e"}, 0, 1},
      {-5, 1, {"a"}, 1, 0},
      {-6, 1, {}, 0, 0},
      {5, 1, {}, 0, 0},
      {4, 3, {"e"}, 0, 1},  // the list query with a one-element id list
      {0, -1, {"a", "b", "c", "d", "e"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " count " << c.count);
    // The counters start afresh here, so the expected numbers below belong to this case alone; the
    // append above also used this store.
    item_store->reset();
    auto got = dm->get_dataset_items(id, c.start, c.count);
    ASSERT_TRUE(got.has_value());
    // Compared as a sequence, so a multi-item slice must come back in the order of the dataset's
    // id list.
    EXPECT_EQ(names_of(got), c.names);
    EXPECT_EQ(item_store->find_one_calls, c.single_reads);
    EXPECT_EQ(item_store->find_many_calls, c.list_reads);
    for (const Json& doc : *got) EXPECT_FALSE(doc.contains("_id"));
  }
  // With the default arguments just the first item is returned, not the whole list.
  EXPECT_EQ(names_of(dm->get_dataset_items(id)), std::vector<std::string>{"a"});

  // Unknown dataset, no items: empty.
  EXPECT_TRUE(dm->get_dataset_items("unknown", 0, 3)->empty());
  EXPECT_TRUE(dm->get_dataset_items(create(), 0, 3)->empty());

  // A missing item document: a null element alone, nothing within a longer slice.
  item_store->delete_one(Json{{"id", stored_item_ids(id)[1]}});
  // Only the item document was deleted; its id still stands at position 1 of the dataset's list. A
  // one-item read therefore finds no document and returns a null element, whereas the list query
  // below matches the ids that still have one and returns two elements for three ids.
  EXPECT_EQ(names_of(dm->get_dataset_items(id, 1, 1)), std::vector<std::string>{"<null>"});
  EXPECT_EQ(names_of(dm->get_dataset_items(id, 0, 3)), (std::vector<std::string>{"a", "c"}));
}

TEST_F(DatasetQueriesTest, MetadataLeavesOutItems) {
  const std::string a = create(Json{{"name", "first"}});
  const std::string b = create(Json{{"name", "second"}});
  ASSERT_TRUE(dm->append_dataset_items(a, new_items(2)));
  std::optional<Json> meta = dm->get_dataset_meta(a);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["name"], "first");
  // The count comes from the stored member that the append raised together with the id list, so it
  // can be read without loading the items.
  EXPECT_EQ((*meta)["count"], 2);
  EXPECT_FALSE(meta->contains("items"));
  EXPECT_FALSE(meta->contains("_id"));
  EXPECT_FALSE(dm->get_dataset_meta("unknown"));

  // Dataset a has item ids and b has none, so the list read must leave the member out for both
  // kinds of document.
  std::optional<std::vector<Json>> all = dm->get_dataset_meta_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const Json& d : *all) EXPECT_FALSE(d.contains("items"));
  (void)b;
}

// ---------------------------------------------------------------------------------------------
// Updates

TEST_F(DatasetQueriesTest, UpdateFlattensNestedMappings) {
  const std::string id = create(Json{{"camera", {{"make", "old"}, {"model", "m1"}}}});
  // The nested mapping becomes the key camera.make, which is applied to the stored document, so
  // camera.model survives. The array under tags is not split up but set as one value.
  EXPECT_EQ(dm->update_dataset(id, Json{{"camera", {{"make", "new"}}}, {"tags", {1, 2}}}), 1);
  Json doc = stored(id);
  EXPECT_EQ(doc["camera"], (Json{{"make", "new"}, {"model", "m1"}}));
  EXPECT_EQ(doc["tags"], (Json{1, 2}));
  // A dotted key addresses the nested member too.
  EXPECT_EQ(dm->update_dataset(id, Json{{"camera.model", "m2"}}), 1);
  EXPECT_EQ(stored(id)["camera"]["model"], "m2");

  LogCapture log;
  // Nothing is left to set, so the store is handed an empty $set and answers -1.
  EXPECT_EQ(dm->update_dataset(id, Json::object()), -1);
  // An empty nested mapping flattens to no key at all. It doesn't clear the camera member, as the
  // check below confirms.
  EXPECT_EQ(dm->update_dataset(id, Json{{"camera", Json::object()}}), -1);
  EXPECT_EQ(stored(id)["camera"], (Json{{"make", "new"}, {"model", "m2"}}));
  // No document matches, so the check inside the transaction never runs and the result is 0. That
  // keeps "not found" apart from -1.
  EXPECT_EQ(dm->update_dataset("unknown", Json{{"name", "x"}}), 0);

  // A key that flattens twice to one path is refused and nothing is written.
  EXPECT_THROW(dm->update_dataset(id, Json{{"name", "changed"}, {"camera.make", "a"},
                                           {"camera", {{"make", "b"}}}}),
               std::invalid_argument);
  // Flattening fails before any store call, so this is an exception and not a -1 result.
  EXPECT_THROW(dm->update_dataset(id, Json::array()), std::invalid_argument);
  EXPECT_NE(stored(id)["name"], "changed");

  // Keys are paths for the store, never SQL: odd names are stored as members.
  EXPECT_EQ(dm->update_dataset(id, Json{{"it's", "q"}, {"a\"b", 1}}), 1);
  EXPECT_EQ(stored(id)["it's"], "q");
}

TEST_F(DatasetQueriesTest, UpdateDropsItemsCountIdAndNullGroup) {
  const std::string id = create(Json{{"group", "g1"}});
  const std::string other = create();
  ASSERT_TRUE(dm->append_dataset_items(id, new_items(2)));
  const std::vector<std::string> items_before = stored_item_ids(id);
  // The lambda uses EXPECT_TRUE because ASSERT_TRUE needs a function returning void, and this one
  // returns the ids.
  const std::vector<std::string> other_items = [&] {
    EXPECT_TRUE(dm->append_dataset_items(other, new_items(1)));
    return stored_item_ids(other);
  }();

  LogCapture log;
  // An edited copy of the metadata, as a front end sends it back, with forbidden keys in every
  // spelling the store's path reading would take for them.
  Json meta = *dm->get_dataset_meta(id);
  // The one real change in the copy. It must get through although the forbidden keys around it are
  // dropped; dropping a key does not refuse the update.
  meta["name"] = "renamed";
  meta["items"] = other_items;
  meta["count"] = 0;
  meta["group"] = nullptr;
  meta["id"] = other;
  meta["items.0"] = other_items[0];
  meta["items[1]"] = other_items[0];
  meta["\"items\""] = other_items;
  meta["count.x"] = 3;
  EXPECT_EQ(dm->update_dataset(id, meta), 1);

  Json doc = stored(id);
  EXPECT_EQ(doc["name"], "renamed");
  EXPECT_EQ(doc["group"], "g1");
  EXPECT_EQ(doc["count"], 2);
  EXPECT_EQ(stored_item_ids(id), items_before);
  for (const char* key : {"items", "count", "group", "id", "items.0", "items[1]", "\"items\"", "count.x"}) {
    // A null group is dropped with its own message, without the ": key " wording, hence the second
    // alternative.
    EXPECT_TRUE(contains_message(log.messages(), std::string(": key ") + key) ||
                (std::string(key) == "group" && contains_message(log.messages(), "group set to null")))
        << key;
  }
  // Nothing left to set: -1.
  EXPECT_EQ(dm->update_dataset(id, Json{{"items", Json::array()}, {"count", 0}}), -1);
  // A dataset with a rewritten-looking copy can still be deleted with its own items only.
  EXPECT_EQ(dm->delete_dataset(id), 1);
  // Deletion takes the item ids from the dataset's own list. Had the update let other_items in,
  // deleting this dataset would have removed the other dataset's item document.
  EXPECT_EQ(stored_item_ids(other), other_items);
  // Two items were added to the first dataset and one to the other; the two went with their
  // dataset.
  EXPECT_EQ(item_documents(), 1u);
  // Only a null group is dropped; a text value is written as usual.
  EXPECT_EQ(dm->update_dataset(other, Json{{"group", "g2"}}), 1);
  EXPECT_EQ(stored(other)["group"], "g2");
}

// An update whose result would no longer validate, or that sets DELETING, is refused whole: the
// stored document stays byte for byte as it was.
TEST_F(DatasetQueriesTest, UpdatesThatBreakTheRecordAreRefusedAndWriteNothing) {
  // These three datasets are shared by the cases below. That works because a refused update writes
  // nothing, so each case starts from the same document.
  const std::string plain = create(Json{{"name", "p"}});
  const std::string images =
      create(Json{{"camera_configs", Json::array({Json{{"camera", {{"make", "M"}}}, {"focal_length", 8.8}}})}},
             DatasetType::IMAGE_SET);
  const std::string group = create(Json{{"flight_plan_id_list", Json::array({"a"})}}, DatasetType::MAP_GROUP);
  struct Case {
    const char* name;
    std::string id;
    Json update;
  };
  // Plain cases fail the general dataset record or the DELETING rule. The image set and map group
  // cases use members checked by the record of the stored type. In the mapping case, {"0":
  // {"focal_length": "x"}} under camera_configs flattens to camera_configs.0.focal_length, the
  // same path as the case before it.
  const std::vector<Case> cases = {
      {"unknown state", plain, {{"state", 99}}},
      {"negative state", plain, {{"state", -5}}},
      {"state as text", plain, {{"state", "COMPLETE"}}},
      {"state DELETING", plain, {{"state", 14}}},
      {"state DELETING as a float", plain, {{"state", 14.0}}},
      {"time as text", plain, {{"time_created", "yesterday"}}},
      {"null time", plain, {{"time_created", nullptr}}},
      {"progress as text", plain, {{"progress", "x"}}},
      {"unknown type", plain, {{"type", 99999}}},
      {"type as text", plain, {{"type", "x"}}},
      {"list as text", plain, {{"viewer", "x"}}},
      {"list entry of another kind", plain, {{"viewer", {1}}}},
      {"list entry by its position", plain, {{"projects.0", 1}}},
      {"negative size", plain, {{"size", "big"}}},
      {"good member beside a bad one", plain, {{"name", "changed"}, {"state", 99}}},
      {"image set: configs as text", images, {{"camera_configs", "x"}}},
      {"image set: a config member by its path", images, {{"camera_configs.0.focal_length", "long"}}},
      {"image set: nested through a mapping", images, {{"camera_configs", {{"0", {{"focal_length", "x"}}}}}}},
      {"image set: video items", images, {{"item_type", {1}}}},
      {"image set: another type", images, {{"type", 120}}},
      {"map group: member id of another kind", group, {{"dom_id", 5}}},
      {"map group: plan list as text", group, {{"flight_plan_id_list", "x"}}},
      {"map group: plan entry of another kind", group, {{"flight_plan_id_list.0", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = stored(c.id);
    LogCapture log;
    EXPECT_EQ(dm->update_dataset(c.id, c.update), -1);
    EXPECT_EQ(stored(c.id), before);
    // An update with nothing to set also gives -1, so the log message is what proves that the
    // check refused this one.
    EXPECT_TRUE(contains_message(log.messages(), "update of dataset " + c.id + " refused: "));
  }
  // Not a mapping: an argument error, nothing written.
  for (const Json& update : {Json::array({1}), Json("x"), Json(5), Json(nullptr)}) {
    // Null counts as a non-mapping too, not as an empty update: it throws, while an empty object
    // gives -1.
    SCOPED_TRACE(update.dump());
    const Json before = stored(plain);
    EXPECT_THROW(dm->update_dataset(plain, update), std::invalid_argument);
    EXPECT_EQ(stored(plain), before);
  }

  // Updates that keep the records valid go through, nested paths included.
  EXPECT_EQ(dm->update_dataset(plain, Json{{"state", 13}, {"progress", 1}}), 1);
  EXPECT_EQ(stored(plain)["state"], 13);
  EXPECT_EQ(dm->update_dataset(images, Json{{"camera_configs.0.focal_length", 24}}), 1);
  EXPECT_EQ(stored(images)["camera_configs"][0]["focal_length"], 24);
  // The stored list is ["a"], so index 1 is just past its end and the update appends "b".
  EXPECT_EQ(dm->update_dataset(group, Json{{"flight_plan_id_list.1", "b"}, {"dom_id", "d"}}), 1);
  EXPECT_EQ(stored(group)["flight_plan_id_list"], Json::array({"a", "b"}));
}

// The type's record is kept where it held; a document that never held it (a flight plan created
// from a bare dataset record) can still be updated. A document broken by hand can be repaired,
// and one being deleted takes no update at all.
TEST_F(DatasetQueriesTest, UpdatesRepairButDoNotReviveOrMarkDeleting) {
  const std::string bare_plan = create(Json::object(), DatasetType::FLIGHT_PLAN);
  // The flight plan record did not hold before the update, so it is not demanded afterwards. The
  // general dataset record is still checked, which is why the text progress below is refused.
  EXPECT_EQ(dm->update_dataset(bare_plan, Json{{"progress", 0.5}}), 1);
  EXPECT_EQ(dm->update_dataset(bare_plan, Json{{"progress", "x"}}), -1);

  const std::string broken = create();
  // Written straight to the document, since update_dataset would refuse both values.
  write_by_hand(broken, "state", 99);
  write_by_hand(broken, "time_created", "yesterday");
  // The whole resulting document is checked, not just the changed key: state is now good, but
  // time_created is still text. A repair has to fix every broken member in one update.
  EXPECT_EQ(dm->update_dataset(broken, Json{{"state", 12}}), -1);  // still not a dataset
  EXPECT_EQ(dm->update_dataset(broken, Json{{"state", 12}, {"time_created", 1.5}}), 1);
  EXPECT_NO_THROW(Dataset(*dm->get_dataset_meta(broken)));

  const std::string deleting = create();
  write_by_hand(deleting, "state", static_cast<int>(DatasetState::DELETING));
  const Json before = stored(deleting);
  // The state is tested on the document before the update, so neither a new valid state nor a
  // change to an unrelated member gets through.
  for (const Json& update : {Json{{"state", 12}}, Json{{"name", "x"}}}) {
    EXPECT_EQ(dm->update_dataset(deleting, update), -1) << update.dump();
    EXPECT_EQ(stored(deleting), before);
  }
}

// ---------------------------------------------------------------------------------------------
// Appends

TEST_F(DatasetQueriesTest, AppendsAreOneInsertAndOneUpdate) {
  const std::string id = create();
  ds_store->reset();
  item_store->reset();
  EXPECT_FALSE(dm->append_dataset_items(id, {}));
  // An empty list returns before any store call, including the lookup made for views.
  EXPECT_EQ(ds_store->calls() + item_store->calls(), 0);

  // A single item takes the insert_one path and a plain $push; the 250 below take insert_many and
  // $push with $each. Either way the id list and the count change in one update_one.
  std::vector<DataItem> one = new_items(1, "single");
  EXPECT_TRUE(dm->append_dataset_items(id, one));
  EXPECT_EQ(item_store->insert_one_calls, 1);
  EXPECT_EQ(ds_store->update_one_calls, 1);
  EXPECT_EQ(stored_item_ids(id), std::vector<std::string>{one[0].id()});
  EXPECT_EQ(stored(id)["count"], 1);

  ds_store->reset();
  item_store->reset();
  std::vector<DataItem> many = new_items(250);
  EXPECT_TRUE(dm->append_dataset_items(id, many));
  EXPECT_EQ(item_store->insert_many_calls, 1);
  EXPECT_EQ(item_store->insert_one_calls, 0);
  EXPECT_EQ(ds_store->update_one_calls, 1);
  std::vector<std::string> expected{one[0].id()};
  for (const DataItem& item : many) expected.push_back(item.id());
  EXPECT_EQ(stored_item_ids(id), expected);
  // One from the first append plus 250 from the second.
  EXPECT_EQ(stored(id)["count"], 251);
  // Item documents are stored without their null members, in list order.
  auto docs = dm->get_dataset_items(id, 1, 3);
  EXPECT_EQ(names_of(docs), (std::vector<std::string>{"item0", "item1", "item2"}));

  // An unknown dataset: the items are stored, the append reports failure.
  const size_t before = item_documents();
  // This store is not opened on a view, so no lookup comes first: the items are inserted, then the
  // dataset update matches nothing and gives 0.
  EXPECT_FALSE(dm->append_dataset_items("unknown", new_items(3)));
  EXPECT_EQ(item_documents(), before + 3);
}

TEST_F(DatasetQueriesTest, FailedInsertLeavesTheDatasetUntouched) {
  const std::string id = create();
  LogCapture log;
  // SQLite accepts a trigger that names a table which does not exist and fails only when it fires,
  // so each insert into items now raises an error.
  execute_sql(db, "CREATE TRIGGER no_items BEFORE INSERT ON items BEGIN "
                  "INSERT INTO missing_table VALUES (1); END;");
  ds_store->reset();
  EXPECT_FALSE(dm->append_dataset_items(id, new_items(2)));
  // After a failed insert the id list passed on is empty, and the append stops before the dataset
  // store. Otherwise the dataset would list ids without documents and a wrong count.
  EXPECT_EQ(ds_store->update_one_calls, 0);
  EXPECT_EQ(stored(id)["count"], 0);
  EXPECT_TRUE(contains_message(log.messages(), "SQLite3 error: "));
}

// ---------------------------------------------------------------------------------------------
// A dataset store opened on a view

TEST_F(DatasetQueriesTest, ViewLimitsReadsUpdatesAndAppends) {
  const std::string mine = create(Json{{"owner", "A"}});
  const std::string theirs = create(Json{{"owner", "B"}});
  ASSERT_TRUE(ds_store->create_view("A_datasets", Json::parse(R"([{"owner": "A"}])")));
  // Same table as the fixture's store, but reads go through the view. Because target and
  // collection now differ, appends look the dataset up first.
  auto view_store = std::make_shared<TolvoDatabaseSqlite>(db, "datasets", "A_datasets");
  DatasetManager a_dm({view_store, item_store}, work, true);

  DatasetDatabaseNames names = a_dm.database_names();
  // The reported name is the view, not the table beneath it.
  EXPECT_EQ(names.datasets, (std::pair<std::string, std::string>{db, "A_datasets"}));
  EXPECT_EQ(names.items, (std::pair<std::string, std::string>{db, "items"}));
  EXPECT_EQ(names.work_dir, work);

  std::optional<std::vector<Json>> all = a_dm.get_dataset_meta_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]["id"], mine);

  // A dataset outside the view looks like an unknown one: 0, not a refusal with -1.
  EXPECT_EQ(a_dm.update_dataset(theirs, Json{{"name", "taken"}}), 0);
  EXPECT_NE(stored(theirs)["name"], "taken");
  EXPECT_EQ(a_dm.update_dataset(mine, Json{{"name", "kept"}}), 1);
  EXPECT_EQ(stored(mine)["name"], "kept");

  const size_t before = item_documents();
  EXPECT_FALSE(a_dm.append_dataset_items(theirs, new_items(2)));
  // The view lookup comes before the insert, so no item documents are left behind, unlike an
  // append to an unknown dataset on a store without a view.
  EXPECT_EQ(item_documents(), before);
  EXPECT_EQ(stored(theirs)["count"], 0);
  EXPECT_TRUE(a_dm.append_dataset_items(mine, new_items(2)));
  EXPECT_EQ(stored(mine)["count"], 2);

  EXPECT_EQ(a_dm.delete_dataset(theirs), 0);
  EXPECT_FALSE(stored(theirs).is_null());
}

// ---------------------------------------------------------------------------------------------
// Change subscriptions

TEST_F(DatasetQueriesTest, SubscribeAndUnsubscribeInstallAndDropTriggers) {
  // The table must exist before changes are recorded, as the triggers write their rows into it.
  execute_sql(db, "CREATE TABLE changes (id INTEGER PRIMARY KEY, action TEXT, value JSON, "
                  "collection TEXT)");
  // Queries the schema anew on each call, so it shows the triggers present at that moment.
  auto triggers = [&] {
    return query_texts(db, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name");
  };
  DatabaseConfig config(Json{{"name", db}, {"collection", "changes"}});
  dm->unsubscribe_change(config);  // never subscribed: nothing happens
  EXPECT_TRUE(triggers().empty());

  dm->subscribe_change(config, {"items"});
  EXPECT_EQ(triggers().size(), 3u);
  const std::string id = create();
  ASSERT_TRUE(dm->append_dataset_items(id, new_items(1)));
  const std::vector<std::string> rows =
      query_texts(db, "SELECT action || ':' || json_extract(value, '$.new.count') FROM changes "
                      "WHERE action = 'update'");
  // The append changes the id list and the count in one statement, so it leaves one update row,
  // already carrying the new count of 1.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "update:1");
  // The append did change items, but json_extract gives NULL for a path that is absent, so no row
  // here means the ignored field was left out of the recorded value.
  EXPECT_TRUE(query_texts(db, "SELECT value FROM changes WHERE action = 'update' AND "
                              "json_extract(value, '$.new.items') IS NOT NULL").empty());

  dm->unsubscribe_change(config);
  EXPECT_TRUE(triggers().empty());
}

}  // namespace
}  // namespace tolvo::core::testing
