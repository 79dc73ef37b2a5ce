// The image metadata reader: one ExifTool run per batch, then the EXIF rules per image.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/camera/metadata_values.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::cameras {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kReader = "get_meta_from_image";

// A name that can travel as one line of ExifTool's argument stream and come back unchanged in
// its JSON answer: no control characters (a line break would split it) and valid UTF-8
// (ExifTool answers other bytes with "?", so the answer could never be paired).
bool sendable_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return core::sanitize_utf8(name) == name;
}

std::string list_text(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + quoted_text(paths[i]);
  return out + "]";
}

// Removes the folder of the in-memory images when the run is over.
class ScratchFolder {
 public:
  ~ScratchFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  bool create() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "tolvo_images_XXXXXX").string();
    if (ec || !mkdtemp(tmpl.data())) return false;
    path = tmpl;
    return true;
  }
  fs::path path;
};

}  // namespace

ImageMetaSequence::ImageMetaSequence(const CameraDatabase* manager, std::vector<std::string> files,
                                     std::vector<std::string> image_data)
    : _manager(manager), _files(std::move(files)), _image_data(std::move(image_data)) {}

ImageMetaSequence CameraDatabase::get_meta_from_image(std::vector<std::string> file,
                                                      std::vector<std::string> image_data) const {
  return ImageMetaSequence(this, std::move(file), std::move(image_data));
}

void ImageMetaSequence::run() {
  const bool in_memory = _files.empty() && !_image_data.empty();
  ScratchFolder scratch;
  std::vector<std::string> sources = _files;  // what ExifTool reads, by request index
  if (in_memory) {
    // ExifTool's standard input carries its commands, so in-memory images go through files.
    if (!scratch.create()) {
      TLOG_ERROR_AS(kReader, "cannot create a folder for the in-memory images");
      return;
    }
    sources.clear();
    for (size_t i = 0; i < _image_data.size(); ++i) {
      fs::path p = scratch.path / ("image_" + std::to_string(i) + ".jpg");
      std::ofstream out(p, std::ios::binary);
      out.write(_image_data[i].data(), static_cast<std::streamsize>(_image_data[i].size()));
      if (!out) {
        TLOG_ERROR_AS(kReader, "cannot write the in-memory images to " + scratch.path.string());
        return;
      }
      sources.push_back(p.string());
    }
  }

  // Every name goes out absolute, so that none can be read as an option, and comes back as the
  // answer's SourceFile, which pairs it with its request.
  std::vector<std::string> absolute_paths;
  std::unordered_map<std::string, std::deque<size_t>> pending;
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& name = sources[i];
    std::error_code ec;
    fs::path absolute = name.empty() ? fs::path() : fs::absolute(fs::path(name), ec);
    if (ec) {
      TLOG_ERROR_AS(kReader, "skipped image file " + quoted_text(name) + ": " + ec.message());
      continue;
    }
    // The name as it is sent, the current folder included for a relative one.
    if (name.empty() || !sendable_name(absolute.string())) {
      TLOG_ERROR_AS(kReader, "skipped image file name " + quoted_text(name) +
                                 ": empty, not UTF-8 or holding control characters");
      continue;
    }
    absolute_paths.push_back(absolute.string());
    pending[absolute_paths.back()].push_back(i);
  }

  ExifToolRun result = run_exiftool_batch(_manager->exiftool_settings(), absolute_paths);
  if (!result.ok) {
    TLOG_DEBUG_AS(kReader, "-->>  " + list_text(_files));
    TLOG_ERROR_AS(kReader, result.error);
    return;
  }
  if (result.status != 0) {
    std::string errors = result.errors;
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
    TLOG_WARNING_AS(kReader, "exiftool ended the batch with exit status " + std::to_string(result.status) +
                                 (errors.empty() ? std::string() : ": " + errors));
  }

  auto caller_name = [&](size_t index) { return in_memory ? "image " + std::to_string(index) : _files[index]; };
  std::vector<std::optional<size_t>> slot(sources.size());
  std::vector<bool> answered(sources.size(), false);
  for (size_t j = 0; j < result.answer.size(); ++j) {
    const Json& object = result.answer[j];
    const Json& source = tag(object, "SourceFile");
    auto it = source.is_string() ? pending.find(source.get_ref<const std::string&>()) : pending.end();
    if (it == pending.end() || it->second.empty()) {
      // A folder named like an image makes ExifTool answer for the files inside it.
      TLOG_WARNING_AS(kReader, "dropped exiftool metadata of a file that was not asked for: " +
                                   quoted_text(source.is_string() ? source.get<std::string>() : core::write_json(source)));
      continue;
    }
    size_t index = it->second.front();
    it->second.pop_front();
    answered[index] = true;
    const Json& error = tag(object, "ExifTool:Error");
    if (!error.is_null()) {
      TLOG_ERROR_AS(kReader, "exiftool could not read " + quoted_text(caller_name(index)) + ": " + identity_text(error));
      continue;
    }
    slot[index] = j;
  }
  for (const auto& [path, indexes] : pending) {
    for (size_t index : indexes)
      if (!answered[index]) TLOG_ERROR_AS(kReader, "exiftool returned no metadata for " + quoted_text(caller_name(index)));
  }
  for (size_t i = 0; i < slot.size(); ++i)
    if (slot[i]) _order.emplace_back(i, *slot[i]);
  _answer = std::move(result.answer);
}

