// The metadata reader's rules, fed the JSON answer that ExifTool writes for a batch of images
// (an array of one object per image; the tags come from files that anyone can make). What must
// hold: each object gives a record or one of the reader's two errors, which cost that image
// only, and the record's JSON builds again to the same JSON.
#include <cstdlib>
#include <ctime>

#include "fuzz/fuzz_support.h"
#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/camera/metadata_values.h"

namespace {

using tolvo::core::Json;

const tolvo::cameras::CameraDatabase* manager = nullptr;

void read_one(const Json& object) {
  std::optional<tolvo::cameras::ImageMetadata> metadata;
  try {
    metadata = manager->metadata_from_exif(object);
  } catch (const tolvo::cameras::InvalidValueError&) {
    return;
  } catch (const tolvo::cameras::MissingValueError&) {
    return;
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(std::string("metadata_from_exif threw another exception: ") + e.what(),
                      tolvo::core::write_json(object));
  }
  const Json json = metadata->to_json();
  try {
    tolvo::fuzz::expect_same_json("the metadata record builds to other JSON", json,
                                  tolvo::cameras::ImageMetadata(json).to_json());
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(std::string("the metadata record does not build again: ") + e.what(),
                      tolvo::core::write_json(json));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvo::fuzz::drop_log_lines();
  // Capture times are local times: one zone with daylight saving, the same on every machine.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  manager = new tolvo::cameras::CameraDatabase("");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Json> answer = tolvo::fuzz::parse_json(tolvo::fuzz::bytes_text(data, size));
  // The reader takes an array and hands each element over, whatever its kind.
  if (!answer || !answer->is_array()) return 0;
  for (const Json& object : *answer) read_one(object);
  return 0;
}
