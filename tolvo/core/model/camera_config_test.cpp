/*
 * Pins down the behaviour of the camera records from construction to output: defaults, dropped
 * keys, exact enumeration values, field order and error paths. The cases build a record from
 * literal JSON, then compare its accessors, its JSON or its text with the expected result. Two of
 * them go round validation with set() to show that checks belong to construction and that reading
 * must cope with whatever was stored afterwards.
 */
#include "tolvo/core/model/camera_config.h"

#include <gtest/gtest.h>

#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::cameras {
namespace {

using core::Json;
using core::ValidationError;
using core::testing_records::keys_of;

TEST(CalibrationTest, DefaultsAndDroppedDate) {
  Calibration empty;
  EXPECT_EQ(empty.to_json(), (Json{{"source", -1}, {"type", "Perspective"}, {"value", nullptr}}));
  EXPECT_EQ(empty.source(), CalibrationSource::INVALID);
  EXPECT_EQ(empty.calibration_type(), CalibrationType::PERSPECTIVE);
  EXPECT_FALSE(empty.value());

  // calibration_date is not a declared field, so it is dropped without an error; value was not
  // given but still appears among the keys, because defaults are filled in.
  Calibration exif(Json{{"source", 2}, {"type", "Fish Eye"}, {"calibration_date", "2022-01-01"}});
  EXPECT_EQ(exif.source(), CalibrationSource::EXIF);
  EXPECT_EQ(exif.calibration_type(), CalibrationType::FISHEYE);
  EXPECT_FALSE(exif.has("calibration_date"));
  EXPECT_EQ(keys_of(exif.to_json()), (std::vector<std::string>{"source", "type", "value"}));
}

TEST(CalibrationTest, SerialisesParametersInFieldOrder) {
  // The input order differs from the declared order on purpose, and fx is a whole number. The
  // expected text starts with width and height, shows fx as 3500.0 and includes the omitted k and
  // p terms as 0.0.
  Calibration c(Json{{"source", 3},
                     {"value", {{"cy", 1500.0}, {"cx", 2000.0}, {"fx", 3500}, {"fy", 3500.0},
                                {"height", 3000}, {"width", 4000}}}});
  EXPECT_EQ(c.to_text(),
            "{\"source\": 3, \"type\": \"Perspective\", \"value\": {\"width\": 4000, \"height\": 3000, "
            "\"fx\": 3500.0, \"fy\": 3500.0, \"cx\": 2000.0, \"cy\": 1500.0, \"k1\": 0.0, \"k2\": 0.0, "
            "\"k3\": 0.0, \"p1\": 0.0, \"p2\": 0.0}}");
  // ASSERT rather than EXPECT, since the next lines dereference the optional and must not run when
  // it is empty.
  ASSERT_TRUE(c.value());
  EXPECT_EQ(c.value()->width(), 4000);
  EXPECT_EQ(c.value()->fx(), 3500.0);
  EXPECT_EQ(c.source(), CalibrationSource::CALCULATED_EXIF);
}

TEST(CalibrationTest, EnumerationValuesAreExact) {
  // Each input sets a single field and leaves the others to their defaults, so a refusal can come
  // from that field alone. The last three cases reach into value: a fractional width, a text where
  // a number belongs, and a text where a record belongs.
  struct Case {
    Json input;
    bool valid;
  } cases[] = {
      {{{"type", "Fish Eye"}}, true},
      {{{"type", "Perspective"}}, true},
      {{{"type", "fish eye"}}, false},
      {{{"type", "FishEye"}}, false},
      {{{"type", "FISHEYE"}}, false},
      {{{"type", "perspective"}}, false},
      {{{"type", nullptr}}, false},
      {{{"source", 5}}, true},
      {{{"source", 5.0}}, true},  // integral doubles are integers
      {{{"source", -1}}, true},
      {{{"source", 6}}, false},
      {{{"source", -2}}, false},
      {{{"source", "5"}}, false},
      {{{"source", 2.5}}, false},
      {{{"value", {{"width", 1.5}}}}, false},
      {{{"value", {{"fx", "3500"}}}}, false},
      {{{"value", "none"}}, false},
  };
  for (const Case& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(Calibration{c.input}) << c.input.dump();
    } else {
      EXPECT_THROW(Calibration{c.input}, ValidationError) << c.input.dump();
    }
  }
  EXPECT_EQ(Calibration(Json{{"source", 5}}).source(), CalibrationSource::CALCULATED_MAPPING);
  EXPECT_EQ(core::enum_name(CalibrationSource::CALCULATED_EXIF), "CALCULATED_EXIF");
  EXPECT_EQ(calibration_type_from_value("Fish Eye"), CalibrationType::FISHEYE);
  // Two spaces between the words: the text is compared as it stands, without collapsing blanks.
  EXPECT_EQ(calibration_type_from_value("Fish  Eye"), std::nullopt);
}