void ImageMetaSequence::drain() {
  if (_drained) return;
  std::deque<ImageMetaEntry> entries;
  while (std::optional<ImageMetaEntry> entry = next()) entries.push_back(std::move(*entry));
  _drained = std::move(entries);
}

std::optional<ImageMetaEntry> ImageMetaSequence::next() {
  if (_drained) {
    if (_drained->empty()) return std::nullopt;
    ImageMetaEntry entry = std::move(_drained->front());
    _drained->pop_front();
    return entry;
  }
  if (!_started) {
    _started = true;
    try {
      run();
    } catch (const std::exception& e) {
      // Nothing of the run may escape into the builder's thread as anything but "no records".
      TLOG_ERROR_AS(kReader, std::string("reading image metadata failed: ") + e.what());
      _order.clear();
    }
  }
  while (_cursor < _order.size()) {
    auto [index, answer_index] = _order[_cursor++];
    const std::string path = index < _files.size() ? _files[index] : std::string();
    try {
      ImageMetadata metadata = _manager->metadata_from_exif(_answer[answer_index]);
      _answer[answer_index] = nullptr;  // done with it
      return ImageMetaEntry{index, path, std::move(metadata)};
    } catch (const std::exception& e) {
      // One image's bad value costs that image only.
      TLOG_ERROR_AS(kReader, "skipped the metadata of " + quoted_text(path.empty() ? "image " + std::to_string(index) : path) +
                                 ": " + e.what());
    }
  }
  return std::nullopt;
}

