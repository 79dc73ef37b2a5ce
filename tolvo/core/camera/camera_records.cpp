/*
 * Describes each camera record as a table of field names, types and defaults, and turns a database
 * file into such records. The path of the data runs from file to text, to JSON, to a
 * CameraBaseContent whose constructor validates the whole tree against these tables. The list
 * accessors then build record objects from the stored JSON on every call. Accessors find fields by
 * their text key, so a key renamed in a type() table must be renamed in its accessor as well.
 */
#include "tolvo/core/camera/camera_records.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tolvo/core/util/json_depth.h"

namespace tolvo::cameras {

using core::Boolean;
using core::DateTime;
using core::Float;
using core::Integer;
using core::Json;
using core::ListOf;
using core::OrNull;
using core::RecordOf;
using core::RecordType;
using core::String;

namespace {

// Builds one R for each element, in list order, through from_stored. A value that is not an array
// gives an empty vector rather than an exception, so callers cannot tell it from an empty list.
template <typename R>
std::vector<R> records_of(const Json& list) {
  std::vector<R> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const Json& e : list) out.push_back(R::from_stored(e));
  return out;
}

}  // namespace

// These texts are what database files hold, and case counts: "rgb" does not pass for "RGB".
// Changing one makes files that use the old text fail validation.
core::FieldType sensor_type_field() { return core::StrEnum{"SensorType", {"RGB", "Thermal", "Multi Spectral"}}; }

core::FieldType lens_type_field() { return core::StrEnum{"LensType", {"Perspective", "Fish Eye"}}; }

const RecordType& CalibrationFisheye::type() {
  // Built on the first call and then kept for the rest of the run; C++ guarantees that threads
  // arriving together initialise a local static only once. The other type() functions rely on the
  // same rule.
  static const RecordType t = RecordType::define("CalibrationFisheye").field("dummy", OrNull{Integer{}}, nullptr);
  return t;
}

// A sensor needs its id, pixel pitch and both pixel counts. Width and height fall back to -1.0,
// which no real size can have, so test for it before calculating with them.
const RecordType& SensorProperties::type() {
  static const RecordType t = RecordType::define("SensorProperties")
                                  .required("id", String{})
                                  .field("name", String{}, "")
                                  .field("display_name", String{}, "")
                                  .field("type", sensor_type_field(), "RGB")
                                  .required("pixel_pitch", Float{})
                                  .required("max_width_pix", Integer{})
                                  .required("max_height_pix", Integer{})
                                  .field("width", Float{}, -1.0)
                                  .field("height", Float{}, -1.0);
  return t;
}

std::string SensorProperties::id() const { return get_string("id"); }
std::string SensorProperties::sensor_type() const { return get_string("type"); }

// Unlike a sensor's type, a lens type has no default, so each lens entry must state it. The schema
// does not fix how many numbers focal_range holds.
const RecordType& LensModelProperties::type() {
  static const RecordType t = RecordType::define("LensModelProperties")
                                  .field("id", String{}, "")
                                  .field("display_name", String{}, "")
                                  .required("type", lens_type_field())
                                  .field("model", String{}, "")
                                  .field("make", String{}, "")
                                  .field("mount", String{}, "")
                                  .required("focal_range", ListOf{Float{}});
  return t;
}

std::string LensModelProperties::model() const { return get_string("model"); }
std::string LensModelProperties::lens_type() const { return get_string("type"); }
// Entries that are not numbers are skipped, so the result can be shorter than the stored list, or
// empty. Check its size before indexing.
std::vector<double> LensModelProperties::focal_range() const {
  std::vector<double> out;
  for (const Json& v : get("focal_range"))
    if (v.is_number()) out.push_back(v.get<double>());
  return out;
}

// To this schema sensor_id is just a required string; it does not check that a sensor with that id
// exists.
const RecordType& CameraModelProperties::type() {
  static const RecordType t = RecordType::define("CameraModelProperties")
                                  .field("id", String{}, "")
                                  .field("display_name", String{}, "")
                                  .field("model", String{}, "")
                                  .field("make", String{}, "")
                                  .required("sensor_id", String{})
                                  .field("mount", String{}, "")
                                  .field("fixed_lens", Boolean{}, false);
  return t;
}

std::string CameraModelProperties::model() const { return get_string("model"); }
std::string CameraModelProperties::sensor_id() const { return get_string("sensor_id"); }
std::string CameraModelProperties::mount() const { return get_string("mount"); }

// An absent lens_model reads as null but an absent lens_sn as "". Since lens_sn may also be given
// as null, its readers have to handle both forms.
const RecordType& CameraProperties::type() {
  static const RecordType t = RecordType::define("CameraProperties")
                                  .field("id", String{}, "")
                                  .required("cam_model", RecordOf<CameraModelProperties>{})
                                  .field("lens_model", OrNull{RecordOf<LensModelProperties>{}}, nullptr)
                                  .field("cam_sn", String{}, "")
                                  .field("lens_sn", OrNull{String{}}, "");
  return t;
}

// Only the calibration is required, and an empty object will do for it. Absent names and serial
// numbers become "", an absent focal_len 0.0, and an absent date null, the same as a date given as
// null.
const RecordType& CalibrationRecord::type() {
  static const RecordType t = RecordType::define("CalibrationRecord")
                                  .field("cam_model", String{}, "")
                                  .field("lens_model", String{}, "")
                                  .field("cam_sn", String{}, "")
                                  .field("lens_sn", String{}, "")
                                  .field("focal_len", Float{}, 0.0)
                                  .field("calibration_date", OrNull{DateTime{}}, nullptr)
                                  .required("calibration", RecordOf<Calibration>{});
  return t;
}

Calibration CalibrationRecord::calibration() const { return Calibration::from_stored(get("calibration")); }

// All four lists must be present, though each may be empty. A key outside this table is dropped,
// not refused.
const RecordType& CameraBaseContent::type() {
  static const RecordType t = RecordType::define("CameraBaseContent")
                                  .required("sensors", ListOf{RecordOf<SensorProperties>{}})
                                  .required("lens_models", ListOf{RecordOf<LensModelProperties>{}})
                                  .required("cam_models", ListOf{RecordOf<CameraModelProperties>{}})
                                  .required("calibration_records", ListOf{RecordOf<CalibrationRecord>{}});
  return t;
}

CameraBaseContent CameraBaseContent::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the camera database file " + path);
  std::stringstream text;
  // An empty file leaves the text empty, so it is reported as not being JSON rather than as
  // unreadable.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read the camera database file " + path);
  std::string error;
  // The parser's own reason, such as too deep nesting, ends up in the exception text, which the
  // depth test matches word for word.
  std::optional<Json> content = core::parse_json(text.str(), &error);
  if (!content) throw std::runtime_error("the camera database file " + path + " is not JSON: " + error);
  return CameraBaseContent(*content);
}

// This and the accessors below rebuild the whole vector on each call, so keep the result when
// looking up several entries.
std::vector<SensorProperties> CameraBaseContent::sensors() const { return records_of<SensorProperties>(get("sensors")); }
std::vector<LensModelProperties> CameraBaseContent::lens_models() const {
  return records_of<LensModelProperties>(get("lens_models"));
}
std::vector<CameraModelProperties> CameraBaseContent::cam_models() const {
  return records_of<CameraModelProperties>(get("cam_models"));
}
std::vector<CalibrationRecord> CameraBaseContent::calibration_records() const {
  return records_of<CalibrationRecord>(get("calibration_records"));
}

}  // namespace tolvo::cameras
