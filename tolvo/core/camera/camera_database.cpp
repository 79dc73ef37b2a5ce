/*
 * Estimates a calibration from an image's width and height alone and leaves the lookup and
 * maintenance operations with empty bodies. The estimate is stored in the given metadata and also
 * returned, so a caller may use either. The state set here is the ExifTool settings taken at
 * construction, beside a database pointer that starts null.
 */
#include "tolvo/core/camera/camera_database.h"

#include "tolvo/core/camera/metadata_values.h"

namespace tolvo::cameras {

using core::Json;

CameraDatabase::CameraDatabase(const std::string& /*file*/, ExifToolSettings exiftool)
    : _database(nullptr), _exiftool(std::move(exiftool)) {}

void CameraDatabase::_get_calibration_from_database(ImageMetadata& /*meta*/,
                                                    const std::optional<Calibration>& /*calibration*/) const {}

Calibration CameraDatabase::_calculate_calibration(ImageMetadata& metadata,
                                                   const std::optional<Calibration>& /*calibration*/) const {
  const Json& resolution =
      checked_resolution(metadata.get("resolution"), "the image has no resolution to estimate a calibration from");
  const double w = resolution[0].get<double>();
  const double h = resolution[1].get<double>();
  // The focal length in pixels is the mean of both sides, whatever lens data the metadata holds,
  // and the principal point is the image centre. A 4032 x 3024 image gives fx = fy = 3528, cx =
  // 2016 and cy = 1512. The source value tells this estimate from a calibration read out of the
  // image.
  Calibration calibration(Json{{"source", static_cast<int>(CalibrationSource::CALCULATED_EXIF)},
                               {"type", calibration_type_value(CalibrationType::PERSPECTIVE)},
                               {"value",
                                {{"width", resolution[0]},
                                 {"height", resolution[1]},
                                 {"fx", (w + h) / 2.0},
                                 {"fy", (w + h) / 2.0},
                                 {"cx", w / 2.0},
                                 {"cy", h / 2.0}}}});
  metadata.set("calibration", calibration);
  return calibration;
}

void CameraDatabase::get_camera_model(const std::string& /*model*/) const {}
void CameraDatabase::add_camera_model(const std::string& /*model*/) const {}
void CameraDatabase::add_lens_model(const std::string& /*model*/) const {}
void CameraDatabase::update_camera_model(const std::string& /*model*/) const {}
void CameraDatabase::update_lens_model(const std::string& /*model*/) const {}
void CameraDatabase::get_calibration_from_database(const std::pair<std::string, std::string>& /*sn*/) const {}

}  // namespace tolvo::cameras