ImageMetadata CameraDatabase::metadata_from_exif(const Json& meta_exif) const {
  ImageMetadata metadata;

  // 1. Image size: the EXIF pair, else the file's.
  if (is_set(meta_exif, "EXIF:ExifImageWidth") && is_set(meta_exif, "EXIF:ExifImageHeight")) {
    metadata.set("resolution", Json::array({to_integer(tag(meta_exif, "EXIF:ExifImageWidth"), "EXIF:ExifImageWidth"),
                                            to_integer(tag(meta_exif, "EXIF:ExifImageHeight"), "EXIF:ExifImageHeight")}));
  } else if (is_set(meta_exif, "File:ImageWidth") && is_set(meta_exif, "File:ImageHeight")) {
    metadata.set("resolution", Json::array({to_integer(tag(meta_exif, "File:ImageWidth"), "File:ImageWidth"),
                                            to_integer(tag(meta_exif, "File:ImageHeight"), "File:ImageHeight")}));
  }

  // 2. Drone XMP first, so that its values take precedence over EXIF.
  const Json& about = tag(meta_exif, "XMP:About");
  if (!about.is_null()) {
    std::string text = identity_text(about);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.find("dji") != std::string::npos) _get_meta_from_xmp_dji(meta_exif, metadata);
  }

  // 3. Capture time, a local time of the machine that reads it.
  const Json& original = tag(meta_exif, "EXIF:DateTimeOriginal");
  if (is_empty_field(metadata.get("timestamp")) && is_set(original)) {
    std::string error;
    std::optional<double> t = parse_exif_time(identity_text(original), /*fraction=*/false, /*utc=*/false, error);
    if (t) {
      metadata.set("timestamp", *t);
    } else {
      // Cameras without a set clock write an all-zero date: the record goes on without a time.
      TLOG_WARNING_AS("metadata_from_exif", "Error when parsing the capture time: " + error);
    }
  }

  // 4. Orientation.
  const Json& orientation = tag(meta_exif, "EXIF:Orientation");
  if (is_empty_field(metadata.get("orientation")) && is_set(orientation))
    metadata.set("orientation", to_integer(orientation, "EXIF:Orientation"));

  // 5. Camera and lens identity, as text.
  static const std::pair<const char*, const char*> kIdentity[] = {
      {"camera_model", "EXIF:Model"},   {"camera_make", "EXIF:Make"},       {"lens_model", "EXIF:LensModel"},
      {"lens_make", "EXIF:LensMake"},   {"camera_sn", "EXIF:SerialNumber"}, {"lens_sn", "EXIF:LensSerialNumber"},
  };
  for (const auto& [field, key] : kIdentity) {
    const Json& v = tag(meta_exif, key);
    if (is_empty_field(metadata.get(field)) && !v.is_null()) metadata.set(field, identity_text(v));
  }

  // 6. Focal length.
  const Json& focal = tag(meta_exif, "EXIF:FocalLength");
  if (is_empty_field(metadata.get("focal_length")) && is_set(focal))
    metadata.set("focal_length", to_float(focal, "EXIF:FocalLength"));

  // 7. GPS, when the record has no complete position yet.
  const Json& gps = metadata.get("gps");
  bool incomplete = !gps.is_object();
  for (const char* part : {"longitude", "latitude", "altitude"}) {
    const Json& v = tag(gps, part);
    incomplete = incomplete || !v.is_number() || v.get<double>() == 0.0;
  }
  if (incomplete) {
    const Json& lat = tag(meta_exif, "EXIF:GPSLatitude");
    const Json& lon = tag(meta_exif, "EXIF:GPSLongitude");
    const Json& alt = tag(meta_exif, "EXIF:GPSAltitude");
    if (is_set(lat) && is_set(lon) && is_set(alt)) {
      double latitude = to_float(lat, "EXIF:GPSLatitude");
      double longitude = to_float(lon, "EXIF:GPSLongitude");
      if (tag(meta_exif, "EXIF:GPSLatitudeRef") == "S") latitude = -latitude;
      if (tag(meta_exif, "EXIF:GPSLongitudeRef") == "W") longitude = -longitude;
      metadata.set("gps", core::Gps(Json{{"longitude", longitude},
                                         {"latitude", latitude},
                                         {"altitude", to_float(alt, "EXIF:GPSAltitude")}}));
    }
  }

  // 8. Calibration: the camera database (none is open), else the estimate from the size.
  if (is_empty_field(metadata.get("calibration"))) {
    _get_calibration_from_database(metadata, std::nullopt);
    if (is_empty_field(metadata.get("calibration"))) _calculate_calibration(metadata, std::nullopt);
  }

  // 9. Thumbnail: ExifTool's description of the embedded image (no binary values are asked for).
  const Json& thumbnail = tag(meta_exif, "EXIF:ThumbnailImage");
  if (is_empty_field(metadata.get("thumbnail")) && is_set(thumbnail))
    metadata.set("thumbnail", identity_text(thumbnail));

  return metadata;
}

}  // namespace tolvo::cameras
