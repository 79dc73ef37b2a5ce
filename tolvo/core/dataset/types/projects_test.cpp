// Mapping projects: their records and the cascade of their deletion through the manager.
#include "tolvo/core/dataset/types/projects.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/dataset/types/types_test_support.h"

namespace tolvo::core::testing {
namespace {

namespace fs = std::filesystem;
using testing_records::build;
using testing_records::RecordCase;

TEST(ProjectRecords, Table) {
  const Json full = {{"description", "d"}, {"dataset_source_id", "s"}, {"mapping_task_id", "t"},
                     {"map_group_id", "g"}, {"mna_id", "m"}};
  // Copies the complete record and drops one field, so that each row can fail only for the field
  // it names.
  auto without = [&](const char* field) {
    Json j = full;
    j.erase(field);
    return j;
  };
  const std::vector<RecordCase> cases = {
      {.name = "project without description", .build = build<Project>, .input = Json::object(),
       .error = "description"},
      {.name = "description null", .build = build<Project>, .input = {{"description", nullptr}},
       .error = "description"},
      {.name = "list entry number", .build = build<Project>, .input = {{"description", ""}, {"dataset_list", {"a", 1}}},
       .error = "dataset_list[1]"},
      {.name = "mapping without source", .build = build<MappingProject>, .input = without("dataset_source_id"),
       .error = "dataset_source_id"},
      {.name = "mapping without task", .build = build<MappingProject>, .input = without("mapping_task_id"),
       .error = "mapping_task_id"},
      {.name = "mapping without group", .build = build<MappingProject>, .input = without("map_group_id"),
       .error = "map_group_id"},
      {.name = "mapping without mna", .build = build<MappingProject>, .input = without("mna_id"), .error = "mna_id"},
      {.name = "mapping without description", .build = build<MappingProject>, .input = without("description"),
       .error = "description"},
      {.name = "options", .build = build<ProjectCreateOptions>, .input = {{"x", 1}}, .full = "{}"},
  };
  testing_records::check_cases(cases);

  const MappingProject p(full);
  EXPECT_EQ(p.dataset_type(), DatasetType::MAPPING_PROJECT);
  EXPECT_EQ(p.dataset_list(), std::vector<std::string>{});
  EXPECT_EQ(p.to_json(true)["dataset_list"], Json::array());
  EXPECT_EQ(p.map_group_id(), "g");
  // Type 120 is a valid dataset type but not this record's own; it must survive the build instead
  // of being replaced by the default.
  Json other_type = full;
  other_type["type"] = 120;
  EXPECT_EQ(MappingProject(other_type).dataset_type(), DatasetType::MAP_GROUP);  // kept
}

// Records the names of deleted DUMMY datasets in the order they go. Projects and groups have other
// types and do not show up in the list, so the expected names contain plain members only.
class MappingProjectTest : public DatasetStoreFixture {
 public:
  void SetUp() override {
    // The base has to run first, since the next line dereferences the manager.
    DatasetStoreFixture::SetUp();
    record_deletions(*dm, DatasetType::DUMMY, deleted, [] { return size_t{0}; });
  }
  std::string member(const std::string& name) { return create(Json{{"name", name}}); }
  std::string project(Json fields) { return create(std::move(fields), DatasetType::MAPPING_PROJECT); }
  std::vector<std::string> deleted_names() const {
    std::vector<std::string> names;
    for (const DeletionSeen& d : deleted) names.push_back(d.name);
    return names;
  }

