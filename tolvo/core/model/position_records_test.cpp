/*
 * Checks the position records in three ways: a table of inputs with the JSON or the error path
 * expected from each, the enum values accepted by an IntEnum field, and the typed accessors on
 * records built from JSON. The table covers defaults, null handling, field order and refused
 * values. The accessor test covers what JSON text cannot show, such as an empty optional against
 * an engaged one.
 */
#include "tolvo/core/model/position_records.h"

#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core {
namespace {

using testing_records::build;
using testing_records::RecordCase;

TEST(PositionRecords, Table) {
  // A row states either the expected JSON or the path of the expected error. In gps_crs_null the
  // integer -33 comes out as -33.0 because Float converts it, and the null crs is present in full
  // but missing from null_free. In gps_defaults the key "zz" disappears because Gps does not keep
  // undeclared fields. The two order rows give their input in another order than the table
  // declares, so the output order can come only from the declaration.
  const std::vector<RecordCase> cases = {
      {.name = "gps_defaults", .build = build<Gps>, .input = {{"zz", 1}},
       .full = R"({"crs":"","longitude":0.0,"latitude":0.0,"altitude":0.0})"},
      {.name = "gps_crs_null", .build = build<Gps>, .input = {{"crs", nullptr}, {"latitude", -33}},
       .full = R"({"crs":null,"longitude":0.0,"latitude":-33.0,"altitude":0.0})",
       .null_free = R"({"longitude":0.0,"latitude":-33.0,"altitude":0.0})"},
      {.name = "gps_latitude_text", .build = build<Gps>, .input = {{"latitude", "1.0"}}, .error = "latitude"},
      {.name = "gps_altitude_null", .build = build<Gps>, .input = {{"altitude", nullptr}}, .error = "altitude"},
      {.name = "gps_crs_number", .build = build<Gps>, .input = {{"crs", 4326}}, .error = "crs"},
      {.name = "box_defaults", .build = build<BoundingBox2D>, .input = Json::object(),
       .full = R"({"crs":null,"unit":null,"left":0.0,"top":0.0,"right":0.0,"bottom":0.0})",
       .null_free = R"({"left":0.0,"top":0.0,"right":0.0,"bottom":0.0})"},
      {.name = "box_degrees", .build = build<BoundingBox2D>, .input = {{"unit", "degrees"}, {"left", 1}},
       .null_free = R"({"unit":"degrees","left":1.0,"top":0.0,"right":0.0,"bottom":0.0})"},
      {.name = "box_unit_other", .build = build<BoundingBox2D>, .input = {{"unit", "feet"}}, .error = "unit"},
      {.name = "box_unit_case", .build = build<BoundingBox2D>, .input = {{"unit", "Meters"}}, .error = "unit"},
      {.name = "crs_defaults", .build = build<GeoJsonCrs>, .input = Json::object(),
       .full = R"({"type":"name","properties":null})", .null_free = R"({"type":"name"})"},
      {.name = "crs_properties", .build = build<GeoJsonCrs>,
       .input = {{"properties", {{"name", "urn:ogc:def:crs:EPSG::4326"}, {"type", "x"}}}},
       .full = R"({"type":"name","properties":{"name":"urn:ogc:def:crs:EPSG::4326","type":"x"}})"},
      {.name = "crs_type_other", .build = build<GeoJsonCrs>, .input = {{"type", "link"}}, .error = "type"},
      {.name = "crs_property_key", .build = build<GeoJsonCrs>, .input = {{"properties", {{"href", "x"}}}},
       .error = "properties.href"},
      {.name = "crs_property_number", .build = build<GeoJsonCrs>, .input = {{"properties", {{"name", 4326}}}},
       .error = "properties.name"},
      {.name = "crs_properties_null", .build = build<GeoJsonCrs>, .input = {{"properties", nullptr}}, .error = "properties"},
      {.name = "attitude_defaults", .build = build<Attitude>, .input = {{"yaw", 90}},
       .full = R"({"roll":0.0,"pitch":0.0,"yaw":90.0})"},
      {.name = "attitude_bool", .build = build<Attitude>, .input = {{"roll", true}}, .error = "roll"},
      {.name = "attitude_deviation", .build = build<AttitudeDeviation>, .input = {{"pitch", 0.5}, {"x", 1}},
       .full = R"({"roll":0.0,"pitch":0.5,"yaw":0.0})"},
      // Latitude first here, longitude first in Gps.
      {.name = "rtk_deviation_order", .build = build<RtkStandardDeviation>,
       .input = {{"longitude", 2}, {"latitude", 1}, {"altitude", 3}},
       .full = R"({"latitude":1.0,"longitude":2.0,"altitude":3.0})"},
      {.name = "gps_order", .build = build<Gps>, .input = {{"latitude", 1}, {"longitude", 2}},
       .full = R"({"crs":"","longitude":2.0,"latitude":1.0,"altitude":0.0})"},
      {.name = "camera_model_defaults", .build = build<CameraModelProperties>, .input = {{"make", "M"}},
       .full = R"({"make":"M","cam_model":"","lens_make":"","lens_model":"","cam_model_title":"","lens_model_title":""})"},
      {.name = "camera_model_null", .build = build<CameraModelProperties>, .input = {{"cam_model", nullptr}},
       .error = "cam_model"},
      {.name = "camera_empty", .build = build<CameraProperties>, .input = Json::object(), .full = R"({"cam_model":null})",
       .null_free = "{}"},
      {.name = "camera_model_built", .build = build<CameraProperties>, .input = {{"cam_model", {{"make", "M"}}}},
       .full = R"({"cam_model":{"make":"M","cam_model":"","lens_make":"","lens_model":"","cam_model_title":"",)"
               R"("lens_model_title":""}})"},
      {.name = "camera_model_given_null", .build = build<CameraProperties>, .input = {{"cam_model", nullptr}},
       .error = "cam_model"},
      {.name = "camera_model_bad_field", .build = build<CameraProperties>, .input = {{"cam_model", {{"make", 1}}}},
       .error = "cam_model.make"},
  };
  // The rows use designated initializers, so a member added to a row must follow the declaration
  // order of RecordCase.
  testing_records::check_cases(cases);
}

TEST(PositionRecords, RtkModeValues) {
  // A Record keeps a pointer to its type, so t has to outlive the records built from it below.
  RecordType t = RecordType::define("T").required("mode", IntEnum<RtkMode>{});
  EXPECT_EQ(Record(t, Json{{"mode", 12}}).get<RtkMode>("mode"), RtkMode::FIXED);
  // A float with no fractional part counts as an integer, so 10.0 is stored as 10 and matches
  // FLOAT.
  EXPECT_EQ(Record(t, Json{{"mode", 10.0}}).get<RtkMode>("mode"), RtkMode::FLOAT);
  EXPECT_EQ(Record(t, Json{{"mode", 0}}).get<RtkMode>("mode"), RtkMode::NONE);
  // 1 and 11 are integers without a member, "FIXED" is a member's name rather than its value, and
  // null is refused because the field has no OrNull. Each makes the constructor throw.
  for (Json bad : {Json(1), Json(11), Json("FIXED"), Json(nullptr)}) EXPECT_THROW(Record(t, Json{{"mode", bad}}), ValidationError);
  // The form is the one EnumDescriptor::member_text builds: type name, member name, then the
  // value.
  EXPECT_EQ(enum_text(RtkMode::FIXED), "<RtkMode.FIXED: 12>");
}

TEST(PositionRecords, TypedAccessors) {
  Gps gps(Json{{"latitude", -33.5}, {"longitude", -70.25}, {"altitude", 512}});
  // Compares with an engaged optional: an omitted crs in Gps is text, not an empty optional. The
  // box below shows the opposite case.
  EXPECT_EQ(gps.crs(), "");
  EXPECT_EQ(gps.latitude(), -33.5);
  EXPECT_EQ(gps.longitude(), -70.25);
  EXPECT_EQ(gps.altitude(), 512.0);
  // The int widens to double at the call, so the field still holds a float although set() converts
  // nothing.
  gps.set_altitude(10);
  EXPECT_EQ(gps.altitude(), 10.0);

  GeoJsonCrs crs(Json{{"properties", {{"name", "EPSG:4326"}}}});
  EXPECT_EQ(crs.crs_type(), "name");
  // Null properties read as an empty vector, so the fatal ASSERT ends the test before [0] would
  // index past its end.
  ASSERT_TRUE(crs.has_properties());
  EXPECT_EQ(crs.properties()[0], (std::pair<std::string, std::string>{"name", "EPSG:4326"}));

  BoundingBox2D box(Json{{"unit", "meters"}, {"right", 4}});
  EXPECT_EQ(box.unit(), "meters");
  // The omitted crs of a box is stored as null and therefore reads as an empty optional.
  EXPECT_FALSE(box.crs());
  EXPECT_EQ(box.right(), 4.0);

  // The angles arrive as integers and are compared as doubles. Their values have no range check,
  // since the fields declare no constraint.
  Attitude att(Json{{"roll", 1}, {"pitch", -90}, {"yaw", 180}});
  EXPECT_EQ(att.pitch(), -90.0);
  RtkStandardDeviation dev(Json{{"latitude", 0.01}});
  EXPECT_EQ(dev.latitude(), 0.01);

  // The outer cam_model is a record and the inner cam_model is one of its text fields, hence the
  // doubled call below.
  CameraProperties camera(Json{{"cam_model", {{"cam_model", "FC"}, {"lens_model_title", "L"}}}});
  // Fatal, because the next lines dereference the optional.
  ASSERT_TRUE(camera.cam_model());
  EXPECT_EQ(camera.cam_model()->cam_model(), "FC");
  EXPECT_EQ(camera.cam_model()->lens_model_title(), "L");
  // Built without input, the field keeps its null default and reads as no model.
  EXPECT_FALSE(CameraProperties().cam_model());
}

}  // namespace
}  // namespace tolvo::core
