// The drone XMP rules: RTK quality and deviations, position, relative altitude, gimbal attitude,
// factory calibration, exposure time in UTC and serial numbers, read from one image's answer.
#include <vector>

#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/camera/metadata_values.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::cameras {

using core::Json;

namespace {

// The member, or `fallback` when it is absent (a present null stays null).
Json tag_or(const Json& object, std::string_view key, Json fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Calibration from DewarpData: "<date>;fx,fy,dcx,dcy,k1,k2,p1,p2,k3". Any other shape of the
// text gives nothing.
std::optional<Calibration> dewarp_calibration(const Json& dewarp, const ImageMetadata& metadata) {
  if (!is_set(dewarp) || !dewarp.is_string()) return std::nullopt;
  std::vector<std::string_view> parts = split(dewarp.get_ref<const std::string&>(), ';');
  if (parts.size() != 2) return std::nullopt;
  std::vector<double> d;
  for (std::string_view piece : split(parts[1], ',')) d.push_back(to_float(Json(std::string(piece)), "XMP:DewarpData"));
  if (d.size() != 9) return std::nullopt;
  const Json& r =
      checked_resolution(metadata.get("resolution"), "the image has no resolution for its DewarpData calibration");
  const double w = r[0].get<double>();
  const double h = r[1].get<double>();
  return Calibration(Json{{"source", static_cast<int>(CalibrationSource::EXIF)},
                          {"type", calibration_type_value(CalibrationType::PERSPECTIVE)},
                          {"value",
                           {{"width", r[0]},
                            {"height", r[1]},
                            {"fx", d[0]},
                            {"fy", d[1]},
                            {"cx", w / 2.0 + d[2]},
                            {"cy", h / 2.0 + d[3]},
                            {"k1", d[4]},
                            {"k2", d[5]},
                            {"k3", d[8]},
                            {"p1", d[6]},
                            {"p2", d[7]}}}});
}

// The drone's calibrated focal length and optical centre, without distortion. ExifTool reports
// them under "XMP:" with the group names the reader asks for.
std::optional<Calibration> calibrated_focal_length(const Json& meta_exif, const ImageMetadata& metadata) {
  const Json& f = tag(meta_exif, "XMP:CalibratedFocalLength");
  const Json& cx = tag(meta_exif, "XMP:CalibratedOpticalCenterX");
  const Json& cy = tag(meta_exif, "XMP:CalibratedOpticalCenterY");
  if (!is_set(f) || !is_set(cx) || !is_set(cy)) return std::nullopt;
  const double focal = to_float(f, "XMP:CalibratedFocalLength");
  const double x = to_float(cx, "XMP:CalibratedOpticalCenterX");
  const double y = to_float(cy, "XMP:CalibratedOpticalCenterY");
  const Json& r =
      checked_resolution(metadata.get("resolution"), "the image has no resolution for its calibrated focal length");
  return Calibration(Json{{"source", static_cast<int>(CalibrationSource::INVALID)},
                          {"type", calibration_type_value(CalibrationType::PERSPECTIVE)},
                          {"value", {{"width", r[0]}, {"height", r[1]}, {"fx", focal}, {"fy", focal}, {"cx", x}, {"cy", y}}}});
}

Json serial_number(const Json& meta_exif, std::string_view key) {
  const Json& v = tag(meta_exif, key);
  return v.is_null() ? Json(nullptr) : Json(identity_text(v));
}

}  // namespace

void CameraDatabase::_get_meta_from_xmp_dji(const Json& meta_exif, ImageMetadata& metadata) const {
  // 1. RTK fix quality from the flag's number.
  const Json& flag = tag(meta_exif, "XMP:RtkFlag");
  core::RtkMode mode = core::RtkMode::NONE;
  if (flag.is_number() && flag.get<double>() == 50.0) {
    mode = core::RtkMode::FIXED;
  } else if (flag.is_number() && flag.get<double>() == 16.0) {
    mode = core::RtkMode::FLOAT;
  }
  metadata.set("rtk_mode", static_cast<int64_t>(mode));

  // 2. RTK standard deviations, with the drone's defaults when the tags are absent.
  const double std_lon = to_float(tag_or(meta_exif, "XMP:RtkStdLon", 2), "XMP:RtkStdLon");
  const double std_lat = to_float(tag_or(meta_exif, "XMP:RtkStdLat", 2), "XMP:RtkStdLat");
  const double std_hgt = to_float(tag_or(meta_exif, "XMP:RtkStdHgt", 6), "XMP:RtkStdHgt");
  metadata.set("rtk_std", core::RtkStandardDeviation(Json{{"latitude", std_lat}, {"longitude", std_lon}, {"altitude", std_hgt}}));

  // 3. Position; some drones spell the longitude tag "Longtitude".
  const Json& lon = is_set(meta_exif, "XMP:GPSLongitude") ? tag(meta_exif, "XMP:GPSLongitude")
                                                           : tag(meta_exif, "XMP:GPSLongtitude");
  const Json& lat = tag(meta_exif, "XMP:GPSLatitude");
  const Json& alt = tag(meta_exif, "XMP:AbsoluteAltitude");
  if (is_set(lon) && is_set(lat) && is_set(alt)) {
    metadata.set("gps", core::Gps(Json{{"longitude", to_float(lon, "XMP:GPSLongitude")},
                                       {"latitude", to_float(lat, "XMP:GPSLatitude")},
                                       {"altitude", to_float(alt, "XMP:AbsoluteAltitude")}}));
  }

  // 4. Relative altitude: 0 counts.
  const Json& relative = tag(meta_exif, "XMP:RelativeAltitude");
  metadata.set("relative_altitude", relative.is_null() ? Json(nullptr) : Json(to_float(relative, "XMP:RelativeAltitude")));

  // 5. Gimbal attitude, only when all three angles are set.
  const Json& pitch = tag(meta_exif, "XMP:GimbalPitchDegree");
  const Json& yaw = tag(meta_exif, "XMP:GimbalYawDegree");
  const Json& roll = tag(meta_exif, "XMP:GimbalRollDegree");
  if (is_set(pitch) && is_set(yaw) && is_set(roll)) {
    metadata.set("attitude", core::Attitude(Json{{"roll", to_float(roll, "XMP:GimbalRollDegree")},
                                                 {"pitch", to_float(pitch, "XMP:GimbalPitchDegree")},
                                                 {"yaw", to_float(yaw, "XMP:GimbalYawDegree")}}));
  }

  // 6. and 7. Factory calibration, else the calibrated focal length and optical centre.
  if (auto calibration = dewarp_calibration(tag(meta_exif, "XMP:DewarpData"), metadata))
    metadata.set("calibration", *calibration);
  if (is_empty_field(metadata.get("calibration"))) {
    if (auto calibration = calibrated_focal_length(meta_exif, metadata)) metadata.set("calibration", *calibration);
  }

  // 8. Exposure time in UTC; a bad text leaves the EXIF capture time to apply.
  const Json& utc = tag(meta_exif, "XMP:UTCAtExposure");
  if (is_set(utc)) {
    std::string error;
    std::optional<double> t = parse_exif_time(identity_text(utc), /*fraction=*/true, /*utc=*/true, error);
    if (t) {
      metadata.set("timestamp", *t);
    } else {
      TLOG_ERROR("Error when parsing the UTC time: " + error);
    }
  }

  // 9. Serial numbers as reported; absent ones are left to EXIF.
  metadata.set("camera_sn", serial_number(meta_exif, "XMP:CameraSerialNumber"));
  metadata.set("lens_sn", serial_number(meta_exif, "XMP:LensSerialNumber"));
}

}  // namespace tolvo::cameras
