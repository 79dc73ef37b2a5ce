/*
 * Declares the field tables of the position and camera records and reads them through typed
 * accessors. Each type() builds its RecordType once, in a function-local static; RecordType::is_a
 * compares addresses, so that one object is the type's identity. Values live as JSON in the Record
 * base: construction converts them by the table, getters fetch a field by name, and setters store
 * through Record::set. A name must be spelled alike in table and accessor, because get() answers
 * null for an unknown name instead of failing.
 */
#include "tolvo/core/model/position_records.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

template <>
const EnumDescriptor& enum_descriptor<RtkMode>() {
  // IntEnum fields keep a reference to their descriptor, so it has to be a static. The values have
  // gaps: 11 lies between FLOAT and FIXED but is refused, because lookup is by exact value.
  static const EnumDescriptor d{"RtkMode", {{"NONE", 0}, {"FLOAT", 10}, {"FIXED", 12}}};
  return d;
}

namespace {

// The 0.0 passed along equals the default that the tables declare for their Float fields.
double number_field(const Record& r, std::string_view name) { return fields::number(r.get(name), 0.0); }

// Attitude and its deviations share one field table.
RecordType angles(std::string name) {
  RecordType t = RecordType::define(std::move(name));
  // Declaration order is also the order in which a built record holds its fields.
  t.field("roll", Float{}, 0.0).field("pitch", Float{}, 0.0).field("yaw", Float{}, 0.0);
  return t;
}

}  // namespace

// An omitted crs takes the declared text default, while an explicit null is accepted and stays
// null, so the two remain distinguishable in the JSON.
const RecordType& Gps::type() {
  static const RecordType t = RecordType::define("Gps")
                                  .field("crs", OrNull{String{}}, "")
                                  .field("longitude", Float{}, 0.0)
                                  .field("latitude", Float{}, 0.0)
                                  .field("altitude", Float{}, 0.0);
  return t;
}

std::optional<std::string> Gps::crs() const { return fields::optional_text(get("crs")); }
double Gps::longitude() const { return number_field(*this, "longitude"); }
double Gps::latitude() const { return number_field(*this, "latitude"); }
double Gps::altitude() const { return number_field(*this, "altitude"); }
// Record::set checks the field name but not the value; the double parameter is what keeps a number
// in the field here.
void Gps::set_longitude(double v) { set("longitude", v); }
void Gps::set_latitude(double v) { set("latitude", v); }
void Gps::set_altitude(double v) { set("altitude", v); }

// Unlike in Gps, crs defaults to null. The unit is matched by exact text, so "meters" passes while
// "Meters" and "feet" are errors.
const RecordType& BoundingBox2D::type() {
  static const RecordType t = RecordType::define("BoundingBox2D")
                                  .field("crs", OrNull{String{}}, nullptr)
                                  .field("unit", OrNull{OneOf{"meters", "degrees", "radians"}}, nullptr)
                                  .field("left", Float{}, 0.0)
                                  .field("top", Float{}, 0.0)
                                  .field("right", Float{}, 0.0)
                                  .field("bottom", Float{}, 0.0);
  return t;
}

std::optional<std::string> BoundingBox2D::crs() const { return fields::optional_text(get("crs")); }
std::optional<std::string> BoundingBox2D::unit() const { return fields::optional_text(get("unit")); }
double BoundingBox2D::left() const { return number_field(*this, "left"); }
double BoundingBox2D::top() const { return number_field(*this, "top"); }
double BoundingBox2D::right() const { return number_field(*this, "right"); }
double BoundingBox2D::bottom() const { return number_field(*this, "bottom"); }

// The null default of properties is stored without conversion, so leaving the field out is fine. A
// null given explicitly does go through the map type, which refuses it. Keys other than "type" and
// "name" are reported by path, as in "properties.href".
const RecordType& GeoJsonCrs::type() {
  static const RecordType t = RecordType::define("GeoJsonCrs")
                                  .field("type", OneOf{"name"}, "name")
                                  .field("properties", KeyedMapOf({"type", "name"}, String{}), nullptr);
  return t;
}