TEST(CalibrationTest, AssignmentAfterConstructionIsNotValidated) {
  Calibration c;
  // The same text given to the constructor would throw, as "5" does in the table above.
  c.set("source", "anything");
  EXPECT_EQ(c.get("source"), "anything");
}

TEST(CameraIdentityTest, DefaultsNullsAndDroppedFields) {
  CameraIdentity empty;
  EXPECT_EQ(empty.to_json(), (Json{{"make", ""}, {"model", ""}, {"body_sn", ""}, {"lens_make", ""},
                                   {"lens_model", ""}, {"lens_sn", ""}}));
  // Three outcomes in one record: an explicit null stays null, a given text is kept, and the
  // missing model takes its default "".
  CameraIdentity some(Json{{"make", nullptr}, {"lens_sn", "L1"}, {"extra", 1}});
  EXPECT_EQ(some.make(), std::nullopt);
  EXPECT_EQ(some.lens_sn(), "L1");
  EXPECT_EQ(some.model(), "");
  EXPECT_FALSE(some.has("extra"));
  EXPECT_THROW(CameraIdentity(Json{{"model", 12}}), ValidationError);
  // A document that is no object at all raises RecordTypeError, whereas a wrong field inside an
  // object raises ValidationError.
  EXPECT_THROW(CameraIdentity(Json(nullptr)), core::RecordTypeError);
}

TEST(CameraConfigTest, CameraRequiredRestNull) {
  EXPECT_THROW(CameraConfig(Json::object()), ValidationError);
  EXPECT_THROW(CameraConfig(Json{{"camera", nullptr}}), ValidationError);

  CameraConfig only(Json{{"camera", {{"make", "DJI"}}}, {"note", "dropped"}});
  EXPECT_EQ(only.to_json(),
            (Json{{"camera", {{"make", "DJI"}, {"model", ""}, {"body_sn", ""}, {"lens_make", ""},
                              {"lens_model", ""}, {"lens_sn", ""}}},
                  {"focal_length", nullptr},
                  {"focal_length_35mm", nullptr},
                  {"calibration", nullptr}}));
  EXPECT_EQ(only.camera().make(), "DJI");
  EXPECT_FALSE(only.focal_length());
  EXPECT_FALSE(only.calibration());

  CameraConfig full(Json{{"camera", Json::object()},
                         {"focal_length", 8},
                         {"focal_length_35mm", 24.0},
                         {"calibration", {{"source", 2}, {"calibration_date", "x"}}}});
  EXPECT_EQ(full.focal_length(), 8.0);
  // The input was the integer 8; the check shows that the stored JSON itself became a double, not
  // just the accessor's result.
  EXPECT_TRUE(full.get("focal_length").is_number_float());
  ASSERT_TRUE(full.calibration());
  EXPECT_EQ(full.calibration()->source(), CalibrationSource::EXIF);
  EXPECT_FALSE(full.get("calibration").contains("calibration_date"));
  // The null-free form leaves out null members, also inside nested records.
  EXPECT_EQ(keys_of(CameraConfig(Json{{"camera", {{"make", nullptr}}}}).to_json(true)), (std::vector<std::string>{"camera"}));
  EXPECT_FALSE(CameraConfig(Json{{"camera", {{"make", nullptr}}}}).to_json(true)["camera"].contains("make"));

  // A camera assigned unchecked as something other than a record reads as an unknown camera.
  for (Json bad : {Json(5), Json("DJI"), Json::array({1}), Json(nullptr)}) {
    // The record must start out valid, because the constructor would refuse these cameras; set()
    // then puts the bad value in.
    CameraConfig assigned(Json{{"camera", Json::object()}});
    assigned.set("camera", bad);
    CameraIdentity camera = assigned.camera();
    EXPECT_EQ(camera.make(), "") << bad.dump();
    camera.set("make", "M");
    EXPECT_EQ(camera.to_json()["make"], "M") << bad.dump();
    // rfind with position 0 can match only at the start of the text, so a result of 0 means that
    // str() begins with make='M'.
    EXPECT_EQ(camera.str().rfind("make='M'", 0), 0u) << camera.str();
  }

  try {
    // Both fields are wrong, and a single exception must report them together. The nested error
    // carries the dotted path camera.make and comes before focal_length, following the declared
    // order.
    CameraConfig(Json{{"camera", {{"make", 1}}}, {"focal_length", "8mm"}});
    FAIL();
  } catch (const ValidationError& e) {
    // Stops the test on a wrong count, before errors()[0] and errors()[1] could read past the end.
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].path, "camera.make");
    EXPECT_EQ(e.errors()[1].path, "focal_length");
  }
}

}  // namespace
}  // namespace tolvo::cameras
