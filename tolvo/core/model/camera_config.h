#pragma once
// Camera identity, calibration and camera configuration records. They sit in the model because
// datasets keep them (a data source's camera configurations, an image item's calibration); the
// rest of the camera vocabulary lives with the camera manager.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvo/core/model/record.h"

namespace tolvo::cameras {

// Where a calibration came from. Written as its integer value.
enum class CalibrationSource : int {
  INVALID = -1,
  USER_INPUT = 0,
  MANUAL_INPUT = 1,
  EXIF = 2,
  CALCULATED_EXIF = 3,
  CALCULATED_USER_INPUT = 4,
  CALCULATED_MAPPING = 5,
};

// The camera model a calibration describes. A string enumeration: written as its text value.
enum class CalibrationType { PERSPECTIVE, FISHEYE };

// "Perspective", "Fish Eye".
const char* calibration_type_value(CalibrationType type);
// The member whose text value is exactly `value`, or nullopt.
std::optional<CalibrationType> calibration_type_from_value(std::string_view value);
// The field type of a CalibrationType field.
tolvo::core::FieldType calibration_type_field();

// Pinhole camera with radial and tangential distortion; lengths in pixels of a width x height
// image.
class CalibrationPerspective : public tolvo::core::Record {
  TOLVO_RECORD_CLASS(CalibrationPerspective, Record)
  int64_t width() const;
  int64_t height() const;
  double fx() const;
  double fy() const;
  double cx() const;
  double cy() const;
  double k1() const;
  double k2() const;
  double k3() const;
  double p1() const;
  double p2() const;
};

// One calibration of one camera. The field `type` is read through calibration_type() (type()
// names the record type) and `value` through value().
class Calibration : public tolvo::core::Record {
  TOLVO_RECORD_CLASS(Calibration, Record)
  CalibrationSource source() const;
  CalibrationType calibration_type() const;
  std::optional<CalibrationPerspective> value() const;
};

// The camera body and lens as an image's metadata names them; every field may be null.
class CameraIdentity : public tolvo::core::Record {
  TOLVO_RECORD_CLASS(CameraIdentity, Record)
  std::optional<std::string> make() const;
  std::optional<std::string> model() const;
  std::optional<std::string> body_sn() const;
  std::optional<std::string> lens_make() const;
  std::optional<std::string> lens_model() const;
  std::optional<std::string> lens_sn() const;
};

// One camera set-up of an image set: camera and lens, focal lengths and calibration.
class CameraConfig : public tolvo::core::Record {
  TOLVO_RECORD_CLASS(CameraConfig, Record)
  CameraIdentity camera() const;
  std::optional<double> focal_length() const;
  std::optional<double> focal_length_35mm() const;
  std::optional<Calibration> calibration() const;
};

}  // namespace tolvo::cameras

namespace tolvo::core {
template <>
const EnumDescriptor& enum_descriptor<tolvo::cameras::CalibrationSource>();
}  // namespace tolvo::core
