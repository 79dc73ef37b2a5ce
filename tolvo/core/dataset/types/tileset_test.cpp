// Tile sets, 3D tile sets and map groups through a manager built as the processes build it
// (built-in hooks registered), over a real SQLite file and real folders.
#include "tolvo/core/dataset/types/tileset.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/dataset/types/types_test_support.h"
#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;
using testing_records::build;
using testing_records::RecordCase;

using TilesetTest = DatasetStoreFixture;

// The is_directory test has to come first: fs::is_empty throws on a path that does not exist, and
// it would accept a regular file of zero bytes.
bool is_empty_folder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

// Sends each row through the manager and works out the expected path from the id the new record
// got, then compares it with both the returned record and the stored document. The two must agree,
// since later readers see only the stored one.
TEST_F(TilesetTest, LayoutOfEveryKindOfTileSet) {
  struct Case {
    const char* name;
    DatasetType type;
    Json fields;
    const char* file;  // expected file name inside the location folder; none for a folder
  };
  // For MBTiles a missing tileset_type counts as DOM and gives dom.mbtiles. Any given value other
  // than the integer 1 gives dsm.mbtiles, even 0 or 10. The 3D hook ignores storage_type, so its
  // location stays the folder.
  const std::vector<Case> cases = {
      {"folder default", DatasetType::MAP_TILESET, Json::object(), nullptr},
      {"folder given", DatasetType::MAP_TILESET, {{"storage_type", 1}, {"tileset_type", 2}}, nullptr},
      {"mbtiles dom", DatasetType::MAP_TILESET, {{"storage_type", 2}, {"tileset_type", 1}}, "dom.mbtiles"},
      {"mbtiles dom by default", DatasetType::MAP_TILESET, {{"storage_type", 2}}, "dom.mbtiles"},
      {"mbtiles dem", DatasetType::MAP_TILESET, {{"storage_type", 2}, {"tileset_type", 2}}, "dsm.mbtiles"},
      {"mbtiles pnts", DatasetType::MAP_TILESET, {{"storage_type", 2}, {"tileset_type", 10}}, "dsm.mbtiles"},
      {"mbtiles b3dm", DatasetType::MAP_TILESET, {{"storage_type", 2}, {"tileset_type", 11}}, "dsm.mbtiles"},
      {"mbtiles invalid", DatasetType::MAP_TILESET, {{"storage_type", 2}, {"tileset_type", 0}}, "dsm.mbtiles"},
      // Compared by integer value: 2.0 is MBTILES, the text "2" is not; the text "1" is not DOM.
      {"mbtiles as real", DatasetType::MAP_TILESET, {{"storage_type", 2.0}}, "dom.mbtiles"},
      {"storage as text", DatasetType::MAP_TILESET, {{"storage_type", "2"}}, nullptr},
      {"tileset type as text", DatasetType::MAP_TILESET, {{"storage_type", 2}, {"tileset_type", "1"}},
       "dsm.mbtiles"},
      {"3d", DatasetType::MAP_TILESET_3D, Json::object(), nullptr},
      {"3d mbtiles", DatasetType::MAP_TILESET_3D, {{"storage_type", 2}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Dataset> made = dm->create_dataset(new_dataset(c.type, c.fields));
    ASSERT_TRUE(made);
    // For a dataset with the id "abc" the "mbtiles dem" row expects the location
    // <work>/abc/tiles/dsm.mbtiles, and a 3D row expects <work>/abc/tiles3d.
    const fs::path folder =
        fs::path(work) / made->id() / (c.type == DatasetType::MAP_TILESET_3D ? "tiles3d" : "tiles");
    // A null c.file must be caught here, because a path cannot be built from a null character
    // pointer.
    const std::string location = c.file ? (folder / c.file).string() : folder.string();
    EXPECT_EQ(made->location(), location);
    EXPECT_EQ(made->state(), DatasetState::BUILDING);
    EXPECT_TRUE(is_empty_folder(folder));  // the MBTiles file is not created
    const Json doc = stored(made->id());
    EXPECT_EQ(doc["location"], location);
    // BUILDING is stored as its integer value, 10.
    EXPECT_EQ(doc["state"], 10);
  }
}

// The caller gives only the two types. The other values checked below come from the record class,
// and storage_type 2 with tileset_type 2 leads to dsm.mbtiles just as it does for a plain record.
TEST_F(TilesetTest, TypedRecordsAndOptionsTakeTheSameRoad) {
  // A DatasetTilesetNew brings its declared defaults; create_location_folder is not consulted.
  std::optional<Dataset> made = dm->create_dataset(
      DatasetTilesetNew(Json{{"storage_type", 2}, {"tileset_type", 2}}),
      DatasetCreateOptions(Json{{"create_location_folder", false}}));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->location(), (fs::path(work) / made->id() / "tiles" / "dsm.mbtiles").string());
  const Json doc = stored(made->id());
  EXPECT_EQ(doc["tile_size"], Json::array({256, 256}));
  EXPECT_EQ(doc["zooms"], Json::array({0, 0}));
  EXPECT_EQ(doc["geometry"], Json::array({0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(doc["tile_format"], "jpg");
  // 2 is SUBFOLDER_BY_ZOOM, the scheme a new tile set gets when none is given.
  EXPECT_EQ(doc["folder_scheme"], 2);
  // Fields without a default are left out of the document and not stored as null, so the test asks
  // for the key itself.
  for (const char* absent : {"crs", "depth_range", "bands"}) EXPECT_FALSE(doc.contains(absent)) << absent;

  std::optional<Dataset> made3d = dm->create_dataset(DatasetTileset3DNew());
  ASSERT_TRUE(made3d);
  EXPECT_EQ(made3d->location(), (fs::path(work) / made3d->id() / "tiles3d").string());
  // 10 is PNTS, the default of a 3D tile set; nothing was given here.
  EXPECT_EQ(stored(made3d->id())["tileset_type"], 10);
  EXPECT_FALSE(stored(made3d->id()).contains("map_group"));
}

// The location is refused before anything is written. Two messages are expected in this order: the
// hook gives its reason first, then the manager reports that it got no record to store.
TEST_F(TilesetTest, GivenLocationIsRefusedWithoutFolderOrRecord) {
  for (DatasetType type : {DatasetType::MAP_TILESET, DatasetType::MAP_TILESET_3D}) {
    // A capture per pass keeps the messages of the two types apart, so the exact count of two
    // holds for each.
    LogCapture log;
    EXPECT_FALSE(dm->create_dataset(new_dataset(type, {{"location", "/somewhere/else"}})));
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "source existing tileset source is not supported yet.");
    EXPECT_EQ(messages[1], "failed to create dataset object, data validate error.");
    // The work folder is shared by both passes, so a folder left behind by the first type would
    // also fail the second.
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ(ds_store->find_many(Json::object())->size(), 0u);
  }
}

// Calls the hooks directly, so that work_dir can point at a dataset folder prepared in advance.
// Both tiles and tiles3d are made because each hook creates a folder of its own name, and an
// existing one has to be an error, not something to reuse.
TEST_F(TilesetTest, ExistingLocationFolderIsRefused) {
  const fs::path ds_folder = fs::path(work) / "abc";
  fs::create_directories(ds_folder / "tiles");
  fs::create_directories(ds_folder / "tiles3d");
  for (auto hook : {pre_create_tileset, pre_create_tileset_3d}) {
    LogCapture log;
    Dataset record = new_dataset(DatasetType::MAP_TILESET, {{"work_dir", ds_folder.string()}});
    const PreCreateResult result = hook(*dm, record, std::nullopt);
    EXPECT_FALSE(result.record);
    EXPECT_FALSE(result.options);
    // The record is marked BUILDING only once its folder exists, so a refused one keeps the state
    // NONE.
    EXPECT_EQ(record.state(), DatasetState::NONE);
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message holds a path that changes with the temporary folder.
    EXPECT_EQ(messages[0].rfind("failed to create dataset work directory: File exists: '", 0), 0u)
        << messages[0];
  }
  // A record without a work folder is refused rather than given a folder at the root.
  LogCapture log;
  Dataset bare = new_dataset(DatasetType::MAP_TILESET);
  EXPECT_FALSE(pre_create_tileset(*dm, bare, std::nullopt).record);
  EXPECT_TRUE(contains_message(log.messages(), "failed to create dataset work directory: "));
}

// A row with an error expects the build to fail and name that field, down to the element where it
// can: zooms {1.5, 2} is reported as zooms[0], while a list of the wrong length is reported as
// zooms. A row without an error has to build.
TEST(TilesetRecords, Table) {
  // The type numbers are 111 for MAP_TILESET and 112 for MAP_TILESET_3D, and each class refuses
  // the other's. Null is not treated alike everywhere: zooms, bands, map_group and the group's
  // member fields refuse it, while tile_size, crs and depth_range accept it, as the next test
  // shows.
  const std::vector<RecordCase> cases = {
      {.name = "jpeg", .build = build<DatasetTileset>, .input = {{"tile_format", "jpeg"}}, .error = "tile_format"},
      {.name = "png", .build = build<DatasetTileset>, .input = {{"tile_format", "png"}}},
      {.name = "3d type", .build = build<DatasetTileset>, .input = {{"type", 112}}, .error = "type"},
      {.name = "tileset type 3", .build = build<DatasetTileset>, .input = {{"tileset_type", 3}},
       .error = "tileset_type"},
      {.name = "storage 3", .build = build<DatasetTileset>, .input = {{"storage_type", 3}}, .error = "storage_type"},
      {.name = "scheme 3", .build = build<DatasetTileset>, .input = {{"folder_scheme", 3}}, .error = "folder_scheme"},
      {.name = "tile size of one", .build = build<DatasetTileset>, .input = {{"tile_size", {256}}},
       .error = "tile_size"},
      {.name = "zooms of three", .build = build<DatasetTileset>, .input = {{"zooms", {1, 2, 3}}}, .error = "zooms"},
      {.name = "zooms null", .build = build<DatasetTileset>, .input = {{"zooms", nullptr}}, .error = "zooms"},
      {.name = "zooms reals", .build = build<DatasetTileset>, .input = {{"zooms", {1.5, 2}}}, .error = "zooms[0]"},
      {.name = "depth range of one", .build = build<DatasetTileset>, .input = {{"depth_range", {1.0}}},
       .error = "depth_range"},
      {.name = "geometry text", .build = build<DatasetTileset>, .input = {{"geometry", "box"}}, .error = "geometry"},
      {.name = "bands null", .build = build<DatasetTileset>, .input = {{"bands", nullptr}}, .error = "bands"},
      {.name = "crs bad", .build = build<DatasetTileset>, .input = {{"crs", {{"type", "link"}}}}, .error = "crs.type"},
      {.name = "3d given 2d type", .build = build<DatasetTileset3D>, .input = {{"type", 111}}, .error = "type"},
      {.name = "3d map group null", .build = build<DatasetTileset3D>, .input = {{"map_group", nullptr}},
       .error = "map_group"},
      {.name = "3d storage 9", .build = build<DatasetTileset3D>, .input = {{"storage_type", 9}},
       .error = "storage_type"},
      {.name = "group given tileset type", .build = build<DatasetMapGroup>, .input = {{"type", 111}}, .error = "type"},
      {.name = "group dom null", .build = build<DatasetMapGroup>, .input = {{"dom_id", nullptr}}, .error = "dom_id"},
      {.name = "group list null", .build = build<DatasetMapGroup>, .input = {{"flight_plan_id_list", nullptr}},
       .error = "flight_plan_id_list"},
      {.name = "group list number", .build = build<DatasetMapGroup>, .input = {{"flight_plan_id_list", {1}}},
       .error = "flight_plan_id_list[0]"},
      {.name = "options not boolean", .build = build<TilesetCreateOptions>,
       .input = {{"create_location_folder", "no"}}, .error = "create_location_folder"},
      {.name = "options default", .build = build<TilesetCreateOptions>, .input = Json::object(),
       .full = R"({"create_location_folder":true})"},
  };
  testing_records::check_cases(cases);
}

TEST(TilesetRecords, NullsDefaultsAndFreshIds) {
  // Explicit nulls of the optional fields are accepted and left out when stored.
  const DatasetTileset nulls(
      Json{{"live_serve", nullptr}, {"tile_size", nullptr}, {"crs", nullptr}, {"depth_range", nullptr}});
  const Json stored = nulls.to_json(true);
  // bands is in this list although it was not given: it has no default, and an explicit null for
  // it is refused.
  for (const char* absent : {"live_serve", "tile_size", "crs", "depth_range", "bands"}) {
    EXPECT_FALSE(stored.contains(absent)) << absent;
  }
  // geometry may be an object or a list of numbers, and the list need not have the four values of
  // the default: {1, 2, 3} is accepted below, while plain text is refused in the table above.
  const DatasetTileset given(Json{{"geometry", {{"type", "Polygon"}}},
                                  {"depth_range", {1, 2}},
                                  {"crs", {{"properties", {{"name", "EPSG:4326"}}}}},
                                  {"bands", "rgb"}});
  EXPECT_EQ(given.get("geometry"), (Json{{"type", "Polygon"}}));
  EXPECT_EQ(given.get("depth_range"), Json::array({1.0, 2.0}));
  // A crs given without a type is completed with the type "name", and its properties are kept as
  // given.
  EXPECT_EQ(given.get("crs"), (Json{{"type", "name"}, {"properties", {{"name", "EPSG:4326"}}}}));
  EXPECT_EQ(DatasetTileset(Json{{"geometry", {1, 2, 3}}}).get("geometry"), Json::array({1.0, 2.0, 3.0}));
  EXPECT_EQ(DatasetTileset().storage_type(), TilesetStorageType::FOLDER);
  EXPECT_EQ(DatasetTileset3D().tileset_type(), DatasetTilesetType::PNTS);

  // Each value differs from what a new record sets itself (a fresh id, state 0, progress -1.0), so
  // a class that let the caller's value through would fail.
  const Json overridden = {{"id", "mine"}, {"state", 12}, {"progress", 0.5}};
  expect_new_dataset_record<DatasetTilesetNew>(overridden);
  expect_new_dataset_record<DatasetTileset3DNew>(overridden);
  expect_new_dataset_record<DatasetMapGroupNew>(overridden);
}

// ---------------------------------------------------------------------------------------------
// Map groups

class MapGroupTest : public DatasetStoreFixture {
 public:
  // The base set-up must run first, since the recording hook is registered on the manager it
  // provides. The hook keeps a reference to `deleted` and a pointer to this fixture, so no
  // deletion may run after the test object is gone.
  void SetUp() override {
    DatasetStoreFixture::SetUp();
    record_deletions(*dm, DatasetType::DUMMY, deleted, [this] { return item_documents(); });
  }
  // A member dataset (no hooks but the recording one) named `name`.
  std::string member(const std::string& name, Json extra = Json::object()) {
    // Set after `extra` is taken over, so the parameter wins over a name given there. Tests tell
    // the deletions apart by this name.
    extra["name"] = name;
    return create(std::move(extra));
  }
  std::string group(Json fields) { return create(std::move(fields), DatasetType::MAP_GROUP); }

  // Filled in the order the hook runs, and only for datasets of the type DUMMY. Groups and pole
  // collections never show up here, so their fate has to be checked through stored().
  std::vector<DeletionSeen> deleted;
};

TEST_F(MapGroupTest, DeletesItsFourProductsInOrderThenItself) {
  const std::string dom = member("dom"), dsm = member("dsm"), pc = member("pc"), model = member("model");
  const std::string plan = member("plan"), poles = create({}, DatasetType::POLE_COLLECTION);
  // Given in another order than the deletion order.
  const std::string g = group({{"model3d_id", model},
                               {"point_cloud_id", pc},
                               {"dsm_id", dsm},
                               {"dom_id", dom},
                               {"flight_plan_id_list", {plan}},
                               {"pole_collection_id", poles}});
  ASSERT_TRUE(dm->append_dataset_items(g, new_items(2)));
  // The count covers only the dataset that was asked for: five datasets go here, yet the result is
  // 1.
  EXPECT_EQ(dm->delete_dataset(g), 1);
  ASSERT_EQ(deleted.size(), 4u);
  const std::vector<std::string> order = {deleted[0].name, deleted[1].name, deleted[2].name, deleted[3].name};
  EXPECT_EQ(order, (std::vector<std::string>{"dom", "dsm", "pc", "model"}));
  // The group's own items go after its members (the manager deletes nothing before the hook).
  EXPECT_EQ(deleted[3].item_documents, 2u);
  // The two items were still there when the last member went (2 above) and are gone once the group
  // itself is deleted.
  EXPECT_EQ(item_documents(), 0u);
  EXPECT_TRUE(stored(g).is_null());
  EXPECT_FALSE(fs::exists(fs::path(work) / g));
  for (const std::string& id : {dom, dsm, pc, model}) EXPECT_TRUE(stored(id).is_null());
  EXPECT_FALSE(stored(plan).is_null());
  EXPECT_FALSE(stored(poles).is_null());
}

// A member that cannot be deleted is logged and passed over; it must not stop the other members or
// the group. In the first group only dsm goes, and deleting the group still gives 1.
TEST_F(MapGroupTest, MembersThatAreMissingEmptyForeignOrNotText) {
  LogCapture log;
  const std::string dsm = member("dsm");
  const std::string foreign = member("foreign", {{"owner", "someone else"}});
  const std::string missing = "0123456789abcdef0123456789abcdef";
  // Only dsm_id names a member of the same owner; the other fields are empty, missing, foreign
  // or of another JSON kind.
  const std::string g = group({{"dom_id", ""}, {"dsm_id", dsm}, {"point_cloud_id", missing}, {"model3d_id", 7}});
  const std::string g2 = group({{"dom_id", foreign}, {"dsm_id", {{"id", dsm}}}});
  EXPECT_EQ(dm->delete_dataset(g), 1);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].name, "dsm");
  EXPECT_TRUE(contains_message(log.messages(), "failed to get dataset meta: "));
  EXPECT_TRUE(contains_message(log.messages(), "model3d_id is not text"));

  // Cleared so that the checks below see only the messages of the second group.
  log.clear();
  EXPECT_EQ(dm->delete_dataset(g2), 1);
  // Still the one deletion from the first group. The foreign dataset stays because of its owner,
  // and an object holding an id is not accepted in place of the id.
  EXPECT_EQ(deleted.size(), 1u);
  EXPECT_FALSE(stored(foreign).is_null());
  EXPECT_TRUE(contains_message(log.messages(), "dataset " + foreign + " named by dataset " + g2 +
                                                   " belongs to another owner"));
  EXPECT_TRUE(contains_message(log.messages(), "dsm_id is not text"));
}

// Deleting a leads through dom_id to b, and b names a again while a is still being deleted; a also
// names itself. The run has to end with both groups gone and the leaf below b deleted exactly
// once.
TEST_F(MapGroupTest, CyclesAndSelfReferencesEnd) {
  const std::string a = group({});
  const std::string b = group({{"dom_id", a}, {"dsm_id", member("leaf")}});
  // The loop can only be closed by an update, because the id of b is not known when a is created.
  ASSERT_EQ(dm->update_dataset(a, Json{{"dom_id", b}, {"dsm_id", a}}), 1);
  EXPECT_EQ(dm->delete_dataset(a), 1);
  EXPECT_TRUE(stored(a).is_null());
  EXPECT_TRUE(stored(b).is_null());
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].name, "leaf");
}

// Member ids that were never given are missing from the document, while pole_collection_id
// defaults to an empty text. Deleting such a group must work with no member to look up.
TEST_F(MapGroupTest, GroupWithoutMembersIsStoredWithoutThem) {
  std::optional<Dataset> made = dm->create_dataset(DatasetMapGroupNew(Json{{"name", "g"}}));
  ASSERT_TRUE(made);
  const Json doc = stored(made->id());
  // 120 is the stored value of MAP_GROUP.
  EXPECT_EQ(doc["type"], 120);
  EXPECT_EQ(doc["pole_collection_id"], "");
  for (const char* absent : {"dom_id", "dsm_id", "point_cloud_id", "model3d_id", "flight_plan_id_list"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  EXPECT_EQ(dm->delete_dataset(made->id()), 1);
  EXPECT_TRUE(deleted.empty());
}

}  // namespace
}  // namespace tolvo::core::testing
