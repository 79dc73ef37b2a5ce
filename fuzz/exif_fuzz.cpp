// The metadata reader's rules, fed the JSON answer that ExifTool writes for a batch of images
// (an array of one object per image; the tags come from files that anyone can make). What must
// hold: the bounded parse of the answer agrees with the plain one (refusing past the depth
// limit), each object gives a record or one of the reader's two errors, which cost that image
// only, and the record's JSON builds again to the same JSON.
#include <cstdlib>
#include <ctime>

#include "fuzz/fuzz_support.h"
#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/camera/metadata_values.h"
#include "tolvo/core/util/json_depth.h"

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
  const std::string_view text = tolvo::fuzz::bytes_text(data, size);
  // The answer is read as the ExifTool client reads it, with the bounded parse. It must agree
  // with the plain parser: the same value within the depth limit, the limit's error past it.
  std::string error;
  std::optional<Json> answer = tolvo::core::parse_json(text, &error);
  std::optional<Json> plain = tolvo::fuzz::parse_json(text);
  if (plain && tolvo::fuzz::too_deep(*plain)) {
    if (answer || error != tolvo::core::json_too_deep_text())
      tolvo::fuzz::fail("the bounded parse did not refuse text past the depth limit: " + error);
    return 0;
  }
  if (plain && !answer) tolvo::fuzz::fail("the bounded parse refused text within the depth limit: " + error);
  if (answer) {
    if (!plain) tolvo::fuzz::fail("the bounded parse read text that the plain parser refuses");
    tolvo::fuzz::expect_same_json("the bounded parse read other JSON", *plain, *answer);
  }
  // The reader takes an array and hands each element over, whatever its kind.
  if (!answer || !answer->is_array()) return 0;
  for (const Json& object : *answer) read_one(object);
  return 0;
}
