// The reader's rules on answer objects shaped as ExifTool reports them.
#include <gtest/gtest.h>

#include "tolvo/core/camera/camera_database.h"
#include "tolvo/core/camera/camera_test_support.h"
#include "tolvo/core/camera/metadata_values.h"

namespace tolvo::cameras {
namespace {

using core::Json;
using namespace tolvo::cameras::testing;

// An answer object of a 4000 x 3000 image with the given members added.
Json image(const Json& members = Json::object()) {
  Json object{{"SourceFile", "/x/a.jpg"}, {"EXIF:ExifImageWidth", 4000}, {"EXIF:ExifImageHeight", 3000}};
  // Assigning by key replaces a default as well as adding a tag. The estimate test relies on this
  // when it passes its own EXIF:ExifImageWidth of 4001.
  for (const auto& [k, v] : members.items()) object[k] = v;
  return object;
}

// The About text is what sends the reader into its drone branch. It goes in before the caller's
// members, so a member with the same key would replace it.
Json drone(const Json& members = Json::object()) {
  Json object = image({{"XMP:About", "DJI Meta Data"}});
  for (const auto& [k, v] : members.items()) object[k] = v;
  return object;
}

// GoogleTest builds a new fixture for each TEST_F, so the manager, the log capture and the pinned
// zone are set up again every time. Tests that read capture times depend on the zone: an EXIF time
// carries none and is taken as local time, which here means +2 h in September and +1 h in January.
class ImageMetadataRulesTest : public ::testing::Test {
 protected:
  ImageMetadata read(const Json& object) const { return manager.metadata_from_exif(object); }

