/*
 * Declares how camera identities, calibrations and set-ups are checked, defaulted and written, and
 * reads them back as C++ values. Building a record from JSON checks it against the table returned
 * by its type(), fills in missing fields and drops undeclared keys. The accessors then convert the
 * stored JSON. Because set() stores values unchecked, they carry fallbacks of their own. Table and
 * accessor share field names as plain strings, so a rename has to be made in both.
 */
#include "tolvo/core/model/camera_config.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {
template <>
const EnumDescriptor& enum_descriptor<tolvo::cameras::CalibrationSource>() {
  // The pairs must match the CalibrationSource enum in the header: a number missing here is
  // refused when a Calibration is built, as 6 and -2 are. The static is built on the first call,
  // so the returned reference stays valid afterwards.
  static const EnumDescriptor d{"CalibrationSource",
                                {{"INVALID", -1},
                                 {"USER_INPUT", 0},
                                 {"MANUAL_INPUT", 1},
                                 {"EXIF", 2},
                                 {"CALCULATED_EXIF", 3},
                                 {"CALCULATED_USER_INPUT", 4},
                                 {"CALCULATED_MAPPING", 5}}};
  return d;
}
}  // namespace tolvo::core

namespace tolvo::cameras {

using core::Float;
using core::IntEnum;
using core::Integer;
using core::Json;
using core::OrNull;
using core::RecordOf;
using core::RecordType;
using core::String;

namespace fields = core::fields;

// Any value but FISHEYE comes out as "Perspective", so a new enumerator needs its own branch here,
// in calibration_type_from_value() and in the list of calibration_type_field().
const char* calibration_type_value(CalibrationType type) {
  return type == CalibrationType::FISHEYE ? "Fish Eye" : "Perspective";
}

// Case and spacing count: "fish eye" and "FishEye" both give nullopt.
std::optional<CalibrationType> calibration_type_from_value(std::string_view value) {
  if (value == "Perspective") return CalibrationType::PERSPECTIVE;
  if (value == "Fish Eye") return CalibrationType::FISHEYE;
  return std::nullopt;
}

core::FieldType calibration_type_field() {
  return core::StrEnum{"CalibrationType", {"Perspective", "Fish Eye"}};
}

const RecordType& CalibrationPerspective::type() {
  // The order of the field() calls is the order in which members are written, whatever order the
  // input had. Float fields also take whole numbers, so fx given as 3500 is written as 3500.0.
  static const RecordType t = RecordType::define("CalibrationPerspective")
                                  .field("width", Integer{}, 0)
                                  .field("height", Integer{}, 0)
                                  .field("fx", Float{}, 0.0)
                                  .field("fy", Float{}, 0.0)
                                  .field("cx", Float{}, 0.0)
                                  .field("cy", Float{}, 0.0)
                                  .field("k1", Float{}, 0.0)
                                  .field("k2", Float{}, 0.0)
                                  .field("k3", Float{}, 0.0)
                                  .field("p1", Float{}, 0.0)
                                  .field("p2", Float{}, 0.0);
  return t;
}

// The fallbacks in these accessors repeat the defaults declared in type(); keep the two in step.
int64_t CalibrationPerspective::width() const { return fields::integer(get("width"), 0); }
int64_t CalibrationPerspective::height() const { return fields::integer(get("height"), 0); }
double CalibrationPerspective::fx() const { return fields::number(get("fx"), 0.0); }
double CalibrationPerspective::fy() const { return fields::number(get("fy"), 0.0); }
double CalibrationPerspective::cx() const { return fields::number(get("cx"), 0.0); }
double CalibrationPerspective::cy() const { return fields::number(get("cy"), 0.0); }
double CalibrationPerspective::k1() const { return fields::number(get("k1"), 0.0); }
double CalibrationPerspective::k2() const { return fields::number(get("k2"), 0.0); }
double CalibrationPerspective::k3() const { return fields::number(get("k3"), 0.0); }
double CalibrationPerspective::p1() const { return fields::number(get("p1"), 0.0); }
double CalibrationPerspective::p2() const { return fields::number(get("p2"), 0.0); }

const RecordType& Calibration::type() {
  // The two enumerations are stored differently, so each default is given in its stored form: the
  // cast yields the number -1, calibration_type_value() the text "Perspective".
  static const RecordType t =
      RecordType::define("Calibration")
          .field("source", IntEnum<CalibrationSource>{}, static_cast<int>(CalibrationSource::INVALID))
          .field("type", calibration_type_field(), calibration_type_value(CalibrationType::PERSPECTIVE))
          .field("value", OrNull{RecordOf<CalibrationPerspective>{}}, nullptr);
  return t;
}

CalibrationSource Calibration::source() const {
  return fields::member(get("source"), CalibrationSource::INVALID);
}

CalibrationType Calibration::calibration_type() const {
  const Json& v = get("type");
  // get_ref() throws when the value is not a string, and set() may have put a number here, so the
  // kind is checked first. A non-string and an unknown text both end as PERSPECTIVE.
  auto t = v.is_string() ? calibration_type_from_value(v.get_ref<const std::string&>()) : std::nullopt;
  return t.value_or(CalibrationType::PERSPECTIVE);
}

std::optional<CalibrationPerspective> Calibration::value() const {
  return fields::optional_record<CalibrationPerspective>(get("value"));
}

const RecordType& CameraIdentity::type() {
  // The defaults are empty texts although null is allowed, which keeps two cases apart: a missing
  // make reads as "", an explicit null as nullopt.
  static const RecordType t = RecordType::define("CameraIdentity")
                                  .field("make", OrNull{String{}}, "")
                                  .field("model", OrNull{String{}}, "")
                                  .field("body_sn", OrNull{String{}}, "")
                                  .field("lens_make", OrNull{String{}}, "")
                                  .field("lens_model", OrNull{String{}}, "")
                                  .field("lens_sn", OrNull{String{}}, "");
  return t;
}

std::optional<std::string> CameraIdentity::make() const { return fields::optional_text(get("make")); }
std::optional<std::string> CameraIdentity::model() const { return fields::optional_text(get("model")); }
std::optional<std::string> CameraIdentity::body_sn() const { return fields::optional_text(get("body_sn")); }
std::optional<std::string> CameraIdentity::lens_make() const { return fields::optional_text(get("lens_make")); }
std::optional<std::string> CameraIdentity::lens_model() const { return fields::optional_text(get("lens_model")); }
std::optional<std::string> CameraIdentity::lens_sn() const { return fields::optional_text(get("lens_sn")); }

const RecordType& CameraConfig::type() {
  // camera has neither a default nor OrNull, so a missing and a null camera both fail when the
  // record is built. An empty object passes and becomes an identity of six empty texts.
  static const RecordType t = RecordType::define("CameraConfig")
                                  .required("camera", RecordOf<CameraIdentity>{})
                                  .field("focal_length", OrNull{Float{}}, nullptr)
                                  .field("focal_length_35mm", OrNull{Float{}}, nullptr)
                                  .field("calibration", OrNull{RecordOf<Calibration>{}}, nullptr);
  return t;
}

// A camera assigned afterwards as something other than a record reads as an unknown camera, so
// the identity handed out can still be read, assigned and written.
CameraIdentity CameraConfig::camera() const {
  const Json& v = get("camera");
  return v.is_object() ? CameraIdentity::from_stored(v) : CameraIdentity();
}
// A length given as 8 is stored as 8.0; the default null reads as nullopt, not as 0.
std::optional<double> CameraConfig::focal_length() const { return fields::optional_number(get("focal_length")); }
std::optional<double> CameraConfig::focal_length_35mm() const {
  return fields::optional_number(get("focal_length_35mm"));
}
std::optional<Calibration> CameraConfig::calibration() const {
  return fields::optional_record<Calibration>(get("calibration"));
}

}  // namespace tolvo::cameras
