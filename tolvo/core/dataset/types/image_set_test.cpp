// Image-set records, camera configuration keys and the pre-create and pre-delete hooks.
#include "tolvo/core/dataset/types/image_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/dataset/types/types_test_support.h"

namespace tolvo::core::testing {
namespace {

using testing_records::build;
using testing_records::keys_of;
using testing_records::RecordCase;

// A refused record is identified by the path of the offending member, down to places such as
// camera_configs[0].camera; a reason is given only where the message text matters too. The bare
// stored item shows the defaults filled in once null members are left out.
TEST(ImageSetRecords, Table) {
  const std::vector<RecordCase> cases = {
      {.name = "item without uri", .build = build<DataItemImageNew>, .input = Json::object(), .error = "uri",
       .reason = "uri is required"},
      {.name = "item empty uri", .build = build<DataItemImageNew>, .input = {{"uri", ""}}, .error = "uri",
       .reason = "uri is required"},
      {.name = "item null uri", .build = build<DataItemImageNew>, .input = {{"uri", nullptr}}, .error = "uri",
       .reason = "uri is required"},
      {.name = "item uri number", .build = build<DataItemImageNew>, .input = {{"uri", 5}}, .error = "uri"},
      {.name = "stored item video", .build = build<DataItemImage>, .input = {{"type", 1}}, .error = "type"},
      {.name = "item thumbnail number", .build = build<DataItemImageNew>, .input = {{"uri", "a"}, {"thumbnail", 1}},
       .error = "thumbnail"},
      {.name = "item resolution of three", .build = build<DataItemImageNew>,
       .input = {{"uri", "a"}, {"resolution", {1, 2, 3}}}, .error = "resolution"},
      {.name = "item bare", .build = build<DataItemImage>, .input = {{"id", "i"}, {"name", "n"}, {"uri", "u"}},
       .null_free = R"({"id":"i","name":"n","type":0,"uri":"u","format":""})"},
      {.name = "set of another type", .build = build<DatasetImageSet>, .input = {{"type", 100}}, .error = "type"},
      {.name = "set of videos", .build = build<DatasetImageSet>, .input = {{"item_type", {1}}}, .error = "item_type"},
      {.name = "set config without camera", .build = build<DatasetImageSet>,
       .input = {{"camera_configs", {Json::object()}}}, .error = "camera_configs[0].camera"},
      {.name = "options source without type", .build = build<ImageSetCreateOptions>,
       .input = {{"source", {{"uri", "/x"}}}}, .error = "source.type"},
      {.name = "options flag text", .build = build<ImageSetCreateOptions>, .input = {{"build_after_creation", "yes"}},
       .error = "build_after_creation"},
  };
  testing_records::check_cases(cases);

  // The given type and id are replaced while the undeclared member is kept.
  const DataItemImageNew item(Json{{"type", 1}, {"id", "mine"}, {"uri", "/a.jpg"}, {"extra", 1}});
  EXPECT_EQ(item.data_item_type(), DataItemType::IMAGE);
  EXPECT_TRUE(testing_records::is_fresh_id(item.get("id")));
  EXPECT_EQ(item.uri(), "/a.jpg");
  EXPECT_EQ(item.get("extra"), 1);
  // Members never given are still listed here, in the order of declaration, and the undeclared one
  // comes last.
  EXPECT_EQ(keys_of(item.to_json()),
            (std::vector<std::string>{"id", "name", "type", "uri", "format", "calibration", "camera_config_id",
                                      "timestamp", "orientation", "resolution", "gps", "relative_altitude",
                                      "attitude", "attitude_std", "rtk_mode", "rtk_std", "thumbnail", "extra"}));

  // An empty list and a null both turn into the image type, 0, so a stored set is not left without
  // an item type.
  EXPECT_EQ(DatasetImageSet(Json{{"item_type", Json::array()}}).get("item_type"), Json::array({0}));
  EXPECT_EQ(DatasetImageSet(Json{{"item_type", nullptr}}).get("item_type"), Json::array({0}));
  expect_new_dataset_record<DatasetImageSetNew>(Json{{"id", "x"}, {"state", 12}, {"progress", 0.5}});
  const DatasetImageSetNew made(Json{{"file_format", {".jpg", ".jpeg"}}});
  EXPECT_EQ(made.get("item_type"), Json::array({0}));
  EXPECT_EQ(made.get("camera_configs"), Json::array());
  EXPECT_EQ(made.get("file_format"), Json::array({".jpg", ".jpeg"}));
  EXPECT_EQ(made.dataset_type(), DatasetType::IMAGE_SET);
}

// The focal length is passed as JSON so that a test can give null or a whole number as well as a
// fraction. Two lens parts are empty by default, which puts empty places into the key.
cameras::CameraConfig config(Json focal, Json camera = {{"make", "M"}, {"model", "X"}, {"body_sn", "S"},
                                                        {"lens_make", ""}, {"lens_model", "L"}, {"lens_sn", ""}},
                             Json calibration = nullptr) {
  return cameras::CameraConfig(Json{{"camera", camera}, {"focal_length", focal}, {"calibration", calibration}});
}

TEST(ImageSetRecords, CameraConfigurationKeys) {
  // 8.8 + 0.5 = 9.3 is cut to 9. The empty lens make and lens serial number keep their places, so
  // two separators meet as "_!__!_".
  EXPECT_EQ(camera_config_to_string(config(8.8)), "M_!_X_!_S_!__!_L_!__!_9");
  // 8.49 + 0.5 = 8.99 is cut to 8, while 8.5 below reaches 9.0 and gives 9.
  EXPECT_EQ(camera_config_to_string(config(8.49)), "M_!_X_!_S_!__!_L_!__!_8");
  EXPECT_EQ(camera_config_to_string(config(8.5)), "M_!_X_!_S_!__!_L_!__!_9");
  EXPECT_EQ(camera_config_to_string(config(35)), "M_!_X_!_S_!__!_L_!__!_35");
  EXPECT_THROW(camera_config_to_string(config(nullptr)), std::invalid_argument);
  // Past the 64-bit range the whole number is written out in full; no whole number, no key.
  const std::string prefix = "M_!_X_!_S_!__!_L_!__!_";
  struct Large {
    double focal;
    std::string last;
  };
  // The first value is 2^63, one past the largest signed 64-bit number; the second is the nearest
  // double below it, and the third the nearest double below -2^63. The two small negatives show
  // cutting towards zero: -0.7 + 0.5 = -0.2 gives "0" without a sign, and -1.6 + 0.5 = -1.1 gives
  // -1, where rounding down would give -2.
  for (const Large& c : {Large{9223372036854775808.0, "9223372036854775808"},
                         Large{9223372036854774784.0, "9223372036854774784"},
                         Large{-9223372036854777856.0, "-9223372036854777856"},
                         Large{1e20, "100000000000000000000"},
                         Large{-0.7, "0"},
                         Large{-1.6, "-1"}}) {
    EXPECT_EQ(camera_config_to_string(config(c.focal)), prefix + c.last) << c.focal;
  }
  // 1e300 as the double holds it, digit for digit.
  EXPECT_EQ(camera_config_to_string(config(1e300)),
            prefix + "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137508044786404370444383288387817694252323536043057564479218478"
                     "6706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(camera_config_to_string(config(bad)), std::invalid_argument) << bad;
  }
  // The focal length is valid here, so the throw comes from the null make; a part that is merely
  // empty is accepted.
  EXPECT_THROW(camera_config_to_string(config(8.8, {{"make", nullptr}})), std::invalid_argument);

  // The two calibrations differ only in their source, which is how the check below tells which
  // entry was found.
  const Json first_cal = {{"source", 0}, {"type", "Perspective"}};
  const Json second_cal = {{"source", 1}, {"type", "Perspective"}};
  EXPECT_FALSE(find_calibration_by_id_from_list({}, "x"));
  const Json camera = {{"make", "B"}};
  // The second and third entries have the same camera and focal length and therefore the same key,
  // so the lookup has to choose between them.
  const std::vector<cameras::CameraConfig> list = {config(4.0, {{"make", "A"}}), config(8.8, camera, first_cal),
                                                   config(8.8, camera, second_cal)};
  const std::string key = camera_config_to_string(list[1]);
  ASSERT_TRUE(find_calibration_by_id_from_list(list, key));
  // Source 0 belongs to the first of the two matching entries, so the earlier one in the list
  // wins.
  EXPECT_EQ(find_calibration_by_id_from_list(list, key)->source(), cameras::CalibrationSource::USER_INPUT);
  EXPECT_FALSE(find_calibration_by_id_from_list({config(8.8, camera)}, key));  // a match without calibration
  EXPECT_FALSE(find_calibration_by_id_from_list(list, "nothing"));
}

TEST(ImageSetTree, WalkHasNoDepthLimit) {
  // Built and destroyed without recursion (nlohmann destroys iteratively); the walk keeps its
  // own stack, so a depth far beyond the thread's stack is walked.
  Json tree = {{"uri", "deep"}};
  // Arrays and children objects alternate, so both ways of nesting are walked 100000 times. The
  // moves matter: copying the nested value at each level would recurse through its whole depth.
  for (int i = 0; i < 200000; ++i) {
    Json wrapped = Json::array();
    if (i % 2) {
      wrapped.push_back(std::move(tree));
    } else {
      wrapped = Json{{"children", Json::array()}};
      wrapped["children"].push_back(std::move(tree));
    }
    tree = std::move(wrapped);
  }
  std::vector<const Json*> leaves;
  DatasetBuilder_ImageSet::_tree_to_list(tree, leaves);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ((*leaves[0])["uri"], "deep");
}

using ImageSetHookTest = DatasetStoreFixture;

TEST_F(ImageSetHookTest, PreCreateParsesOptionsAndSetsTheState) {
  // The parsed column tells whether options are expected back: given ones, even an empty object,
  // are returned, and absent ones stay absent.
  struct Case {
    const char* name;
    std::optional<Json> options;
    DatasetState state;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"no options", std::nullopt, DatasetState::COMPLETE, false},
      {"empty options", Json::object(), DatasetState::COMPLETE, true},
      {"build false", Json{{"build_after_creation", false}}, DatasetState::COMPLETE, true},
      {"build from folder", Json{{"build_after_creation", true}, {"source", {{"type", 1}, {"uri", "/f"}}}},
       DatasetState::BUILDING, true},
      {"null source", Json{{"source", nullptr}, {"extra", 5}}, DatasetState::COMPLETE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DatasetNew record = new_dataset(DatasetType::IMAGE_SET);
    std::optional<DatasetCreateOptions> options;
    if (c.options) options.emplace(*c.options);
    const PreCreateResult result = pre_create_image_set(*dm, record, options);
    ASSERT_TRUE(result.record);
    EXPECT_EQ(result.record->state(), c.state);
    // The state is set on the record passed in as well as on the returned one, so a caller may go
    // on with either.
    EXPECT_EQ(record.state(), c.state);
    EXPECT_EQ(result.record->get("item_type"), Json::array());  // a client's record is not rebuilt
    EXPECT_EQ(result.options.has_value(), c.parsed);
    EXPECT_TRUE(log.messages().empty());
    // Past this line the case is known to have options, which the dereferences of c.options below
    // rely on.
    if (!result.options) continue;
    // The result carries the options as the base type; they are rebuilt from their stored form to
    // reach the image-set members.
    const ImageSetCreateOptions parsed = ImageSetCreateOptions::from_stored(result.options->stored());
    if (c.options->contains("extra")) {
      EXPECT_EQ(parsed.get("extra"), 5);
      // A source given as null reads back as no source at all, while the undeclared member beside
      // it survives the parsing.
      EXPECT_FALSE(parsed.source());
    }
    if (c.state == DatasetState::BUILDING) {
      ASSERT_TRUE(parsed.source());
      EXPECT_EQ(parsed.source()->source_type(), DataSourceType::DIRECTORY);
      EXPECT_EQ(parsed.source()->uri(), "/f");
    }
  }

  // Options that do not parse: two lines, no record, the state unchanged.
  LogCapture log;
  DatasetNew record = new_dataset(DatasetType::IMAGE_SET, {{"name", "n"}});
  const PreCreateResult refused =
      pre_create_image_set(*dm, record, DatasetCreateOptions(Json{{"source", {{"uri", "/f"}}}}));
  EXPECT_FALSE(refused.record);
  EXPECT_FALSE(refused.options);
  // The state is untouched because a refusal must leave the record as it came; BUILDING or
  // COMPLETE here would mean that the state was set before the options were parsed.
  EXPECT_EQ(record.state(), DatasetState::NONE);
  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  // The first message names the set by its id, and the second names the member that did not parse.
  EXPECT_EQ(messages[0].rfind("failed to parse dataset for image set: id='" + record.id() + "'", 0), 0u) << messages[0];
  EXPECT_NE(messages[1].find("source.type"), std::string::npos) << messages[1];
}

// Deciding destroys nothing; the items go only once the set says DELETING (a kill in between
// leaves a set that is whole or marked, never one that says COMPLETE and holds nothing).
TEST_F(ImageSetHookTest, ItemsGoOnlyAfterTheDeletingMark) {
  const std::string three = create({}, DatasetType::IMAGE_SET);
  ASSERT_TRUE(dm->append_dataset_items(three, new_items(3)));
  const Dataset record(stored(three));
  // The counters start again after the setup, so the zeros below speak of the hook alone.
  ds_store->reset();
  item_store->reset();
  EXPECT_TRUE(pre_delete_image_set(*dm, record));
  EXPECT_EQ(item_store->calls(), 0);
  EXPECT_EQ(ds_store->calls(), 0);

  // Notes the state of the set at the moment its items are deleted. That order cannot be seen
  // afterwards, when both the items and the mark may be gone.
  class MarkCheckingItems : public CountingStore {
   public:
    using CountingStore::CountingStore;
    int64_t delete_many(const Json& filter) override {
      // The state is read before the call is passed on. With _id left out, the one projected
      // member is compared below as a bare value; a set that is already gone would be noted as
      // null and fail that comparison.
      states_seen.push_back(datasets->find_one(Json{{"id", id}}, Json{{"_id", 0}, {"state", 1}}).value_or(Json()));
      return CountingStore::delete_many(filter);
    }
    std::shared_ptr<CountingStore> datasets;
    std::string id;
    std::vector<Json> states_seen;
  };
  // A second store over the same items collection, so the manager below deletes the items appended
  // through dm.
  auto items = std::make_shared<MarkCheckingItems>(db, "items", std::string(), true);
  items->datasets = ds_store;
  items->id = three;
  DatasetManager checking({ds_store, items}, work, true);
  EXPECT_EQ(checking.delete_dataset(three), 1);
  // One entry means that the items went in a single delete call, and its value that the mark was
  // already stored by then.
  EXPECT_EQ(items->states_seen, (std::vector<Json>{static_cast<int>(DatasetState::DELETING)}));
  EXPECT_EQ(item_documents(), 0u);
}

}  // namespace
}  // namespace tolvo::core::testing
