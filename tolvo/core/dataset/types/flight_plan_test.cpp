// Flight-plan records and the hooks that keep a map group's plan list in step.
#include "tolvo/core/dataset/types/flight_plan.h"

#include <gtest/gtest.h>

#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/dataset/types/tileset.h"
#include "tolvo/core/dataset/types/types_test_support.h"

namespace tolvo::core::testing {
namespace {

using testing_records::build;
using testing_records::RecordCase;

Json plan_fields() {
  return {{"generate_mode", 1},     {"height_agl", 50},   {"height_agl_accuracy", 1}, {"height_agl_smoothness", 2},
          {"spray_mode", 10},       {"spot_hover_time", 3}, {"waypointHeadingType", 1}};
}
Json point_fields() {
  return {{"location", {{"longitude", 1}, {"latitude", 2}}}, {"hover_time", 1}, {"waypoint_type", 12},
          {"heading", 90}, {"turn_type", 2}, {"height_agl", 30}};
}
Json with(Json base, const std::string& key, Json value) {
  if (value.is_null() && key.front() == '-') {
    base.erase(key.substr(1));
  } else {
    base[key] = std::move(value);
  }
  return base;
}

TEST(FlightPlanRecords, Table) {
  const std::vector<RecordCase> cases = {
      {.name = "no generate mode", .build = build<DatasetFlightPlan>, .input = with(plan_fields(), "-generate_mode", nullptr),
       .error = "generate_mode"},
      {.name = "no heading type", .build = build<DatasetFlightPlan>,
       .input = with(plan_fields(), "-waypointHeadingType", nullptr), .error = "waypointHeadingType"},
      {.name = "spray mode in a gap", .build = build<DatasetFlightPlan>, .input = with(plan_fields(), "spray_mode", 5),
       .error = "spray_mode"},
      {.name = "geometry not gps", .build = build<DatasetFlightPlan>,
       .input = with(plan_fields(), "geometry", Json::array({1})), .error = "geometry[0]"},
      {.name = "waypoint type in a gap", .build = build<DatasetFlightPlan>,
       .input = with(plan_fields(), "waypoints", Json::array({with(point_fields(), "waypoint_type", 5)})),
       .error = "waypoints[0].waypoint_type"},
      {.name = "waypoint action in a gap", .build = build<WayPoint>, .input = with(point_fields(), "actions", {3}),
       .error = "actions[0]"},
      {.name = "waypoint without location", .build = build<WayPoint>,
       .input = with(point_fields(), "-location", nullptr), .error = "location"},
  };
  testing_records::check_cases(cases);

  // Every dataset type is accepted; undeclared members stay in the plan, not in a waypoint.
  const DatasetFlightPlan plan(with(with(with(plan_fields(), "type", 120), "extra", 1), "waypoints",
                                    Json::array({with(point_fields(), "extra", 2)})));
  EXPECT_EQ(plan.dataset_type(), DatasetType::MAP_GROUP);
  EXPECT_EQ(plan.get("extra"), 1);
  EXPECT_FALSE(plan.get("waypoints")[0].contains("extra"));
  EXPECT_EQ(plan.get("waypoints")[0]["actions"], Json::array());
  EXPECT_EQ(plan.get("current_waypoint"), -1);
  EXPECT_EQ(plan.get("flight_plan_length"), 0.0);
  const Json stored = DatasetFlightPlan(plan_fields()).to_json(true);
  EXPECT_EQ(stored["type"], 250);
  for (const char* absent : {"geometry", "flight_line_angle", "flight_line_spacing", "flight_line_angle_auto"}) {
    EXPECT_FALSE(stored.contains(absent)) << absent;
  }
  EXPECT_EQ(enum_name(SpayMode::SPOT), "SPOT");
  const DatasetFlightPlanNew fresh(with(with(with(plan_fields(), "id", "x"), "state", 12), "progress", 1));
  EXPECT_TRUE(testing_records::is_fresh_id(fresh.get("id")));
  EXPECT_NE(fresh.get("id"), DatasetFlightPlanNew(plan_fields()).get("id"));
  EXPECT_EQ(fresh.state(), DatasetState::NONE);
  EXPECT_EQ(fresh.progress(), -1.0);
}

class FlightPlanTest : public DatasetStoreFixture {
 public:
  std::string group(Json fields = Json::object()) { return create(std::move(fields), DatasetType::MAP_GROUP); }
  std::string plan(const std::string& group_id) {
    return create(group_id.empty() ? Json::object() : Json{{"group", group_id}}, DatasetType::FLIGHT_PLAN);
  }
  Json plans_of(const std::string& group_id) { return stored(group_id).value("flight_plan_id_list", Json()); }
};

TEST_F(FlightPlanTest, PlansJoinAndLeaveTheirGroup) {
  const std::string g = group();
  const std::string first = plan(g);
  EXPECT_EQ(plans_of(g), Json::array({first}));
  const std::string second = plan(g);
  EXPECT_EQ(plans_of(g), Json::array({first, second}));
  EXPECT_EQ(dm->delete_dataset(first), 1);
  EXPECT_EQ(plans_of(g), Json::array({second}));
  EXPECT_EQ(dm->delete_dataset(second), 1);
  EXPECT_EQ(plans_of(g), Json::array());  // an emptied list stays a list

  // A plan listed twice is appended again. Deciding removes nothing; the removal takes every
  // entry of the plan, so running it a second time (a deletion resumed after a kill) changes
  // nothing more.
  const std::string twice = plan(g);
  const std::string other = plan(g);
  const Dataset record = Dataset::from_stored(*dm->get_dataset_meta(twice));
  post_create_flight_plan(*dm, record, std::nullopt);
  EXPECT_EQ(plans_of(g), Json::array({twice, other, twice}));
  EXPECT_TRUE(pre_delete_flight_plan(*dm, record));
  EXPECT_EQ(plans_of(g), Json::array({twice, other, twice}));
  EXPECT_TRUE(on_delete_flight_plan(*dm, record, false));
  EXPECT_EQ(plans_of(g), Json::array({other}));
  EXPECT_TRUE(on_delete_flight_plan(*dm, record, true));
  EXPECT_EQ(plans_of(g), Json::array({other}));
  EXPECT_EQ(dm->delete_dataset(twice), 1);
  EXPECT_EQ(dm->delete_dataset(other), 1);
  EXPECT_EQ(plans_of(g), Json::array());

  // The map group's deletion leaves its plans.
  const std::string kept = plan(g);
  EXPECT_EQ(dm->delete_dataset(g), 1);
  EXPECT_FALSE(stored(kept).is_null());
  EXPECT_EQ(dm->delete_dataset(kept), 1);
}

TEST_F(FlightPlanTest, GroupsThatAreAbsentMissingOrInvalid) {
  const std::string image_set = create({}, DatasetType::DUMMY);
  const std::string bad_group = group();
  EXPECT_EQ(dm->update_dataset(bad_group, Json{{"dom_id", 5}}), -1);  // refused: no longer a map group
  write_by_hand(bad_group, "dom_id", 5);
  struct Case {
    const char* name;
    std::string group;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no group", "", nullptr},
      {"unknown group", "0123456789abcdef0123456789abcdef", "not found"},
      {"not a map group", image_set, "type must be MAP_GROUP"},
      {"invalid map group", bad_group, "dom_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json image_set_before = stored(image_set);
    const Json group_before = stored(bad_group);
    LogCapture log;
    const std::string p = plan(c.group);
    EXPECT_EQ(dm->delete_dataset(p), 1);
    EXPECT_EQ(stored(image_set), image_set_before);
    EXPECT_EQ(stored(bad_group), group_before);
    const std::vector<std::string> messages = log.messages();
    if (c.message) {
      ASSERT_EQ(messages.size(), 2u);  // once at creation, once at deletion
      EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }

  // A group without a list is not written by a deletion of a plan it does not list.
  const std::string listless = group();
  const Dataset stray(Json{{"id", "0123456789abcdef0123456789abcdef"}, {"group", listless}});
  EXPECT_TRUE(on_delete_flight_plan(*dm, stray, false));
  EXPECT_FALSE(stored(listless).contains("flight_plan_id_list"));
}

TEST_F(FlightPlanTest, AFailedWriteKeepsThePlan) {
  const std::string g = group();
  const std::string p = plan(g);
  const Json whole = stored(p);
  // Updates of the dataset table are silently dropped: not even the DELETING mark lands, and
  // the plan stays as it was.
  execute_sql(db, "CREATE TRIGGER drop_updates BEFORE UPDATE ON datasets BEGIN SELECT RAISE(IGNORE); END;");
  EXPECT_EQ(dm->delete_dataset(p), 0);
  EXPECT_EQ(stored(p), whole);
  // Updates fail in the store: the mark reports -1.
  execute_sql(db, "DROP TRIGGER drop_updates; CREATE TRIGGER fail_updates BEFORE UPDATE ON datasets "
                  "BEGIN INSERT INTO no_such_table VALUES (1); END;");
  LogCapture log;
  EXPECT_EQ(dm->delete_dataset(p), 0);
  EXPECT_EQ(stored(p), whole);
  EXPECT_TRUE(contains_message(log.messages(), "no such table"));
  // Only the group's write is dropped: the plan is marked and stays DELETING with the group
  // unchanged; the next deletion finishes both.
  execute_sql(db, "DROP TRIGGER fail_updates; CREATE TRIGGER fail_group BEFORE UPDATE ON datasets "
                  "WHEN json_extract(OLD.datasets_data, '$.id') = '" + g + "' "
                  "BEGIN SELECT RAISE(IGNORE); END;");
  EXPECT_EQ(dm->delete_dataset(p), 0);
  EXPECT_EQ(stored(p)["state"], static_cast<int>(DatasetState::DELETING));
  EXPECT_EQ(plans_of(g), Json::array({p}));
  execute_sql(db, "DROP TRIGGER fail_group;");
  EXPECT_EQ(dm->delete_dataset(p), 1);
  EXPECT_EQ(plans_of(g), Json::array());
}

}  // namespace
}  // namespace tolvo::core::testing
