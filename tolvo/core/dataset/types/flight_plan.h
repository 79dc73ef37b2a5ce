#pragma once
// Flight plans: one drone flight with its settings and waypoints. A plan may name its map group
// in `group`; the group's `flight_plan_id_list` is kept in step by the hooks.
#include <optional>
#include <string>

#include "tolvo/core/dataset/dataset_hooks.h"
#include "tolvo/core/model/dataset_records.h"

namespace tolvo::core {

enum class WaypointType : int {
  INVALID = 0,
  TAKEOFF = 1,
  LANDING = 2,
  HOME_POINT = 3,
  LANDING_POINT = 4,
  START_POINT = 10,
  END_POINT = 11,
  WAYPOINT = 12,
  TERRAIN_FOLLOW_POINT = 13,
};

enum class TurningType : int { INVALID = 0, LOITER = 1, SMOOTH = 2 };

enum class WaypointAction : int { INVALID = 0, NONE = 1, HOVER = 2, SPRAY_ON = 10, SPRAY_OFF = 11 };

enum class WaypointHeadingType : int { AGAINST_FLIGHT_LINE = 0, AGAINST_NORTH = 1 };

// The spraying modes, under this name.
enum class SpayMode : int { INVALID = 0, CONTINUOUS = 10, SPOT = 11 };

enum class FlightPlanGenerateMode : int { INVALID = 0, MANUAL = 1, AOI = 2 };

template <>
const EnumDescriptor& enum_descriptor<WaypointType>();
template <>
const EnumDescriptor& enum_descriptor<TurningType>();
template <>
const EnumDescriptor& enum_descriptor<WaypointAction>();
template <>
const EnumDescriptor& enum_descriptor<WaypointHeadingType>();
template <>
const EnumDescriptor& enum_descriptor<SpayMode>();
template <>
const EnumDescriptor& enum_descriptor<FlightPlanGenerateMode>();

// One point of a plan; undeclared members are dropped.
class WayPoint : public Record {
  TOLVO_RECORD_CLASS(WayPoint, Record)
};

// The document of a flight plan; every dataset type is accepted.
class DatasetFlightPlan : public Dataset {
  TOLVO_RECORD_CLASS(DatasetFlightPlan, Dataset)
};

class DatasetFlightPlanNew : public DatasetFlightPlan {
  TOLVO_RECORD_CLASS(DatasetFlightPlanNew, DatasetFlightPlan)
};

// Hands the plan back unchanged with no options. Not registered: a type without a pre-create
// hook gets the same pair.
PreCreateResult pre_create_flight_plan(DatasetManager& dm, Dataset& flight_plan,
                                       const std::optional<DatasetCreateOptions>& options);
// Appends the plan's id to its group's flight_plan_id_list (read and written in one store
// transaction). A missing or invalid group is logged and left alone.
void post_create_flight_plan(DatasetManager& dm, const Dataset& flight_plan,
                             const std::optional<DatasetCreateOptions>& options);
// Lets every plan go (always true); destroys nothing.
bool pre_delete_flight_plan(DatasetManager& dm, const Dataset& flight_plan);
// After the DELETING mark: removes every entry naming the plan from its group's list (read and
// written in one store transaction), so that running it again changes nothing. True when the
// plan has no group, the group is missing or invalid (logged), or does not list the plan;
// otherwise whether the write changed the group.
bool on_delete_flight_plan(DatasetManager& dm, const Dataset& flight_plan, bool resumed);

void register_flight_plan_hooks(DatasetManager& dm);

}  // namespace tolvo::core