  CameraDatabase manager{"a"};
  LogCapture log;
  PinnedTimeZone zone;
};

TEST(ImageMetadataRecordTest, DefaultsAndUndeclaredFields) {
  ImageMetadata a;
  ImageMetadata b;
  Json expected = Json::object();
  for (const char* f : {"timestamp", "camera_model", "camera_make", "lens_model", "lens_make", "camera_sn",
                        "lens_sn", "orientation", "resolution", "focal_length"})
    expected[f] = nullptr;
  expected["gps"] = {{"crs", ""}, {"longitude", 0.0}, {"latitude", 0.0}, {"altitude", 0.0}};
  for (const char* f : {"relative_altitude", "attitude", "rtk_mode", "rtk_std", "calibration", "thumbnail"})
    expected[f] = nullptr;
  EXPECT_EQ(a.to_json(), expected);
  a.set("gps", core::Gps(Json{{"longitude", 5.0}}));
  EXPECT_EQ(b.gps()->longitude(), 0.0);  // each record has its own position

  ImageMetadata extra(Json{{"note", "kept"}, {"resolution", {40, 30}}});
  EXPECT_EQ(extra.get("note"), "kept");
  // An undeclared member of the input is kept and written after the declared fields, so it is the
  // last value of the output.
  EXPECT_EQ(extra.to_json().back(), "kept");
  EXPECT_EQ(extra.resolution(), std::make_pair(int64_t(40), int64_t(30)));
  // The constructor insists on exactly two whole numbers: one element, three elements and a
  // fractional width are each refused.
  for (const Json& bad : {Json::array({1}), Json::array({1, 2, 3}), Json::array({1.5, 2})})
    EXPECT_THROW(ImageMetadata(Json{{"resolution", bad}}), core::ValidationError) << bad.dump();
  extra.set("later", 1);  // assigning never fails
  extra.set("resolution", "anything");
  // Since set() stores whatever it is given, the typed getter has to cope with a value of the
  // wrong shape. Text where a pair belongs reads as no resolution instead of throwing.
  EXPECT_FALSE(extra.resolution());
}

// The estimate takes the mean of width and height as the focal length for both axes, and half of
// each side as the optical centre. For 4001 x 3001 that gives (4001 + 3001) / 2 = 3501 and a
// centre of 2000.5, 1500.5, so the centre is not rounded to whole pixels. The EXIF sizes count as
// a pair: if one is missing or 0, both come from the File tags, as in the 640 x 480 and 8 x 6
// cases.
TEST_F(ImageMetadataRulesTest, EstimatedCalibrationFromTheSize) {
  struct Case {
    Json object;
    int64_t w, h;
    double f, cx, cy;
  } cases[] = {
      {image(), 4000, 3000, 3500.0, 2000.0, 1500.0},
      {image({{"EXIF:ExifImageWidth", 4001}, {"EXIF:ExifImageHeight", 3001}}), 4001, 3001, 3501.0, 2000.5, 1500.5},
      // Only one EXIF size: the file's sizes instead.
      {Json{{"EXIF:ExifImageWidth", 4000}, {"File:ImageWidth", 640}, {"File:ImageHeight", 480}}, 640, 480, 560.0, 320.0, 240.0},
      {Json{{"EXIF:ExifImageWidth", 0}, {"EXIF:ExifImageHeight", 3000}, {"File:ImageWidth", 8}, {"File:ImageHeight", 6}}, 8, 6, 7.0, 4.0, 3.0},
  };
  for (const Case& c : cases) {
    ImageMetadata m = read(c.object);
    EXPECT_EQ(m.resolution(), std::make_pair(c.w, c.h));
    ASSERT_TRUE(m.calibration());
    EXPECT_EQ(m.calibration()->source(), CalibrationSource::CALCULATED_EXIF);
    auto v = m.calibration()->value();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width(), c.w);
    EXPECT_EQ(v->fx(), c.f);
    EXPECT_EQ(v->fy(), c.f);
    EXPECT_EQ(v->cx(), c.cx);
    EXPECT_EQ(v->cy(), c.cy);
    // An image size says nothing about lens distortion, so the estimate leaves the coefficient at
    // zero.
    EXPECT_EQ(v->k1(), 0.0);
  }
  // One file size without the other is no size at all, and reading the image fails as a whole.
  EXPECT_THROW(read(Json{{"File:ImageWidth", 8}}), MissingValueError);
  ImageMetadata no_size;
  // Called directly on a record whose resolution was never filled, the estimate makes the same
  // check itself, so it does not depend on read() having stopped earlier.
  EXPECT_THROW(manager._calculate_calibration(no_size, std::nullopt), MissingValueError);
}

TEST_F(ImageMetadataRulesTest, ExifTimeIdentityFocalLengthThumbnail) {
  // The values mix JSON numbers and text on purpose, because ExifTool reports a serial number made
  // of digits as a number. Identity fields must come back as text and the focal length as a
  // number, whichever form arrived.
  ImageMetadata m = read(image({{"EXIF:DateTimeOriginal", "2016:09:28 18:18:05"},
                                {"EXIF:Orientation", 6},
                                {"EXIF:Model", "FC6310"},
                                {"EXIF:Make", "DJI"},
                                {"EXIF:LensModel", ""},
                                {"EXIF:SerialNumber", 1234567},
                                {"EXIF:LensSerialNumber", 123},
                                {"EXIF:FocalLength", "+8.8"},
                                {"EXIF:ThumbnailImage", "(Binary data 28 bytes, use -b option to extract)"}}));
  EXPECT_EQ(m.timestamp(), 1475079485.0);  // local time of the pinned zone
  EXPECT_EQ(m.orientation(), 6);
  EXPECT_EQ(m.camera_model(), "FC6310");
  EXPECT_EQ(m.camera_make(), "DJI");
  // An empty tag and an absent tag differ: the empty lens model is stored as empty text, while the
  // missing lens make leaves its field without a value.
  EXPECT_EQ(m.lens_model(), "");
  EXPECT_FALSE(m.lens_make());  // absent tag
  EXPECT_EQ(m.camera_sn(), "1234567");
  EXPECT_EQ(m.lens_sn(), "123");
  EXPECT_EQ(m.focal_length(), 8.8);
  // The placeholder that ExifTool prints for binary data is stored as it stands; nothing is
  // decoded.
  EXPECT_EQ(m.thumbnail(), "(Binary data 28 bytes, use -b option to extract)");
  // The drone branch fills the deviations even when their tags are absent, so a record without
  // them shows that the branch was not taken.
  EXPECT_FALSE(m.rtk_std());  // no drone branch
  EXPECT_FALSE(m.attitude());

  // An all-zero capture date is logged and leaves the time unset; the record goes on.
  m = read(image({{"EXIF:DateTimeOriginal", "0000:00:00 00:00:00"}, {"EXIF:Orientation", 0}}));
  EXPECT_FALSE(m.timestamp());
  // Orientation 0 counts as not set, so the field stays without a value rather than holding 0.
  EXPECT_FALSE(m.orientation());
  // The year 0000 gets past the four-digit check, but month 00 fails the range 1 to 12 both as two
  // digits and as one. The message is therefore the pattern mismatch and not one about the year.
  EXPECT_EQ(log.matching("Error when parsing the capture time: time data '0000:00:00 00:00:00'").size(), 1u);

  // Unlike a bad capture time, a bad orientation or focal length is not logged and skipped: the
  // conversion error leaves read() and no record is returned. A unit after the number is enough to
  // cause it.
  EXPECT_THROW(read(image({{"EXIF:Orientation", "top"}})), InvalidValueError);
  EXPECT_THROW(read(image({{"EXIF:FocalLength", "8.8 mm"}})), InvalidValueError);
}

// The reference letters are matched in upper case. "S" and "W" turn 22.5 and 113.9 into -22.5 and
// -113.9, whereas "s" and "w" leave the signs alone.
TEST_F(ImageMetadataRulesTest, ExifPosition) {
  struct Case {
    Json members;
    double lon, lat, alt;
  } cases[] = {
      {{{"EXIF:GPSLatitude", 22.5}, {"EXIF:GPSLongitude", 113.9}, {"EXIF:GPSAltitude", 50.0}}, 113.9, 22.5, 50.0},
      {{{"EXIF:GPSLatitude", 22.5}, {"EXIF:GPSLatitudeRef", "S"}, {"EXIF:GPSLongitude", 113.9},
        {"EXIF:GPSLongitudeRef", "W"}, {"EXIF:GPSAltitude", 50}}, -113.9, -22.5, 50.0},
      {{{"EXIF:GPSLatitude", 22.5}, {"EXIF:GPSLatitudeRef", "s"}, {"EXIF:GPSLongitude", 113.9},
        {"EXIF:GPSLongitudeRef", "w"}, {"EXIF:GPSAltitude", 50}}, 113.9, 22.5, 50.0},
      // Altitude exactly 0, or a missing coordinate: no position from EXIF.
      {{{"EXIF:GPSLatitude", 22.5}, {"EXIF:GPSLongitude", 113.9}, {"EXIF:GPSAltitude", 0}}, 0.0, 0.0, 0.0},
      {{{"EXIF:GPSLatitude", 22.5}, {"EXIF:GPSAltitude", 7}}, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    ImageMetadata m = read(image(c.members));
    // A record has a position object even when EXIF supplied none, so the cases without a position
    // expect zeros here and not an empty optional.
    ASSERT_TRUE(m.gps()) << c.members.dump();
    EXPECT_EQ(m.gps()->longitude(), c.lon) << c.members.dump();
    EXPECT_EQ(m.gps()->latitude(), c.lat) << c.members.dump();
    EXPECT_EQ(m.gps()->altitude(), c.alt) << c.members.dump();
    EXPECT_EQ(m.gps()->crs(), "");
  }
  // "1e999" is well-formed numeric text but too large for a double, so the conversion refuses it
  // instead of storing infinity.
  EXPECT_THROW(read(image({{"EXIF:GPSLatitude", "1e999"}, {"EXIF:GPSLongitude", 1}, {"EXIF:GPSAltitude", 1}})),
               InvalidValueError);
}

// The branch is chosen by finding "dji" anywhere in the About text, in any mix of cases, as "xx
// dJi" shows.
TEST_F(ImageMetadataRulesTest, DroneBranchSelection) {
  struct Case {
    Json about;
    bool drone;
  } cases[] = {{"DJI Meta Data", true}, {"xx dJi", true}, {"uuid:80056b68", false}, {nullptr, false}, {"", false}};
  for (const Case& c : cases) {
    Json object = image();
    // A null in the table stands for leaving the tag out, not for a tag whose value is null.
    if (!c.about.is_null()) object["XMP:About"] = c.about;
    ImageMetadata m = read(object);
    // The objects carry no RTK tags, yet the drone branch sets both fields to defaults. Their
    // presence alone therefore tells which way the reader went.
    EXPECT_EQ(m.rtk_std().has_value(), c.drone) << c.about.dump();
    EXPECT_EQ(m.rtk_mode().has_value(), c.drone) << c.about.dump();
  }
}

TEST_F(ImageMetadataRulesTest, RtkModeAndDeviations) {
  struct Case {
    Json flag;  // null: absent
    core::RtkMode mode;
  } cases[] = {{50, core::RtkMode::FIXED}, {50.0, core::RtkMode::FIXED}, {16, core::RtkMode::FLOAT},
               {34, core::RtkMode::NONE},  {"50", core::RtkMode::NONE},  {nullptr, core::RtkMode::NONE}};
  // The flag has to be a JSON number: 50 and 50.0 both give FIXED, while the text "50" gives NONE,
  // just like an absent flag or the number 34.
  for (const Case& c : cases) {
    ImageMetadata m;
    Json object = drone();
    if (!c.flag.is_null()) object["XMP:RtkFlag"] = c.flag;
    // Calling the XMP step on its own with an empty record shows what that step sets, without the
    // EXIF steps that read() adds.
    manager._get_meta_from_xmp_dji(object, m);
    EXPECT_EQ(m.rtk_mode(), c.mode) << c.flag.dump();
    ASSERT_TRUE(m.rtk_std());
    // With no deviation tags the defaults are 2 for both horizontal axes and 6 for the altitude.
    EXPECT_EQ(m.rtk_std()->to_json(), (Json{{"latitude", 2.0}, {"longitude", 2.0}, {"altitude", 6.0}}));
  }
  ImageMetadata m = read(drone({{"XMP:RtkStdLon", "+0.01"}, {"XMP:RtkStdLat", 0.02}, {"XMP:RtkStdHgt", "0.03 "}}));
  EXPECT_EQ(m.rtk_std()->to_json(), (Json{{"latitude", 0.02}, {"longitude", 0.01}, {"altitude", 0.03}}));
  // A tag that is present with null differs from an absent one. The absent tag takes its default
  // deviation, but null is passed to the conversion and throws.
  EXPECT_THROW(read(drone({{"XMP:RtkStdLon", nullptr}})), InvalidValueError);
  EXPECT_THROW(read(drone({{"XMP:RtkStdHgt", "high"}})), InvalidValueError);
}

TEST_F(ImageMetadataRulesTest, DronePositionAltitudesAttitude) {
  // Latitude is listed first here, while the expected triples put longitude first, so a result
  // taken from EXIF appears as {2.0, 1.0, 3.0}.
  const Json exif_position = {{"EXIF:GPSLatitude", 1.0}, {"EXIF:GPSLongitude", 2.0}, {"EXIF:GPSAltitude", 3.0}};
  struct Case {
    Json members;
    Json gps;  // longitude, latitude, altitude
  } cases[] = {
      {{{"XMP:GPSLongitude", "+113.9"}, {"XMP:GPSLatitude", 22.5}, {"XMP:AbsoluteAltitude", "+120.50"}},
       {113.9, 22.5, 120.5}},
      {{{"XMP:GPSLongtitude", 100.0}, {"XMP:GPSLatitude", 22.5}, {"XMP:AbsoluteAltitude", 9.0}}, {100.0, 22.5, 9.0}},
      {{{"XMP:GPSLongtitude", 100.0}, {"XMP:GPSLongitude", 101.0}, {"XMP:GPSLatitude", 22.5}, {"XMP:AbsoluteAltitude", 9.0}},
       {101.0, 22.5, 9.0}},
      // Altitude the number 0: no position from XMP, the complete EXIF one applies.
      {{{"XMP:GPSLongitude", 113.9}, {"XMP:GPSLatitude", 22.5}, {"XMP:AbsoluteAltitude", 0}}, {2.0, 1.0, 3.0}},
      // "+0.00" is set, so XMP gives a position; its altitude 0 then lets EXIF replace it.
      {{{"XMP:GPSLongitude", 113.9}, {"XMP:GPSLatitude", 22.5}, {"XMP:AbsoluteAltitude", "+0.00"}}, {2.0, 1.0, 3.0}},
  };
  // The longitude is accepted under two spellings. XMP:GPSLongtitude is used when it stands alone,
  // giving 100; when both are present XMP:GPSLongitude wins, giving 101.
  for (const Case& c : cases) {
    Json object = drone(c.members);
    for (const auto& [k, v] : exif_position.items()) object[k] = v;
    ImageMetadata m = read(object);
    EXPECT_EQ(m.gps()->longitude(), c.gps[0].get<double>()) << c.members.dump();
    EXPECT_EQ(m.gps()->latitude(), c.gps[1].get<double>()) << c.members.dump();
    EXPECT_EQ(m.gps()->altitude(), c.gps[2].get<double>()) << c.members.dump();
  }
  // A complete drone position is kept over a complete EXIF one.
  Json object = drone({{"XMP:GPSLongitude", 113.9}, {"XMP:GPSLatitude", 22.5}, {"XMP:AbsoluteAltitude", 120.5}});
  for (const auto& [k, v] : exif_position.items()) object[k] = v;
  EXPECT_EQ(read(object).gps()->longitude(), 113.9);

  // A relative altitude of 0 is a real reading and is kept, unlike an absolute altitude of 0,
  // which cancels the position. An absent tag leaves the field without a value.
  EXPECT_EQ(read(drone({{"XMP:RelativeAltitude", 0}})).relative_altitude(), 0.0);
  EXPECT_EQ(read(drone({{"XMP:RelativeAltitude", "+35.20"}})).relative_altitude(), 35.2);
  EXPECT_FALSE(read(drone()).relative_altitude());

  ImageMetadata m = read(drone({{"XMP:GimbalPitchDegree", "-90.00"}, {"XMP:GimbalYawDegree", 12.5}, {"XMP:GimbalRollDegree", "+0.00"}}));
  ASSERT_TRUE(m.attitude());
  // The roll came as the text "+0.00", which counts as set, so the attitude is complete and holds
  // 0 for it.
  EXPECT_EQ(m.attitude()->to_json(), (Json{{"roll", 0.0}, {"pitch", -90.0}, {"yaw", 12.5}}));
  // The number 0 does not count as set, and the three angles are taken together, so a yaw of 0
  // leaves the record without an attitude.
  EXPECT_FALSE(read(drone({{"XMP:GimbalPitchDegree", -90}, {"XMP:GimbalYawDegree", 0}, {"XMP:GimbalRollDegree", 1}})).attitude());
  EXPECT_THROW(read(drone({{"XMP:GimbalPitchDegree", "down"}, {"XMP:GimbalYawDegree", 1}, {"XMP:GimbalRollDegree", 1}})),
               InvalidValueError);
}

// The text is a label, a semicolon and nine numbers in the order fx, fy, cx, cy, k1, k2, p1, p2,
// k3. The centre is given as an offset from the middle of the image: 4000 / 2 + 10.8 = 2010.8 and
// 3000 / 2 + 26.07 = 1526.07. The last number, -0.003, is k3, which the output prints ahead of p1
// and p2.
TEST_F(ImageMetadataRulesTest, DewarpDataCalibration) {
  ImageMetadata m = read(drone({{"XMP:DewarpData", "2022-01-01;3700.1,3700.2,10.8,26.07,-0.1,0.01,0.001,0.002,-0.003"}}));
  ASSERT_TRUE(m.calibration());
  EXPECT_EQ(m.calibration()->source(), CalibrationSource::EXIF);
  EXPECT_EQ(m.calibration()->to_text(),
            "{\"source\": 2, \"type\": \"Perspective\", \"value\": {\"width\": 4000, \"height\": 3000, \"fx\": 3700.1, "
            "\"fy\": 3700.2, \"cx\": 2010.8, \"cy\": 1526.07, \"k1\": -0.1, \"k2\": 0.01, \"k3\": -0.003, \"p1\": 0.001, "
            "\"p2\": 0.002}}");

  // Other shapes set nothing here, and the estimate follows.
  for (const char* text : {"2022-01-01;1,2,3,4,5,6,7,8", "1,2,3,4,5,6,7,8,9", "a;b;1,2,3,4,5,6,7,8,9"}) {
    // Eight numbers, no semicolon and two semicolons are each treated as another format and not as
    // an error.
    ImageMetadata e = read(drone({{"XMP:DewarpData", text}}));
    EXPECT_EQ(e.calibration()->source(), CalibrationSource::CALCULATED_EXIF) << text;
  }
  EXPECT_EQ(read(drone({{"XMP:DewarpData", " d ; 1, 2 ,3,4,5,6,7,8,9 "}})).calibration()->source(), CalibrationSource::EXIF);
  // Once the shape fits, with one semicolon and nine parts, a part that is not a number throws
  // instead of falling back to the estimate. The empty part after a trailing comma counts as such
  // a part.
  EXPECT_THROW(read(drone({{"XMP:DewarpData", "d;1,2,3,x,5,6,7,8,9"}})), InvalidValueError);
  EXPECT_THROW(read(drone({{"XMP:DewarpData", "d;1,2,3,4,5,6,7,8,"}})), InvalidValueError);
  // Nine numbers but no size.
  EXPECT_THROW(read(Json{{"XMP:About", "DJI"}, {"XMP:DewarpData", "d;1,2,3,4,5,6,7,8,9"}}), MissingValueError);
}

TEST_F(ImageMetadataRulesTest, CalibratedFocalLengthUnderXmp) {
  // These centre values are absolute pixel positions, not offsets as in DewarpData, so 2000.5 is
  // stored unchanged. The single focal length serves both axes and the distortion is zero.
  const Json tags = {{"XMP:CalibratedFocalLength", 3666.7}, {"XMP:CalibratedOpticalCenterX", "+2000.5"},
                     {"XMP:CalibratedOpticalCenterY", 1500.25}};
  ImageMetadata m = read(drone(tags));
  ASSERT_TRUE(m.calibration());
  // INVALID comes with a filled value here, so the source alone does not tell whether a
  // calibration holds numbers.
  EXPECT_EQ(m.calibration()->source(), CalibrationSource::INVALID);
  EXPECT_EQ(m.calibration()->value()->to_json(),
            (Json{{"width", 4000}, {"height", 3000}, {"fx", 3666.7}, {"fy", 3666.7}, {"cx", 2000.5}, {"cy", 1500.25},
                  {"k1", 0.0}, {"k2", 0.0}, {"k3", 0.0}, {"p1", 0.0}, {"p2", 0.0}}));
  // DewarpData goes first; the prefixed form of the tags is what ExifTool reports.
  Json both = drone(tags);
  both["XMP:DewarpData"] = "d;1,2,3,4,5,6,7,8,9";
  EXPECT_EQ(read(both).calibration()->source(), CalibrationSource::EXIF);
  // The same names under the drone-dji: prefix are not looked up, so the reader ends at the
  // estimate.
  EXPECT_EQ(read(drone({{"drone-dji:CalibratedFocalLength", 1}, {"drone-dji:CalibratedOpticalCenterX", 1},
                        {"drone-dji:CalibratedOpticalCenterY", 1}}))
                .calibration()
                ->source(),
            CalibrationSource::CALCULATED_EXIF);
}

TEST_F(ImageMetadataRulesTest, UtcExposureTimeAndSerialNumbers) {
  const Json exif = {{"EXIF:DateTimeOriginal", "2022:01:01 12:00:00"}, {"EXIF:SerialNumber", "BODY-EXIF"},
                     {"EXIF:LensSerialNumber", "LENS-EXIF"}};
  Json object = drone({{"XMP:UTCAtExposure", "2022:01:01 10:00:00.5"}, {"XMP:CameraSerialNumber", 123},
                       {"XMP:LensSerialNumber", "L-77"}});
  // Both sets of tags are present, so the expectations below show that the drone values win over
  // the EXIF ones.
  for (const auto& [k, v] : exif.items()) object[k] = v;
  ImageMetadata m = read(object);
  // 10:00:00.5 is read as UTC and keeps its half second. Read as local time it would come out one
  // hour earlier.
  EXPECT_EQ(m.timestamp(), 1641031200.5);  // UTC, whatever the local zone
  EXPECT_EQ(m.camera_sn(), "123");
  EXPECT_EQ(m.lens_sn(), "L-77");

  // No fraction: logged, and the EXIF capture time (local, +1 h in January) applies.
  object = drone({{"XMP:UTCAtExposure", "2022:01:01 10:00:00"}});
  for (const auto& [k, v] : exif.items()) object[k] = v;
  m = read(object);
  EXPECT_EQ(m.timestamp(), 1641034800.0);
  // This object has no XMP serial numbers, so the EXIF ones fill the fields.
  EXPECT_EQ(m.camera_sn(), "BODY-EXIF");
  EXPECT_EQ(m.lens_sn(), "LENS-EXIF");
  EXPECT_EQ(log.matching("ERROR _get_meta_from_xmp_dji - Error when parsing the UTC time: time data "
                         "'2022:01:01 10:00:00' does not match format '%Y:%m:%d %H:%M:%S.%f'")
                .size(),
            1u);
}

}  // namespace
}  // namespace tolvo::cameras
