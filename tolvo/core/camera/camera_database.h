#pragma once
// The camera manager. Every dataset manager owns one; the image-set builder reads image
// metadata through get_meta_from_image. It holds no opened camera database: the lookup and
// maintenance operations exist with their parameters and do nothing.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/camera/exiftool.h"
#include "tolvo/core/camera/image_metadata.h"
#include "tolvo/core/model/camera_config.h"
#include "tolvo/core/util/json.h"

namespace tolvo::cameras {

class CameraDatabase;

// One image's metadata with the caller's own path and its position in the request.
struct ImageMetaEntry {
  size_t index = 0;
  std::string path;  // as the caller gave it; empty for an in-memory image
  ImageMetadata metadata;
};

// The lazy result of get_meta_from_image. The first next() runs ExifTool for the whole batch
// (start, one command, stop) on the calling thread; every later call turns one answer object
// into a record. Entries come in request order, paired with their files by ExifTool's
// SourceFile. Files ExifTool did not read, names that cannot be sent, and images whose
// metadata holds a bad value are skipped, each with a log line; a failed ExifTool run gives no
// entries (logged). The sequence must not outlive its camera manager.
class ImageMetaSequence {
 public:
  std::optional<ImageMetaEntry> next();
  // Runs ExifTool and makes every record now, so that later next() calls only hand them out
  // (a read done ahead, on another thread than the consumer's).
  void drain();

 private:
  friend class CameraDatabase;
  ImageMetaSequence(const CameraDatabase* manager, std::vector<std::string> files,
                    std::vector<std::string> image_data);
  void run();

  const CameraDatabase* _manager;
  std::vector<std::string> _files;
  std::vector<std::string> _image_data;
  bool _started = false;
  core::Json _answer;
  std::vector<std::pair<size_t, size_t>> _order;  // (request index, answer index)
  size_t _cursor = 0;
  std::optional<std::deque<ImageMetaEntry>> _drained;
};

class CameraDatabase {
 public:
  // Keeps nothing of `file`. `exiftool` says where ExifTool is and how long it may take.
  explicit CameraDatabase(const std::string& file, ExifToolSettings exiftool = {});

  // The metadata of the image files `file` (or, when `file` is empty, of the encoded images of
  // `image_data`), one entry per image that could be read.
  ImageMetaSequence get_meta_from_image(std::vector<std::string> file = {},
                                        std::vector<std::string> image_data = {}) const;

  // No camera database is open: changes nothing.
  void _get_calibration_from_database(ImageMetadata& meta, const std::optional<Calibration>& calibration) const;
  // The calibration estimated from the image size, stored in `metadata` and returned; the
  // `calibration` argument is not consulted. Throws MissingValueError without a resolution.
  Calibration _calculate_calibration(ImageMetadata& metadata, const std::optional<Calibration>& calibration) const;
  // Fills `metadata` from the drone XMP tags of one answer object. Throws InvalidValueError
  // and MissingValueError.
  void _get_meta_from_xmp_dji(const core::Json& meta_exif, ImageMetadata& metadata) const;

  void get_camera_model(const std::string& model) const;
  void add_camera_model(const std::string& model) const;
  void add_lens_model(const std::string& model) const;
  void update_camera_model(const std::string& model) const;
  void update_lens_model(const std::string& model) const;
  void get_calibration_from_database(const std::pair<std::string, std::string>& sn) const;

  // The rules for one answer object of ExifTool, in their order. Throws InvalidValueError and
  // MissingValueError.
  ImageMetadata metadata_from_exif(const core::Json& meta_exif) const;

  const ExifToolSettings& exiftool_settings() const { return _exiftool; }

 private:
  const void* _database = nullptr;  // no camera database is ever opened
  ExifToolSettings _exiftool;
};

}  // namespace tolvo::cameras
