// Pole collections: their records and their storage through the manager.
#include "tolvo/core/dataset/types/pole_collection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/dataset/types/tileset.h"
#include "tolvo/core/dataset/types/types_test_support.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;
using testing_records::build;
using testing_records::RecordCase;

// Rows with an error text expect the build to fail at that field; the row with 2.0 has none,
// because a real without a fraction counts as an integer while 1.5 does not.
TEST(PoleCollectionRecords, Table) {
  const std::vector<RecordCase> cases = {
      {.name = "pole not a mapping", .build = build<PoleCollection>, .input = {{"poles", {{{"a", 1}}, 2}}},
       .error = "poles[1]"},
      {.name = "poles null", .build = build<PoleCollection>, .input = {{"poles", nullptr}}, .error = "poles"},
      {.name = "current pole text", .build = build<PoleCollection>, .input = {{"current_pole", "1"}},
       .error = "current_pole"},
      {.name = "current pole fraction", .build = build<PoleCollection>, .input = {{"current_pole", 1.5}},
       .error = "current_pole"},
      {.name = "current pole integral real", .build = build<PoleCollection>, .input = {{"current_pole", 2.0}}},
      {.name = "type not a member", .build = build<PoleCollection>, .input = {{"type", 7}}, .error = "type"},
  };
  testing_records::check_cases(cases);

  // A record built from nothing takes the declared defaults, including the type.
  const PoleCollection plain;
  EXPECT_EQ(plain.poles(), Json::array());
  EXPECT_EQ(plain.current_pole(), -1);
  EXPECT_EQ(plain.dataset_type(), DatasetType::POLE_COLLECTION);
  // Another member given by the caller stays.
  EXPECT_EQ(PoleCollection(Json{{"type", 10}}).dataset_type(), DatasetType::IMAGE_SET);
  // The extra layer of braces makes poles a list holding one mapping. With one layer fewer, the
  // pairs would themselves be read as a single mapping.
  const PoleCollection poles(Json{{"poles", {{{"x", 1}, {"tags", {"a"}}}}}, {"current_pole", 0}});
  EXPECT_EQ(poles.poles(), (Json::array({{{"x", 1}, {"tags", {"a"}}}})));
  EXPECT_EQ(PoleCollection().poles(), Json::array());  // each record has its own list

  expect_new_dataset_record<PoleCollectionNew>(Json{{"id", "x"}, {"state", 13}, {"progress", 1.0}});
}

using PoleCollectionTest = DatasetStoreFixture;

TEST_F(PoleCollectionTest, StoredFieldsFollowTheRecordGiven) {
  const std::string with_empty = create(Json{{"poles", Json::array()}}, DatasetType::POLE_COLLECTION);
  EXPECT_EQ(stored(with_empty)["poles"], Json::array());
  // Creating from plain fields stores no defaults, so current_pole stays absent. Readers of stored
  // records have to cope with that.
  EXPECT_FALSE(stored(with_empty).contains("current_pole"));

  const std::string without = create({}, DatasetType::POLE_COLLECTION);
  EXPECT_FALSE(stored(without).contains("poles"));
  EXPECT_TRUE(fs::is_directory(fs::path(work) / without));

  // A typed record carries its defaults along, so the same creation call now stores an empty list,
  // -1 and the type.
  std::optional<Dataset> typed = dm->create_dataset(PoleCollectionNew());
  ASSERT_TRUE(typed);
  EXPECT_EQ(stored(typed->id())["poles"], Json::array());
  EXPECT_EQ(stored(typed->id())["current_pole"], -1);
  // The literal number pins the value kept in storage; renumbering the enumerator would orphan
  // existing records.
  EXPECT_EQ(stored(typed->id())["type"], 300);
}

// The group keeps the id of the deleted collection: references to a dataset are not cleaned up
// when it goes. Both bystanders are compared with snapshots taken before the deletion.
TEST_F(PoleCollectionTest, DeletionTouchesNoOtherDataset) {
  const std::string poles = create(Json{{"poles", {{{"n", 1}}}}}, DatasetType::POLE_COLLECTION);
  // One item is added so that the later count of zero shows that the deletion removes items as
  // well as the record and the folder.
  ASSERT_TRUE(dm->append_dataset_items(poles, new_items(1)));
  const std::string group = create(Json{{"pole_collection_id", poles}}, DatasetType::MAP_GROUP);
  const std::string other = create();
  const Json group_before = stored(group);
  const Json other_before = stored(other);

  EXPECT_EQ(dm->delete_dataset(poles), 1);
  EXPECT_TRUE(stored(poles).is_null());
  EXPECT_FALSE(fs::exists(fs::path(work) / poles));
  EXPECT_EQ(item_documents(), 0u);
  EXPECT_EQ(stored(group), group_before);
  EXPECT_EQ(stored(other), other_before);
}

}  // namespace
}  // namespace tolvo::core::testing
