/*
 * Checks how dataset, item, source and creation-option records are built from JSON, read back and
 * changed. Most checks are rows of one table: a builder, an input, and the expected full text,
 * null-free text or error, all handed to check_cases. Expected dataset texts start from one shared
 * default object, so a row states just the fields that differ from it. The other tests cover what
 * a row can't express: ids that must differ between records, creation rules added to a derived
 * type, and typed accessors with assignments.
 */
#include "tolvo/core/model/dataset_records.h"

#include <set>

#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core {
namespace {

using testing_records::build;
using testing_records::is_fresh_id;
using testing_records::RecordCase;

// Expected texts are dumps of this object, so its number forms pass into them: time_created dumps
// as 0.0 and progress as -1.0, while size and count dump as 0.
const Json kDatasetDefaults = Json::parse(
    R"({"id":"","type":0,"name":"","projects":[],"owner":"","viewer":[],"editor":[],"share":"","origin":"",)"
    R"("time_created":0.0,"time_updated":0.0,"location":"","size":0,"work_dir":"","group":null,"state":0,)"
    R"("progress":-1.0,"log":"","count":0,"item_type":[],"items":[]})");

// The full form of a dataset: the defaults with some fields replaced (or appended, for
// undeclared keys).
std::string dataset_text(const Json& changes) {
  // A copy, because several rows build their text from the same defaults and must not see each
  // other's changes.
  Json out = kDatasetDefaults;
  // Assignment replaces a value whole: giving items as ["i1", "i2"] puts that list in place of the
  // empty one. A key that is not among the defaults, such as camera_config_list, is added.
  for (const auto& [k, v] : changes.items()) out[k] = v;
  return out.dump();
}

TEST(DatasetRecords, Table) {
  // Input of two rows, one building a Dataset and one a DatasetNew. State 12 and progress 0.5
  // differ from the defaults, so the first row shows them kept and the second shows them reset to
  // 0 and -1.0. The work folder holds a "." step and a trailing slash, which both rows expect to
  // be gone: /srv/w/./d1/ becomes /srv/w/d1.
  const Json stored = Json::parse(R"({"id": "d1", "type": 10, "name": "n", "state": 12, "progress": 0.5,
      "work_dir": "/srv/w/./d1/", "count": 2, "items": ["i1", "i2"], "item_type": [0], "group": "g",
      "camera_config_list": [{"camera": {"make": "M"}}]})");
  // Whole doubles are expected to become integers (3.0 gives 3) and integers in a time field to
  // become doubles (5 gives 5.0), but size 1.5 is refused rather than rounded. In
  // C:/data//sets/./a/../b/ the doubled slash and "." vanish and "a/.." cancels out, leaving
  // C:/data/sets/b. "a/.." alone becomes ".", while an empty folder stays empty.
  // new_wrong_kinds_overwritten passes with an id of 5 and a state of "x", since a new record
  // replaces those values whatever their kind; count has no such replacement, so -1 is still
  // refused there.
  const std::vector<RecordCase> cases = {
      {.name = "dataset_defaults", .build = build<Dataset>, .input = Json::object(), .full = kDatasetDefaults.dump(),
       .null_free = [] {
         // Built from a second copy, so that removing a key leaves the defaults used by the other
         // rows whole.
         Json d = kDatasetDefaults;
         // Group is the one default that holds null, so dropping it alone gives the null-free
         // form.
         d.erase("group");
         return d.dump();
       }()},
      {.name = "dataset_coerces", .build = build<Dataset>,
       .input = {{"type", 10.0}, {"count", 3.0}, {"size", 7.0}, {"item_type", {0, 3.0}}, {"time_created", 5}},
       .full = dataset_text({{"type", 10}, {"count", 3}, {"size", 7}, {"item_type", {0, 3}}, {"time_created", 5.0}})},
      // Work folder, in the host's (POSIX) form.
      {.name = "work_dir_trailing", .build = build<Dataset>, .input = {{"work_dir", "/srv/w/ds/"}},
       .full = dataset_text({{"work_dir", "/srv/w/ds"}})},
      {.name = "work_dir_dots", .build = build<Dataset>, .input = {{"work_dir", "C:/data//sets/./a/../b/"}},
       .full = dataset_text({{"work_dir", "C:/data/sets/b"}})},
      {.name = "work_dir_relative", .build = build<Dataset>, .input = {{"work_dir", "a/.."}},
       .full = dataset_text({{"work_dir", "."}})},
      {.name = "work_dir_empty", .build = build<Dataset>, .input = {{"work_dir", ""}}, .full = kDatasetDefaults.dump()},
      {.name = "work_dir_null", .build = build<Dataset>, .input = {{"work_dir", nullptr}}, .error = "work_dir"},
      {.name = "work_dir_number", .build = build<Dataset>, .input = {{"work_dir", 5}}, .error = "work_dir"},
      {.name = "work_dir_list", .build = build<Dataset>, .input = {{"work_dir", {"a"}}}, .error = "work_dir"},
      // Group: null when absent, refused when given null.
      {.name = "group_given", .build = build<Dataset>, .input = {{"group", "g1"}}, .full = dataset_text({{"group", "g1"}})},
      {.name = "group_null", .build = build<Dataset>, .input = {{"group", nullptr}}, .error = "group"},
      {.name = "group_number", .build = build<Dataset>, .input = {{"group", 1}}, .error = "group"},
      // Constraints and enumerations.
      {.name = "count_zero", .build = build<Dataset>, .input = {{"count", 0}}, .full = kDatasetDefaults.dump()},
      {.name = "count_negative", .build = build<Dataset>, .input = {{"count", -1}}, .error = "count"},
      {.name = "count_negative_double", .build = build<Dataset>, .input = {{"count", -1.0}}, .error = "count"},
      {.name = "type_no_member", .build = build<Dataset>, .input = {{"type", 11}}, .error = "type"},
      {.name = "state_no_member", .build = build<Dataset>, .input = {{"state", 16}}, .error = "state"},
      {.name = "item_type_no_member", .build = build<Dataset>, .input = {{"item_type", {4}}}, .error = "item_type[0]"},
      {.name = "items_not_text", .build = build<Dataset>, .input = {{"items", {"i1", 2}}}, .error = "items[1]"},
      {.name = "projects_null", .build = build<Dataset>, .input = {{"projects", nullptr}}, .error = "projects"},
      {.name = "name_null", .build = build<Dataset>, .input = {{"name", nullptr}}, .error = "name"},
      {.name = "size_fraction", .build = build<Dataset>, .input = {{"size", 1.5}}, .error = "size"},
      {.name = "progress_text", .build = build<Dataset>, .input = {{"progress", "0.5"}}, .error = "progress"},
      // Per-type fields survive a pass through the base record.
      {.name = "dataset_keeps_undeclared", .build = build<Dataset>, .input = stored,
       .full = dataset_text({{"id", "d1"}, {"type", 10}, {"name", "n"}, {"state", 12}, {"progress", 0.5},
                             {"work_dir", "/srv/w/d1"}, {"count", 2}, {"items", {"i1", "i2"}}, {"item_type", {0}},
                             {"group", "g"}, {"camera_config_list", stored["camera_config_list"]}})},
      // A dataset being created.
      {.name = "new_from_stored", .build = build<DatasetNew>, .input = stored,
       .full = dataset_text({{"id", "<fresh>"}, {"type", 10}, {"name", "n"}, {"state", 0}, {"progress", -1.0},
                             {"work_dir", "/srv/w/d1"}, {"count", 2}, {"items", {"i1", "i2"}}, {"item_type", {0}},
                             {"group", "g"}, {"camera_config_list", stored["camera_config_list"]}}),
       .fresh = {"id"}},
      {.name = "new_from_empty", .build = build<DatasetNew>, .input = Json::object(),
       .full = dataset_text({{"id", "<fresh>"}}), .fresh = {"id"}},
      {.name = "new_wrong_kinds_overwritten", .build = build<DatasetNew>,
       .input = {{"id", 5}, {"state", "x"}, {"progress", nullptr}}, .full = dataset_text({{"id", "<fresh>"}}),
       .fresh = {"id"}},
      {.name = "new_work_dir", .build = build<DatasetNew>, .input = {{"work_dir", "/srv//w/ds/"}},
       .full = dataset_text({{"id", "<fresh>"}, {"work_dir", "/srv/w/ds"}}), .fresh = {"id"}},
      {.name = "new_count_negative", .build = build<DatasetNew>, .input = {{"count", -1}}, .error = "count"},
      // Items.
      {.name = "item_feature", .build = build<DataItem>, .input = {{"type", 3}}, .full = R"({"id":"","name":"","type":3})"},
      {.name = "item_keeps_undeclared", .build = build<DataItem>,
       .input = Json::parse(R"({"gps": {"latitude": 1}, "type": 0.0, "id": "i1", "rtk": null})"),
       .full = R"({"id":"i1","name":"","type":0,"gps":{"latitude":1},"rtk":null})"},
      {.name = "item_without_type", .build = build<DataItem>, .input = {{"id", "i1"}}, .error = "type"},
      {.name = "item_type_no_member", .build = build<DataItem>, .input = {{"type", 4}}, .error = "type"},
      {.name = "new_item_from_type", .build = build<DataItemNew>, .input = {{"type", 0}},
       .full = R"({"id":"<fresh>","name":"","type":0})", .fresh = {"id"}},
      {.name = "new_item_id_replaced", .build = build<DataItemNew>, .input = {{"type", 1}, {"id", "given"}, {"x", 1}},
       .full = R"({"id":"<fresh>","name":"","type":1,"x":1})", .fresh = {"id"}},
      {.name = "new_item_without_type", .build = build<DataItemNew>, .input = Json::object(), .error = "type"},
      // Sources.
      {.name = "source_directory", .build = build<DataSource>, .input = {{"type", 1}, {"uri", "/img"}, {"extra", 1}},
       .full = R"({"type":1,"location":"","uri":"/img","credentials":"","folder_scheme":"","camera_config_list":null,)"
               R"("image_tree":[]})",
       .null_free = R"({"type":1,"location":"","uri":"/img","credentials":"","folder_scheme":"","image_tree":[]})"},
      {.name = "source_tree_as_given", .build = build<DataSource>,
       .input = Json::parse(R"({"type": 2.0, "image_tree": [{"a": null}, 1, "x"]})"),
       .null_free = R"({"type":2,"location":"","uri":"","credentials":"","folder_scheme":"","image_tree":[{"a":null},1,"x"]})"},
      {.name = "source_cameras_built", .build = build<DataSource>,
       .input = Json::parse(R"({"type": 1, "camera_config_list": [{"camera": {"make": "M"}, "focal_length": 8}]})"),
       .null_free = R"({"type":1,"location":"","uri":"","credentials":"","folder_scheme":"","camera_config_list":)"
                    R"([{"camera":{"make":"M","model":"","body_sn":"","lens_make":"","lens_model":"","lens_sn":""},)"
                    R"("focal_length":8.0}],"image_tree":[]})"},
      {.name = "source_camera_without_camera", .build = build<DataSource>,
       .input = Json::parse(R"({"type": 1, "camera_config_list": [{"camera": {}}, {"focal_length": 8}]})"),
       .error = "camera_config_list[1].camera"},
      {.name = "source_without_type", .build = build<DataSource>, .input = {{"uri", "/img"}}, .error = "type"},
      {.name = "source_type_no_member", .build = build<DataSource>, .input = {{"type", 3}}, .error = "type"},
      {.name = "source_tree_null", .build = build<DataSource>, .input = {{"type", 2}, {"image_tree", nullptr}},
       .error = "image_tree"},
      // Creation options hold whatever they are given.
      {.name = "create_options", .build = build<DatasetCreateOptions>,
       .input = Json::parse(R"({"b": null, "a": {"x": [1, null]}, "source": {"type": 1}})"),
       .full = R"({"b":null,"a":{"x":[1,null]},"source":{"type":1}})"},
  };
  // In the source rows, the null-free form leaves out a null camera_config_list but keeps the
  // nulls inside image_tree, whose entries come back as given. In source_camera_without_camera the
  // first entry, with an empty camera object, is accepted, and the error points at index 1, where
  // the camera is missing.
  testing_records::check_cases(cases);
}

