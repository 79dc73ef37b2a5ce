/*
 * Defines the field table of the image metadata record and reads the stored JSON values back as
 * typed optionals. The table and the accessors are tied together only by the field names, which
 * metadata_from_exif also uses when it sets values, so a renamed field has to change in all of
 * these places. A null field comes back as nullopt; callers must test for it before using a value.
 */
#include "tolvo/core/camera/image_metadata.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::cameras {

using core::Float;
using core::Integer;
using core::IntEnum;
using core::Json;
using core::OrNull;
using core::RecordOf;
using core::RecordType;
using core::String;
namespace fields = core::fields;

// The table is built on the first call and shared by all records afterwards; initialisation of a
// local static is thread-safe, and the reference stays valid until the program ends. Only gps has
// a default other than null, so its presence does not show that a position was read:
// metadata_from_exif looks for zero coordinates instead.
const RecordType& ImageMetadata::type() {
  static const RecordType t = RecordType::define("ImageMetadata")
                                  .keeps_undeclared()
                                  .field("timestamp", OrNull{Float{}}, nullptr)
                                  .field("camera_model", OrNull{String{}}, nullptr)
                                  .field("camera_make", OrNull{String{}}, nullptr)
                                  .field("lens_model", OrNull{String{}}, nullptr)
                                  .field("lens_make", OrNull{String{}}, nullptr)
                                  .field("camera_sn", OrNull{String{}}, nullptr)
                                  .field("lens_sn", OrNull{String{}}, nullptr)
                                  .field("orientation", OrNull{Integer{}}, nullptr)
                                  .field("resolution", OrNull{core::TupleOf{Integer{}, Integer{}}}, nullptr)
                                  .field("focal_length", OrNull{Float{}}, nullptr)
                                  .field("gps", OrNull{RecordOf<core::Gps>{}}, core::Gps().stored())
                                  .field("relative_altitude", OrNull{Float{}}, nullptr)
                                  .field("attitude", OrNull{RecordOf<core::Attitude>{}}, nullptr)
                                  .field("rtk_mode", OrNull{IntEnum<core::RtkMode>{}}, nullptr)
                                  .field("rtk_std", OrNull{RecordOf<core::RtkStandardDeviation>{}}, nullptr)
                                  .field("calibration", OrNull{RecordOf<Calibration>{}}, nullptr)
                                  .field("thumbnail", OrNull{core::Bytes{}}, nullptr);
  return t;
}

// An EXIF capture time that cannot be parsed does not fill this field, while the rest of the
// record is still read.
std::optional<double> ImageMetadata::timestamp() const { return fields::optional_number(get("timestamp")); }
std::optional<std::string> ImageMetadata::camera_model() const { return fields::optional_text(get("camera_model")); }
std::optional<std::string> ImageMetadata::camera_make() const { return fields::optional_text(get("camera_make")); }
std::optional<std::string> ImageMetadata::lens_model() const { return fields::optional_text(get("lens_model")); }
std::optional<std::string> ImageMetadata::lens_make() const { return fields::optional_text(get("lens_make")); }
// Text even when ExifTool answers with a bare number, since metadata_from_exif converts the EXIF
// identity values before it stores them.
std::optional<std::string> ImageMetadata::camera_sn() const { return fields::optional_text(get("camera_sn")); }
std::optional<std::string> ImageMetadata::lens_sn() const { return fields::optional_text(get("lens_sn")); }
std::optional<int64_t> ImageMetadata::orientation() const { return fields::optional_integer(get("orientation")); }

// Stored as an array with the width first, the order metadata_from_exif writes: [4000, 3000] gives
// the pair (4000, 3000).
std::optional<std::pair<int64_t, int64_t>> ImageMetadata::resolution() const {
  const Json& v = get("resolution");
  // Covers the null default too, and must come before the indexing below, which is not valid on a
  // null or shorter value.
  if (!v.is_array() || v.size() != 2) return std::nullopt;
  auto w = fields::optional_integer(v[0]);
  auto h = fields::optional_integer(v[1]);
  // Half a size is of no use to a caller, so one unusable side drops both.
  if (!w || !h) return std::nullopt;
  return std::make_pair(*w, *h);
}

std::optional<double> ImageMetadata::focal_length() const { return fields::optional_number(get("focal_length")); }
std::optional<core::Gps> ImageMetadata::gps() const { return fields::optional_record<core::Gps>(get("gps")); }
std::optional<double> ImageMetadata::relative_altitude() const {
  return fields::optional_number(get("relative_altitude"));
}
std::optional<core::Attitude> ImageMetadata::attitude() const {
  return fields::optional_record<core::Attitude>(get("attitude"));
}
std::optional<core::RtkMode> ImageMetadata::rtk_mode() const {
  return fields::optional_member<core::RtkMode>(get("rtk_mode"));
}
std::optional<core::RtkStandardDeviation> ImageMetadata::rtk_std() const {
  return fields::optional_record<core::RtkStandardDeviation>(get("rtk_std"));
}
// metadata_from_exif fills this after resolution and focal length, because the fallback estimate
// works from values already in the record.
std::optional<Calibration> ImageMetadata::calibration() const {
  return fields::optional_record<Calibration>(get("calibration"));
}
// Declared as bytes, but from EXIF it holds ExifTool's description of the embedded image, so it
// cannot be decoded as a picture.
std::optional<std::string> ImageMetadata::thumbnail() const { return fields::optional_text(get("thumbnail")); }

}  // namespace tolvo::cameras
