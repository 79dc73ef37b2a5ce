/*
 * Defines the record layout of flight plans and their waypoints, and edits the plan list of a map
 * group when a plan is created or deleted. The enum tables pair names with the integers that the
 * record types refer to, and the record for new plans builds on the full plan record. Registration
 * gives the dataset manager the hooks and the record together. The create and delete hooks share
 * one helper, which reads the group named by the plan, edits its id list and hands the new list
 * back within one store transaction. A plan without a group skips that step.
 */
#include "tolvo/core/dataset/types/flight_plan.h"

#include <algorithm>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/types/tileset.h"
#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/model/position_records.h"

namespace tolvo::core {

// The numbers are explicit and have a gap between 4 and 10, so a value must be looked up here and
// cannot be taken from its place in the table.
template <>
const EnumDescriptor& enum_descriptor<WaypointType>() {
  static const EnumDescriptor d{"WaypointType",
                                {{"INVALID", 0},
                                 {"TAKEOFF", 1},
                                 {"LANDING", 2},
                                 {"HOME_POINT", 3},
                                 {"LANDING_POINT", 4},
                                 {"START_POINT", 10},
                                 {"END_POINT", 11},
                                 {"WAYPOINT", 12},
                                 {"TERRAIN_FOLLOW_POINT", 13}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<TurningType>() {
  static const EnumDescriptor d{"TurningType", {{"INVALID", 0}, {"LOITER", 1}, {"SMOOTH", 2}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<WaypointAction>() {
  static const EnumDescriptor d{"WaypointAction",
                                {{"INVALID", 0}, {"NONE", 1}, {"HOVER", 2}, {"SPRAY_ON", 10}, {"SPRAY_OFF", 11}}};
  return d;
}

// Unlike the other tables here, this one has no INVALID entry: 0 is a real choice, so a zero
// cannot be taken to mean that the heading type is unset.
template <>
const EnumDescriptor& enum_descriptor<WaypointHeadingType>() {
  static const EnumDescriptor d{"WaypointHeadingType", {{"AGAINST_FLIGHT_LINE", 0}, {"AGAINST_NORTH", 1}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<SpayMode>() {
  static const EnumDescriptor d{"SpayMode", {{"INVALID", 0}, {"CONTINUOUS", 10}, {"SPOT", 11}}};
  return d;
}

template <>
const EnumDescriptor& enum_descriptor<FlightPlanGenerateMode>() {
  static const EnumDescriptor d{"FlightPlanGenerateMode", {{"INVALID", 0}, {"MANUAL", 1}, {"AOI", 2}}};
  return d;
}

// The static is built on the first call, when the enum descriptors and Gps can be reached through
// functions, so no order of static initialisation between sources matters. A waypoint may leave
// out its id and actions, which become "" and an empty list.
const RecordType& WayPoint::type() {
  static const RecordType t = RecordType::define("WayPoint")
                                  .field("id", String{}, "")
                                  .required("location", RecordOf<Gps>{})
                                  .required("hover_time", Float{})
                                  .field("actions", ListOf{IntEnum<WaypointAction>{}}, Json::array())
                                  .required("waypoint_type", IntEnum<WaypointType>{})
                                  .required("heading", Float{})
                                  .required("turn_type", IntEnum<TurningType>{})
                                  .required("height_agl", Float{});
  return t;
}

// Building on Dataset::type() inside the initialiser makes sure the base record exists first. The
// area and flight line members accept null and default to it, while the height and spray members
// have no default and must be given. The default -1 of current_waypoint is no index into
// waypoints.
const RecordType& DatasetFlightPlan::type() {
  static const RecordType t =
      RecordType::define("DatasetFlightPlan")
          .base(Dataset::type())
          .field("type", IntEnum<DatasetType>{}, fields::json_member(DatasetType::FLIGHT_PLAN))
          .field("description", String{}, "")
          .required("generate_mode", IntEnum<FlightPlanGenerateMode>{})
          .field("geometry", OrNull{ListOf{RecordOf<Gps>{}}}, nullptr)
          .field("flight_line_angle", OrNull{Float{}}, nullptr)
          .field("flight_line_spacing", OrNull{Float{}}, nullptr)
          .field("flight_line_angle_auto", OrNull{Boolean{}}, nullptr)
          .required("height_agl", Float{})
          .required("height_agl_accuracy", Float{})
          .required("height_agl_smoothness", Float{})
          .field("flight_plan_length", Float{}, 0.0)
          .required("spray_mode", IntEnum<SpayMode>{})
          .required("spot_hover_time", Float{})
          .required("waypointHeadingType", IntEnum<WaypointHeadingType>{})
          .field("waypoints", ListOf{RecordOf<WayPoint>{}}, Json::array())
          .field("current_waypoint", Integer{}, -1);
  return t;
}

const RecordType& DatasetFlightPlanNew::type() {
  static const RecordType t =
      add_new_dataset_rules(RecordType::define("DatasetFlightPlanNew").base(DatasetFlightPlan::type()));
  return t;
}

// ---------------------------------------------------------------------------------------------
// Hooks

namespace {

// Tells how far the edit got inside the transaction. WRITTEN means that a new list was handed to
// the store, not that it was stored; the count from the store tells that.
enum class GroupChange { MISSING, INVALID, UNCHANGED, WRITTEN };

// Reads the plan's map group and writes its new plan list in one store transaction: the
// service, every engine and the bridge change the list through managers of their own over the
// same file. `change` edits the list and returns false to leave the group alone.
GroupChange change_group_plans(DatasetManager& dm, const std::string& group_id,
                               const std::function<bool(std::vector<std::string>&)>& change,
                               int64_t* written) {
  // Stays MISSING unless the callback below runs, which is how a group that was not found is
  // recognised afterwards.
  GroupChange outcome = GroupChange::MISSING;
  *written = dm.ds_collection().modify_one(Json{{"id", group_id}}, [&](const Json& doc) -> std::optional<Json> {
    std::optional<DatasetMapGroup> group;
    try {
      group.emplace(doc);
    } catch (const RecordError& e) {
      // The error ends here instead of passing through the store's transaction, and a group that
      // does not read as a record is left as it is.
      TLOG_ERROR(e.what());
      outcome = GroupChange::INVALID;
      return std::nullopt;
    }
    std::vector<std::string> plans = group->flight_plan_id_list();
    if (!change(plans)) {
      outcome = GroupChange::UNCHANGED;
      return std::nullopt;
    }
    outcome = GroupChange::WRITTEN;
    // Only the list member is handed back, not the whole group document.
    return Json{{"flight_plan_id_list", fields::json_texts(plans)}};
  });
  // A negative count is kept apart from a missing group, so the message appears only when the
  // store returned a count of zero or more without showing a document.
  if (outcome == GroupChange::MISSING && *written >= 0) {
    TLOG_ERROR("map group " + group_id + " not found");
  }
  return outcome;
}

}  // namespace

PreCreateResult pre_create_flight_plan(DatasetManager& /*dm*/, Dataset& flight_plan,
                                       const std::optional<DatasetCreateOptions>& /*options*/) {
  return {flight_plan, std::nullopt};
}

void post_create_flight_plan(DatasetManager& dm, const Dataset& flight_plan,
                             const std::optional<DatasetCreateOptions>& /*options*/) {
  // An absent group and an empty group id are treated alike: there is no list to edit.
  const std::string group = flight_plan.group().value_or("");
  if (group.empty()) return;
  const std::string id = flight_plan.id();
  int64_t written = 0;
  // Appended without looking for the id first.
  change_group_plans(dm, group, [&](std::vector<std::string>& plans) {
    plans.push_back(id);
    return true;
  }, &written);
}

bool pre_delete_flight_plan(DatasetManager& /*dm*/, const Dataset& /*flight_plan*/) { return true; }

// Removes the plan's id from its group. The resumed flag is not needed, since the same steps serve
// a first run and a repeated one.
bool on_delete_flight_plan(DatasetManager& dm, const Dataset& flight_plan, bool /*resumed*/) {
  const std::string group = flight_plan.group().value_or("");
  if (group.empty()) return true;
  const std::string id = flight_plan.id();
  int64_t written = 0;
  // Every entry that still names the plan goes, so a second run after a kill finds nothing left
  // to remove and leaves the group alone.
  const GroupChange outcome = change_group_plans(dm, group, [&](std::vector<std::string>& plans) {
    // The kept ids move to the front in their old order. With p1 deleted from [p1, p2, p1], left
    // points at index 1 and the erase leaves [p2]. When left is the end, the id was not listed and
    // no write is asked for.
    const auto left = std::remove(plans.begin(), plans.end(), id);
    if (left == plans.end()) return false;
    plans.erase(left, plans.end());  // an emptied list stays []
    return true;
  }, &written);
  // Without a new list to store there is no count to check.
  if (outcome != GroupChange::WRITTEN) return true;
  // The outcome was set before the store wrote, so the count decides: if no document was changed,
  // the hook reports failure.
  return written > 0;
}

// The record is passed as a pointer, which stays valid because type() returns a static that lives
// as long as the program.
void register_flight_plan_hooks(DatasetManager& dm) {
  dm.register_dataset_type(DatasetType::FLIGHT_PLAN, {.post_create = post_create_flight_plan,
                                                      .pre_delete = pre_delete_flight_plan,
                                                      .on_delete = on_delete_flight_plan,
                                                      .record = &DatasetFlightPlan::type()});
}

}  // namespace tolvo::core