// Dataset and item ids go into one set, so a dataset id that equals an item id fails the test just
// as a repeat within one kind does.
TEST(DatasetRecords, NewRecordsNeverShareAnId) {
  std::set<std::string> ids;
  // Twenty rounds of two inserts give 40 ids. A set drops duplicates, so a single repeat would
  // leave 39.
  for (int i = 0; i < 20; ++i) {
    ids.insert(DatasetNew().id());
    // An item has to be given its type, as the table's new_item_without_type row shows, whereas a
    // new dataset can be built from nothing.
    ids.insert(DataItemNew(Json{{"type", 0}}).id());
  }
  EXPECT_EQ(ids.size(), 40u);
}

// Applies the creation rules to a type two steps away from Dataset, to show that they don't depend
// on DatasetNew itself. The id, state and progress are replaced and the work folder is tidied,
// while a field declared by the derived type passes through.
TEST(DatasetRecords, PerTypeNewRecordsCarryTheSameRules) {
  // Both definitions are static and so live until the program ends, longer than the record built
  // on them. This one has to come first because the next takes it as its base.
  static const RecordType image_set =
      RecordType::define("ImageSetLike").base(Dataset::type()).field("source_count", Integer{}, 0);
  static const RecordType image_set_new =
      add_new_dataset_rules(RecordType::define("ImageSetLikeNew").base(image_set));
  // Each field that the rules replace is given a value other than the expected one, so a rule that
  // failed to run would show.
  Record r(image_set_new, Json{{"id", "d1"}, {"state", 12}, {"progress", 1.0}, {"work_dir", "/a/b/"}, {"source_count", 2}});
  // The id differs from one build to the next, so a predicate checks it in place of a fixed text.
  EXPECT_TRUE(is_fresh_id(r.get("id")));
  EXPECT_EQ(r.get("state"), 0);
  EXPECT_EQ(r.get("progress"), -1.0);
  EXPECT_EQ(r.get("work_dir"), "/a/b");
  // The expected 2 differs from the field's default of 0, so this also fails if the given value is
  // lost on the way through the base types.
  EXPECT_EQ(r.get("source_count"), 2);
}

