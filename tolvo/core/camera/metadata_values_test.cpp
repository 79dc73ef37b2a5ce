/*
 * Checks the value readers one at a time, mostly through tables of an input and its expected
 * result. An entry without an expected value stands for a refusal: an exception from the number
 * converters, or nullopt plus an exact message from the time parser. The local-time cases need a
 * fixture that pins the time zone, since their epoch seconds depend on it.
 */
#include "tolvo/core/camera/metadata_values.h"

#include <gtest/gtest.h>

#include "tolvo/core/camera/camera_test_support.h"

#include <cmath>
#include <ctime>

namespace tolvo::cameras {
namespace {

using core::Json;
using tolvo::cameras::testing::PinnedTimeZone;

// The type matters as much as the value: the number 0 is not set, but the texts "0" and "+0.00"
// are, and so is a list whose one element is 0.
TEST(MetadataValuesTest, SetTags) {
  struct Case {
    Json value;
    bool set;
  } cases[] = {
      {nullptr, false}, {0, false},    {0.0, false},      {"", false},    {Json::array(), false},
      {"0", true},      {"+0.00", true}, {1, true},       {-0.5, true},   {"x", true},
      {Json::array({0}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_set(c.value), c.set) << c.value.dump();
  Json object{{"a", 1}, {"b", 0}};
  EXPECT_TRUE(is_set(object, "a"));
  EXPECT_FALSE(is_set(object, "b"));
  EXPECT_FALSE(is_set(object, "missing"));
  EXPECT_TRUE(tag(object, "missing").is_null());
  EXPECT_TRUE(is_empty_field(Json(nullptr)));
  EXPECT_FALSE(is_empty_field(Json{{"crs", ""}}));  // a nested record is a value
}

TEST(MetadataValuesTest, FloatsFromNumbersAndNumericText) {
  struct Case {
    Json value;
    std::optional<double> expected;  // nullopt: invalid
  } cases[] = {
      {120.5, 120.5},      {-3, -3.0},           {"+120.50", 120.5},  {"+0.00", 0.0},  {" -1.5e2 ", -150.0},
      {"\t7\n", 7.0},      {".5", 0.5},          {"5.", 5.0},         {"1E3", 1000.0}, {"nan", std::nullopt},
      {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"0x10", std::nullopt}, {"1e999", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt},  {"++1", std::nullopt}, {"+-1", std::nullopt}, {"1_000", std::nullopt},
      {"1.5.2", std::nullopt}, {"1e", std::nullopt}, {"12 mm", std::nullopt}, {true, std::nullopt},
      {nullptr, std::nullopt}, {Json::array({1}), std::nullopt},
  };
  // The inputs go in as JSON values, so the same table covers numbers, text and types that are
  // refused outright, such as true and null.
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(to_float(c.value, "t"), *c.expected) << c.value.dump();
    } else {
      EXPECT_THROW(to_float(c.value, "t"), InvalidValueError) << c.value.dump();
    }
  }
  // Comparing with == cannot tell -0.0 from 0.0, so the sign bit is checked directly.
  EXPECT_TRUE(std::signbit(to_float("-0.0", "t")));
  try {
    to_float("abc", "XMP:GimbalYawDegree");
    FAIL();
  } catch (const InvalidValueError& e) {
    // The message names the tag passed as the second argument, which lets a log reader find the
    // value at fault.
    EXPECT_STREQ(e.what(), "could not convert XMP:GimbalYawDegree to float: \"abc\"");
  }
}

TEST(MetadataValuesTest, IntegersAndIdentityTexts) {
  EXPECT_EQ(to_integer(6, "t"), 6);
  EXPECT_EQ(to_integer(6.9, "t"), 6);
  EXPECT_EQ(to_integer(" +8 ", "t"), 8);
  EXPECT_EQ(to_integer("-2", "t"), -2);
  // "8.0" is refused as text although the number 6.9 above is cut to 6. The number 1e300 is finite
  // but far outside the range of int64_t.
  for (const Json& bad : {Json("8.0"), Json("x"), Json(""), Json("++8"), Json("+-8"), Json("+ 8"), Json(nullptr), Json(true), Json(1e300)})
    EXPECT_THROW(to_integer(bad, "t"), InvalidValueError) << bad.dump();

  EXPECT_EQ(identity_text("FC6310"), "FC6310");
  EXPECT_EQ(identity_text(123), "123");
  // This is the largest unsigned 64-bit value; read as a signed integer it would not come out with
  // these digits.
  EXPECT_EQ(identity_text(Json::parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(identity_text(-7), "-7");
  EXPECT_EQ(identity_text(2.5), "2.5");
  EXPECT_EQ(quoted_text("a'b"), "\"a'b\"");
  EXPECT_EQ(quoted_text("a\nb\\"), "'a\\nb\\\\'");
}

class ExifTimeTest : public ::testing::Test {
 protected:
  PinnedTimeZone zone;
};

TEST_F(ExifTimeTest, LocalAndUtcTimes) {
  struct Case {
    std::string text;
    bool fraction;
    bool utc;
    std::optional<double> expected;
    std::string error;
  } cases[] = {
      {"2016:09:28 18:18:05", false, false, 1475079485.0, ""},  // summer time, +2 h
      {"2016:01:28 18:18:05", false, false, 1454001485.0, ""},  // winter time, +1 h
      {"2020:1:2 3:4:5", false, false, 1577930645.0, ""},
      {"2020:01: 2 03:04:05", false, false, 1577930645.0, ""},
      {"2020:01:02   03:04:05", false, false, 1577930645.0, ""},
      {"2022:01:01 10:00:00.5", true, true, 1641031200.5, ""},
      {"2022:01:01 10:00:00.123456", true, true, 1641031200.123456, ""},
      {"2022:01:01 10:00:00", true, true, std::nullopt,
       "time data '2022:01:01 10:00:00' does not match format '%Y:%m:%d %H:%M:%S.%f'"},
      {"0000:00:00 00:00:00", false, false, std::nullopt,
       "time data '0000:00:00 00:00:00' does not match format '%Y:%m:%d %H:%M:%S'"},
      {"2021:02:29 10:00:00", false, false, std::nullopt, "day is out of range for month"},
      {"2020:01:01 10:00:60", false, false, std::nullopt, "second must be in 0..59"},
      {"2020:01:01 10:00:00.1234567", true, true, std::nullopt, "unconverted data remains: 7"},
      {"2020:01:01 10:00:00.5", false, false, std::nullopt, "unconverted data remains: .5"},
      {"2020:13:01 10:00:00", false, false, std::nullopt,
       "time data '2020:13:01 10:00:00' does not match format '%Y:%m:%d %H:%M:%S'"},
      {" 2020:01:01 10:00:00", false, false, std::nullopt,
       "time data ' 2020:01:01 10:00:00' does not match format '%Y:%m:%d %H:%M:%S'"},
  };
  // The entries for 2 January 2020 spell one moment with single digits, a blank-padded day and
  // several blanks, and must give the same seconds. For " 2020:01:01 10:00:00" the leading blank
  // is a mismatch, since the year must start the text.
  for (const Case& c : cases) {
    std::string error;
    std::optional<double> t = parse_exif_time(c.text, c.fraction, c.utc, error);
    if (c.expected) {
      // A failed parse ends the test here with the parser's message, before the empty optional
      // could be dereferenced.
      ASSERT_TRUE(t) << c.text << ": " << error;
      // The fraction is summed digit by digit in floating point, so the comparison allows a few
      // units in the last place.
      EXPECT_DOUBLE_EQ(*t, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(t) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvo::cameras
