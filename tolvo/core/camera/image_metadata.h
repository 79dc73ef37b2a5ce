#pragma once
// What the metadata reader learns about one image. Every field may be null; a new record holds
// its own Gps with an empty coordinate reference and zeros. It keeps undeclared fields.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tolvo/core/model/camera_config.h"
#include "tolvo/core/model/position_records.h"
#include "tolvo/core/model/record.h"

namespace tolvo::cameras {

class ImageMetadata : public core::Record {
  TOLVO_RECORD_CLASS(ImageMetadata, Record)
  std::optional<double> timestamp() const;
  std::optional<std::string> camera_model() const;
  std::optional<std::string> camera_make() const;
  std::optional<std::string> lens_model() const;
  std::optional<std::string> lens_make() const;
  std::optional<std::string> camera_sn() const;
  std::optional<std::string> lens_sn() const;
  std::optional<int64_t> orientation() const;
  std::optional<std::pair<int64_t, int64_t>> resolution() const;  // (width, height)
  std::optional<double> focal_length() const;
  std::optional<core::Gps> gps() const;
  std::optional<double> relative_altitude() const;
  std::optional<core::Attitude> attitude() const;
  std::optional<core::RtkMode> rtk_mode() const;
  std::optional<core::RtkStandardDeviation> rtk_std() const;
  std::optional<Calibration> calibration() const;
  std::optional<std::string> thumbnail() const;
};

}  // namespace tolvo::cameras