// Reads fields through their typed accessors, including numbers as enumerators (type 111 as
// MAP_TILESET, state 12 as COMPLETE), then assigns new values and reads them again.
TEST(DatasetRecords, TypedAccessorsAndAssignments) {
  Dataset d(Json::parse(R"({"id": "d1", "type": 111, "owner": "u1", "viewer": ["u2"], "origin": "t1",
      "location": "/tiles", "work_dir": "/w/d1", "state": 12, "progress": 0.5, "count": 2, "items": ["a", "b"],
      "item_type": [0, 3]})"));
  EXPECT_EQ(d.id(), "d1");
  EXPECT_EQ(d.dataset_type(), DatasetType::MAP_TILESET);
  EXPECT_EQ(d.owner(), "u1");
  EXPECT_EQ(d.viewer(), std::vector<std::string>{"u2"});
  EXPECT_TRUE(d.editor().empty());
  EXPECT_EQ(d.origin(), "t1");
  EXPECT_EQ(d.location(), "/tiles");
  // The input has no group, so the stored value is the null default and the accessor reports no
  // value.
  EXPECT_FALSE(d.group());
  EXPECT_EQ(d.state(), DatasetState::COMPLETE);
  EXPECT_EQ(d.progress(), 0.5);
  EXPECT_EQ(d.count(), 2);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The one-element list for viewer has no comma and needs none.
  EXPECT_EQ(d.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.item_type(), (std::vector<DataItemType>{DataItemType::IMAGE, DataItemType::GEOJSON_FEATURE}));

  // Assignments run no rule: the work folder is stored as assigned.
  d.set_work_dir("/w/./d2/");
  d.set_state(DatasetState::BUILDING);
  d.set_items({"a", "b", "c"});
  d.set_count(3);
  d.set_time_created(12.5);
  EXPECT_EQ(d.work_dir(), "/w/./d2/");
  // The enumerator assigned above appears in the JSON as its number, 10 for BUILDING.
  EXPECT_EQ(d.to_json()["state"], 10);
  EXPECT_EQ(d.items().size(), 3u);
  EXPECT_EQ(d.time_created(), 12.5);

  DataSource source(Json::parse(R"({"type": 1, "uri": "/img", "camera_config_list": [{"camera": {"model": "X"}}]})"));
  EXPECT_EQ(source.source_type(), DataSourceType::DIRECTORY);
  EXPECT_EQ(source.uri(), "/img");
  // Asserted, like the size below, so that the test stops here instead of indexing into a list
  // that isn't there.
  ASSERT_TRUE(source.has_camera_config_list());
  ASSERT_EQ(source.camera_config_list().size(), 1u);
  EXPECT_EQ(source.camera_config_list()[0].camera().model(), "X");
  EXPECT_TRUE(source.image_tree().empty());
  // A source given nothing but its type keeps the null default for its cameras, which counts as
  // having no list.
  EXPECT_FALSE(DataSource(Json{{"type", 0}}).has_camera_config_list());

  DataItem item(Json{{"type", 1}, {"name", "clip"}});
  EXPECT_EQ(item.data_item_type(), DataItemType::VIDEO);
  EXPECT_EQ(item.name(), "clip");
}

}  // namespace
}  // namespace tolvo::core
