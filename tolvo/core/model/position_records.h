#pragma once
// Where a picture or point was taken, how the camera was turned, the quality of the satellite
// fix, a map product's coordinate reference, and a camera's model names. None keeps undeclared
// fields or has field rules. (The camera subsystem has records of its own named
// CameraProperties and CameraModelProperties, in tolvo::cameras; these are other types.)
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/model/record.h"

namespace tolvo::core {

enum class RtkMode : int {
  NONE = 0,
  FLOAT = 10,
  FIXED = 12,
};

template <>
const EnumDescriptor& enum_descriptor<RtkMode>();

// One position; negative latitude south of the equator, negative longitude west of Greenwich.
class Gps : public Record {
  TOLVO_RECORD_CLASS(Gps, Record)
  std::optional<std::string> crs() const;
  double longitude() const;
  double latitude() const;
  double altitude() const;

  void set_longitude(double v);
  void set_latitude(double v);
  void set_altitude(double v);
};

// An axis-aligned rectangle; unit is "meters", "degrees", "radians" or null.
class BoundingBox2D : public Record {
  TOLVO_RECORD_CLASS(BoundingBox2D, Record)
  std::optional<std::string> crs() const;
  std::optional<std::string> unit() const;
  double left() const;
  double top() const;
  double right() const;
  double bottom() const;
};

// The `crs` member of a GeoJSON object: type "name", properties keyed "type" and/or "name".
class GeoJsonCrs : public Record {
  TOLVO_RECORD_CLASS(GeoJsonCrs, Record)
  std::string crs_type() const;  // the field `type`
  // Null reads as empty.
  std::vector<std::pair<std::string, std::string>> properties() const;
  bool has_properties() const;
};

// Camera orientation in degrees.
class Attitude : public Record {
  TOLVO_RECORD_CLASS(Attitude, Record)
  double roll() const;
  double pitch() const;
  double yaw() const;

  void set_roll(double v);
  void set_pitch(double v);
  void set_yaw(double v);
};

// Standard deviations of an Attitude, same fields.
class AttitudeDeviation : public Record {
  TOLVO_RECORD_CLASS(AttitudeDeviation, Record)
  double roll() const;
  double pitch() const;
  double yaw() const;
};

// Standard deviations of an RTK position: latitude first, unlike Gps.
class RtkStandardDeviation : public Record {
  TOLVO_RECORD_CLASS(RtkStandardDeviation, Record)
  double latitude() const;
  double longitude() const;
  double altitude() const;

  void set_latitude(double v);
  void set_longitude(double v);
  void set_altitude(double v);
};

// Names of a camera body and lens.
class CameraModelProperties : public Record {
  TOLVO_RECORD_CLASS(CameraModelProperties, Record)
  std::string make() const;
  std::string cam_model() const;
  std::string lens_make() const;
  std::string lens_model() const;
  std::string cam_model_title() const;
  std::string lens_model_title() const;
};

// A camera by its model properties.
class CameraProperties : public Record {
  TOLVO_RECORD_CLASS(CameraProperties, Record)
  std::optional<CameraModelProperties> cam_model() const;
};

}  // namespace tolvo::core
