#pragma once
// The records of a camera database file: sensors, lens models, camera models, measured
// calibrations, and the file's whole content. (The camera identity, configuration and
// calibration records are in the model, since datasets keep them.)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/model/camera_config.h"
#include "tolvo/core/model/record.h"

namespace tolvo::cameras {

// String enumerations, written as their text values.
//   SensorType: RGB "RGB", THERMAL "Thermal", MULTI_SPECTRAL "Multi Spectral".
//   LensType: PERSPECTIVE "Perspective", FISHEYE "Fish Eye" (the values of CalibrationType, but
//   its own enumeration).
core::FieldType sensor_type_field();
core::FieldType lens_type_field();

// Placeholder for fish-eye parameters; nothing refers to it.
class CalibrationFisheye : public core::Record {
  TOLVO_RECORD_CLASS(CalibrationFisheye, Record)
};

class SensorProperties : public core::Record {
  TOLVO_RECORD_CLASS(SensorProperties, Record)
  std::string id() const;
  std::string sensor_type() const;  // the field `type`, as its text value
};

class LensModelProperties : public core::Record {
  TOLVO_RECORD_CLASS(LensModelProperties, Record)
  std::string model() const;
  std::string lens_type() const;  // the field `type`, as its text value
  std::vector<double> focal_range() const;
};

class CameraModelProperties : public core::Record {
  TOLVO_RECORD_CLASS(CameraModelProperties, Record)
  std::string model() const;
  std::string sensor_id() const;
  std::string mount() const;
};

// A camera body with its model, an optional lens model and serial numbers.
class CameraProperties : public core::Record {
  TOLVO_RECORD_CLASS(CameraProperties, Record)
};

class CalibrationRecord : public core::Record {
  TOLVO_RECORD_CLASS(CalibrationRecord, Record)
  Calibration calibration() const;
};

// The content of a camera database file.
class CameraBaseContent : public core::Record {
  TOLVO_RECORD_CLASS(CameraBaseContent, Record)
  // Reads and validates a camera database file. Throws std::runtime_error when the file cannot
  // be read or is not JSON (text nested deeper than kMaxJsonDepth counts as such), and the
  // record errors when it does not validate.
  static CameraBaseContent from_file(const std::string& path);

  std::vector<SensorProperties> sensors() const;
  std::vector<LensModelProperties> lens_models() const;
  std::vector<CameraModelProperties> cam_models() const;
  std::vector<CalibrationRecord> calibration_records() const;
};

}  // namespace tolvo::cameras
