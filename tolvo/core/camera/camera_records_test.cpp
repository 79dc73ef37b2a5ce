/*
 * Pins down what the database records accept, refuse and fill in by default. The first two tests
 * build records from JSON in memory; the last one writes files and reads them through
 * CameraBaseContent::from_file, to check the nesting limit and its message.
 */
#include "tolvo/core/camera/camera_records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tolvo/core/util/json_depth_test_support.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::cameras {
namespace {

using core::Json;
using core::ValidationError;

// The smallest sensor that validates: just the four required keys. Tests that need a spoiled
// sensor change a copy of it.
const Json kSensor = {{"id", "s1"}, {"pixel_pitch", 3.3}, {"max_width_pix", 4000}, {"max_height_pix", 3000}};

TEST(CameraDatabaseRecordsTest, DefaultsOfTheFileRecords) {
  SensorProperties sensor(kSensor);
  // Compares the complete JSON, so adding, renaming or dropping a sensor field, or changing a
  // default, shows up here.
  EXPECT_EQ(sensor.to_json(),
            (Json{{"id", "s1"}, {"name", ""}, {"display_name", ""}, {"type", "RGB"}, {"pixel_pitch", 3.3},
                  {"max_width_pix", 4000}, {"max_height_pix", 3000}, {"width", -1.0}, {"height", -1.0}}));

  // A missing date and an explicit null must read the same.
  CalibrationRecord no_date(Json{{"calibration", Json::object()}});
  EXPECT_TRUE(no_date.get("calibration_date").is_null());
  CalibrationRecord null_date(Json{{"calibration", Json::object()}, {"calibration_date", nullptr}});
  EXPECT_TRUE(null_date.get("calibration_date").is_null());
  CalibrationRecord dated(Json{{"calibration", {{"source", 2}}}, {"calibration_date", "2022-01-01T10:00:00"}});
  EXPECT_EQ(dated.get("calibration_date"), "2022-01-01T10:00:00");
  EXPECT_EQ(dated.calibration().source(), CalibrationSource::EXIF);
  EXPECT_EQ(dated.get("focal_len"), 0.0);

  LensModelProperties lens(Json{{"type", "Fish Eye"}, {"focal_range", {8, 15}}});
  EXPECT_EQ(lens.focal_range(), (std::vector<double>{8.0, 15.0}));
  // Looks at the stored value, because focal_range() converts to double anyway and would hide an 8
  // kept as an integer.
  EXPECT_TRUE(lens.get("focal_range")[0].is_number_float());

  CameraProperties camera(Json{{"cam_model", {{"sensor_id", "s1"}}}});
  EXPECT_TRUE(camera.get("lens_model").is_null());
  EXPECT_EQ(camera.get("lens_sn"), "");
  // Defaults are filled in inside nested records too: the input gave cam_model only a sensor_id.
  EXPECT_EQ(camera.get("cam_model")["fixed_lens"], false);
  EXPECT_TRUE(CalibrationFisheye().get("dummy").is_null());
}

TEST(CameraDatabaseRecordsTest, RequiredFieldsAndEnumerations) {
  // Each entry omits or spoils one thing in otherwise valid input, so the error can come only from
  // that. The unknown-type case writes SensorProperties{s} with braces because
  // SensorProperties(s); would declare a variable named s.
  struct Case {
    const char* name;
    std::function<void()> build;
  } failing[] = {
      {"sensor without id", [] { SensorProperties(Json{{"pixel_pitch", 1}, {"max_width_pix", 1}, {"max_height_pix", 1}}); }},
      {"sensor without pixel_pitch", [] { SensorProperties(Json{{"id", "s"}, {"max_width_pix", 1}, {"max_height_pix", 1}}); }},
      {"sensor of unknown type", [] { Json s = kSensor; s["type"] = "rgb"; SensorProperties{s}; }},
      {"lens without type", [] { LensModelProperties(Json{{"focal_range", {1, 2}}}); }},
      {"lens without focal_range", [] { LensModelProperties(Json{{"type", "Perspective"}}); }},
      {"lens of calibration-type text in other case", [] { LensModelProperties(Json{{"type", "fish eye"}, {"focal_range", {1}}}); }},
      {"camera model without sensor_id", [] { CameraModelProperties(Json::object()); }},
      {"camera without cam_model", [] { CameraProperties(Json::object()); }},
      {"calibration record without calibration", [] { CalibrationRecord(Json::object()); }},
      {"calibration record with a bad date", [] { CalibrationRecord(Json{{"calibration", Json::object()}, {"calibration_date", "yesterday"}}); }},
      {"content without calibration_records",
       [] { CameraBaseContent(Json{{"sensors", Json::array()}, {"lens_models", Json::array()}, {"cam_models", Json::array()}}); }},
  };
  for (const Case& c : failing) EXPECT_THROW(c.build(), ValidationError) << c.name;

  CameraBaseContent empty(Json{{"sensors", Json::array()}, {"lens_models", Json::array()},
                               {"cam_models", Json::array()}, {"calibration_records", Json::array()}, {"x", 1}});
  EXPECT_TRUE(empty.sensors().empty());
  // The extra key is accepted on input but does not survive in the record.
  EXPECT_FALSE(empty.has("x"));
}

// The camera database file is parsed with the depth bound: deeper text is "not JSON".
TEST(CameraDatabaseRecordsTest, DeepFileLadder) {
  core::test_support::TempDir dir;
  const std::string path = (dir.path / "camera_db.json").string();
  core::test_support::expect_depth_ladder("camera database file", [&](size_t depth) {
    // The enclosing object is one level itself, so the array gets depth - 1: for depth 1000 it has
    // 999. The temporary stream closes at the end of this statement, which puts the text on disk
    // before from_file reads it.
    std::ofstream(path) << R"({"sensors": [], "lens_models": [], "cam_models": [], "calibration_records": [], )"
                        << R"("x": )" << core::test_support::nested_array_text(depth - 1) << "}";
    try {
      CameraBaseContent::from_file(path);
      return true;
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      // Any other message ends the process at once with status 2, so an unrelated failure cannot
      // pass for a refusal on depth.
      if (text.find(" is not JSON: nested deeper than 1000 levels") == std::string::npos) std::_Exit(2);
      return false;
    }
  });
}

}  // namespace
}  // namespace tolvo::cameras