std::string GeoJsonCrs::crs_type() const { return fields::text(get("type"), "name"); }
std::vector<std::pair<std::string, std::string>> GeoJsonCrs::properties() const {
  return fields::text_map(get("properties"));
}
// Tells an empty mapping from null, which properties() cannot do since both read as an empty
// vector.
bool GeoJsonCrs::has_properties() const { return get("properties").is_object(); }

// Shares its table with AttitudeDeviation but not its identity: neither type is a base of the
// other, so is_a keeps them apart.
const RecordType& Attitude::type() {
  static const RecordType t = angles("Attitude");
  return t;
}

double Attitude::roll() const { return number_field(*this, "roll"); }
double Attitude::pitch() const { return number_field(*this, "pitch"); }
double Attitude::yaw() const { return number_field(*this, "yaw"); }
void Attitude::set_roll(double v) { set("roll", v); }
void Attitude::set_pitch(double v) { set("pitch", v); }
void Attitude::set_yaw(double v) { set("yaw", v); }

const RecordType& AttitudeDeviation::type() {
  static const RecordType t = angles("AttitudeDeviation");
  return t;
}

double AttitudeDeviation::roll() const { return number_field(*this, "roll"); }
double AttitudeDeviation::pitch() const { return number_field(*this, "pitch"); }
double AttitudeDeviation::yaw() const { return number_field(*this, "yaw"); }

// Field order differs from Gps on purpose of output: input given as longitude, latitude, altitude
// is still stored latitude first.
const RecordType& RtkStandardDeviation::type() {
  static const RecordType t = RecordType::define("RtkStandardDeviation")
                                  .field("latitude", Float{}, 0.0)
                                  .field("longitude", Float{}, 0.0)
                                  .field("altitude", Float{}, 0.0);
  return t;
}

double RtkStandardDeviation::latitude() const { return number_field(*this, "latitude"); }
double RtkStandardDeviation::longitude() const { return number_field(*this, "longitude"); }
double RtkStandardDeviation::altitude() const { return number_field(*this, "altitude"); }
void RtkStandardDeviation::set_latitude(double v) { set("latitude", v); }
void RtkStandardDeviation::set_longitude(double v) { set("longitude", v); }
void RtkStandardDeviation::set_altitude(double v) { set("altitude", v); }

// These are plain String fields without OrNull, so an omitted name takes its default but a null
// one is an error.
const RecordType& CameraModelProperties::type() {
  static const RecordType t = RecordType::define("CameraModelProperties")
                                  .field("make", String{}, "")
                                  .field("cam_model", String{}, "")
                                  .field("lens_make", String{}, "")
                                  .field("lens_model", String{}, "")
                                  .field("cam_model_title", String{}, "")
                                  .field("lens_model_title", String{}, "");
  return t;
}

std::string CameraModelProperties::make() const { return fields::text(get("make")); }
std::string CameraModelProperties::cam_model() const { return fields::text(get("cam_model")); }
std::string CameraModelProperties::lens_make() const { return fields::text(get("lens_make")); }
std::string CameraModelProperties::lens_model() const { return fields::text(get("lens_model")); }
std::string CameraModelProperties::cam_model_title() const { return fields::text(get("cam_model_title")); }
std::string CameraModelProperties::lens_model_title() const { return fields::text(get("lens_model_title")); }

// As with GeoJsonCrs properties, the null default marks an omitted model, while a null in the
// input is refused. Errors inside the model carry the outer name, for example "cam_model.make".
const RecordType& CameraProperties::type() {
  static const RecordType t =
      RecordType::define("CameraProperties").field("cam_model", RecordOf<CameraModelProperties>{}, nullptr);
  return t;
}

// Empty when no model was given, so test the result before dereferencing it.
std::optional<CameraModelProperties> CameraProperties::cam_model() const {
  return fields::optional_record<CameraModelProperties>(get("cam_model"));
}

}  // namespace tolvo::core