  std::vector<DeletionSeen> deleted;
};

// The fields are written in a different order from the expected one, and the list names b before
// a. The result thus shows that single members follow the hook's order and list entries follow the
// list's own.
TEST_F(MappingProjectTest, DeletesItsMembersInOrder) {
  const std::string list_a = member("list a"), list_b = member("list b");
  const std::string p = project({{"dataset_list", {list_b, list_a}},
                                 {"mna_id", member("mna")},
                                 {"mapping_task_id", member("task")},
                                 {"map_group_id", member("group")},
                                 {"dataset_source_id", member("source")},
                                 {"description", "job"}});
  EXPECT_EQ(dm->delete_dataset(p), 1);
  EXPECT_EQ(deleted_names(),
            (std::vector<std::string>{"source", "group", "mna", "task", "list b", "list a"}));
  EXPECT_TRUE(stored(p).is_null());
  EXPECT_FALSE(fs::exists(fs::path(work) / p));
  // An empty filter matches every record, so this checks that neither the project nor a member is
  // left in the store.
  EXPECT_EQ(ds_store->find_many(Json::object())->size(), 0u);
}

// Each case must still delete the project itself and return 1, however odd its fields are. In the
// "list not a list" case the dataset x is never reached and stays in the store, which is why the
// cases check the project's record and not an empty store.
TEST_F(MappingProjectTest, EmptyMissingRepeatedAndOddFieldsDoNotStopTheDeletion) {
  struct Case {
    const char* name;
    // A function rather than a finished value, because the members must be created in the
    // fixture's store when the case runs.
    std::function<Json(MappingProjectTest&)> fields;
    std::vector<std::string> deleted;
    const char* message;  // a log line that must appear; none when empty
  };
  const std::string missing = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"all empty", [](auto&) { return Json{{"dataset_source_id", ""}, {"map_group_id", ""}, {"mna_id", ""},
                                             {"mapping_task_id", ""}, {"dataset_list", Json::array()}}; },
       {}, ""},
      {"fields absent", [](auto&) { return Json::object(); }, {}, ""},
      {"missing member",
       [&](MappingProjectTest& t) { return Json{{"dataset_source_id", missing}, {"mna_id", t.member("m")}}; },
       {"m"}, "failed to get dataset meta: "},
      {"named twice",
       [](MappingProjectTest& t) {
         // The id is named three times. The map group field deletes it, then both list entries
         // find no record; as this is not a resumed run they still go to the manager, which logs
         // the failure. The name is therefore recorded once.
         const std::string twice = t.member("twice");
         return Json{{"map_group_id", twice}, {"dataset_list", {twice, twice}}};
       },
       {"twice"}, "failed to get dataset meta: "},
      {"list not a list", [](MappingProjectTest& t) { return Json{{"dataset_list", t.member("x")}}; }, {},
       "dataset_list is not a list"},
      {"list entry not text",
       [](MappingProjectTest& t) { return Json{{"dataset_list", {1, t.member("y")}}, {"mna_id", false}}; },
       {"y"}, "dataset_list[0] is not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so names left from the previous one must go first.
    deleted.clear();
    const std::string p = project(c.fields(*this));
    // Capturing starts after the project is created, so only messages from the deletion can match.
    LogCapture log;
    EXPECT_EQ(dm->delete_dataset(p), 1);
    EXPECT_EQ(deleted_names(), c.deleted);
    EXPECT_TRUE(stored(p).is_null());
    if (*c.message) {
      EXPECT_TRUE(contains_message(log.messages(), c.message));
    }
  }
}

// Deleting outer removes "outer mna" first, as single members precede the list. The list then
// leads to inner, which deletes "inner source" and, through its group, "dom". Inner's mna_id
// points back to outer and its mapping_task_id to itself, both already being deleted, and neither
// may loop.
TEST_F(MappingProjectTest, CascadesThroughGroupsAndProjects) {
  const std::string group = create(Json{{"dom_id", member("dom")}}, DatasetType::MAP_GROUP);
  const std::string inner = project({{"dataset_source_id", member("inner source")}, {"map_group_id", group}});
  // Outer needs the id of inner, so the references that close the loops can only be added
  // afterwards, by an update.
  const std::string outer = project({{"dataset_list", {inner}}, {"mna_id", member("outer mna")}});
  // A project naming itself, and a project naming its parent, end.
  ASSERT_EQ(dm->update_dataset(inner, Json{{"mna_id", outer}, {"mapping_task_id", inner}}), 1);
  EXPECT_EQ(dm->delete_dataset(outer), 1);
  EXPECT_EQ(deleted_names(), (std::vector<std::string>{"outer mna", "inner source", "dom"}));
  EXPECT_EQ(ds_store->find_many(Json::object())->size(), 0u);
}

// The project belongs to "a" and lists one dataset of "b" and one of its own. The foreign one is
// skipped with a warning that carries its id, and the loop goes on to the next entry.
TEST_F(MappingProjectTest, ForeignMembersStay) {
  LogCapture log;
  const std::string theirs = create(Json{{"name", "theirs"}, {"owner", "b"}});
  const std::string mine = create(Json{{"name", "mine"}, {"owner", "a"}});
  const std::string p = project({{"owner", "a"}, {"dataset_list", {theirs, mine}}});
  EXPECT_EQ(dm->delete_dataset(p), 1);
  EXPECT_EQ(deleted_names(), std::vector<std::string>{"mine"});
  EXPECT_FALSE(stored(theirs).is_null());
  EXPECT_TRUE(contains_message(log.messages(), theirs));
}

TEST_F(MappingProjectTest, LongChainStopsAtSixtyFourNestedDeletions) {
  // Project i lists project i + 1: deleting the first nests one deletion per project.
  constexpr int kProjects = 100;
  std::vector<std::string> ids;
  for (int i = 0; i < kProjects; ++i) ids.push_back(project({}));
  // Stops one short of the end, so the last project lists nothing and the chain has an end.
  for (int i = 0; i + 1 < kProjects; ++i) {
    ASSERT_EQ(dm->update_dataset(ids[i], Json{{"dataset_list", {ids[i + 1]}}}), 1);
  }
  LogCapture log;
  // The top project is still deleted and counted although the chain is cut further down, since the
  // hook does not look at the results of its members.
  EXPECT_EQ(dm->delete_dataset(ids[0]), 1);
  for (int i = 0; i < kProjects; ++i) {
    // Project 0 is the first level and project 63 the sixty-fourth. Project 64 is refused, so
    // projects 64 to 99 remain.
    EXPECT_EQ(stored(ids[i]).is_null(), i < 64) << i;
  }
  EXPECT_TRUE(contains_message(log.messages(), "dataset " + ids[64] +
                                                   " not deleted: deletions nested more than 64 deep"));
  // Nothing of the chain is left on the thread: the rest deletes from the top again.
  EXPECT_EQ(dm->delete_dataset(ids[64]), 1);
  // The remaining 36 projects nest less than 64 deep, so the second call clears them all.
  EXPECT_EQ(ds_store->find_many(Json::object())->size(), 0u);
}

}  // namespace
}  // namespace tolvo::core::testing
