/*
 * Checks the nesting bound where JSON enters: parse_json() for text, json_depth_within() for built
 * values, and flatten() and unflatten(), which apply it before they recurse or build. Small cases
 * pin how levels are counted. The ladder tests then run each entry point at depths 10, 1000, 1001
 * and 100000 in child processes, expecting the first two to be accepted and the others refused.
 */
#include "tolvo/core/util/json_depth.h"

#include <gtest/gtest.h>

#include <string>

#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_depth_test_support.h"

namespace tolvo::core {
namespace {

using test_support::expect_depth_ladder;
using test_support::nested_array_text;
using test_support::nested_arrays;
using test_support::nested_objects;
using test_support::wrap_in_arrays;

TEST(JsonDepth, CountsLevelsOfNesting) {
  struct Case {
    const char* text;
    size_t depth;
  } cases[] = {
      {"1", 0}, {"\"x\"", 0}, {"null", 0}, {"[]", 1}, {"{}", 1}, {"[1, 2]", 1}, {"[[]]", 2},
      {"{\"a\": {}}", 2}, {"[{\"a\": [1]}, 2]", 3}, {"[[], [[[]]], {}]", 4},
  };
  // Each case is held from both sides: accepted with a bound equal to its depth, refused with one
  // less, by the walk and by the parser alike.
  for (const Case& c : cases) {
    const Json value = Json::parse(c.text);
    EXPECT_TRUE(json_depth_within(value, c.depth)) << c.text;
    EXPECT_TRUE(parse_json(c.text, nullptr, c.depth).has_value()) << c.text;
    // `depth` is unsigned, so 0 - 1 would wrap to the largest value and the bound would accept
    // everything.
    if (c.depth > 0) {
      EXPECT_FALSE(json_depth_within(value, c.depth - 1)) << c.text;
      EXPECT_FALSE(parse_json(c.text, nullptr, c.depth - 1).has_value()) << c.text;
    }
  }
}

TEST(JsonDepth, ParseReportsWhyItRefused) {
  std::string error;
  EXPECT_FALSE(parse_json(R"({"password": "hunter2)", &error));
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;  // the input is not quoted
  EXPECT_FALSE(parse_json("[1e400]", &error));  // beyond the range of doubles
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(parse_json(nested_array_text(kMaxJsonDepth + 1), &error));
  EXPECT_EQ(error, "nested deeper than 1000 levels");
  // The refusal comes at the first level past the bound, before the rest is read.
  EXPECT_FALSE(parse_json(std::string(kMaxJsonDepth + 1, '[') + "garbage", &error));
  EXPECT_EQ(error, "nested deeper than 1000 levels");
  auto ordered = parse_json(R"({"b": 1, "a": [2]})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":[2]})");
}

TEST(JsonDepthLadder, ParseText) {
  expect_depth_ladder("parse_json", [](size_t depth) {
    auto parsed = parse_json(nested_array_text(depth));
    // Copying recurses once per level, so a text accepted at a depth the stack cannot take would
    // crash the child and fail this step of the ladder.
    if (parsed) Json copy = *parsed;  // what callers do with it next
    return parsed.has_value();
  });
}

TEST(JsonDepthLadder, CheckABuiltValue) {
  expect_depth_ladder("json_depth_within", [](size_t depth) {
    return json_depth_within(nested_arrays(depth));
  });
}

TEST(JsonDepthLadder, Flatten) {
  expect_depth_ladder("flatten", [](size_t depth) {
    std::string error;
    auto flat = flatten(nested_objects(depth), &error);
    // A chain of single members ends in one leaf, so an accepted document gives exactly one dotted
    // key.
    return flat.has_value() && flat->size() == 1;
  });
  // A leaf deep in arrays counts too.
  expect_depth_ladder("flatten an array leaf", [](size_t depth) {
    Json doc = Json::object();
    // The enclosing object is itself a level, so the arrays supply the other `depth` - 1.
    doc["a"] = nested_arrays(depth - 1);
    auto flat = flatten(doc);
    return flat.has_value() && flat->size() == 1;
  });
}

TEST(JsonDepthLadder, Unflatten) {
  // A key of n parts makes n levels.
  expect_depth_ladder("unflatten a key", [](size_t depth) {
    std::string key = "a";
    // Starts from one part and adds `depth` - 1 more: depth 3 gives "a.a.a", which unflattens to
    // three nested objects.
    for (size_t part = 1; part < depth; ++part) key += ".a";
    Json flat = Json::object();
    flat[key] = 1;
    std::string error;
    auto out = unflatten(flat, &error);
    if (out) Json copy = *out;
    return out.has_value();
  });
  // The parts and the value's own levels add up.
  expect_depth_ladder("unflatten a key and its value", [](size_t depth) {
    Json flat = Json::object();
    // "a.b" makes two levels and the arrays add `depth` - 2. At 1001 that is 999 array levels
    // where 1000 - 2 = 998 are allowed, so it is refused.
    flat["a.b"] = wrap_in_arrays(1, depth - 2);
    auto out = unflatten(flat);
    if (out) Json copy = *out;
    return out.has_value();
  });
}

TEST(JsonDepth, FlattenTellsWhyItRefused) {
  std::string error;
  EXPECT_FALSE(flatten(nested_objects(kMaxJsonDepth + 1), &error));
  EXPECT_EQ(error, "cannot flatten a value nested deeper than 1000 levels");
  Json flat = Json::object();
  // 2000 dots split into 2001 parts, over the bound before the value is looked at. The message
  // starts with the first 64 characters of the key, so the check below searches for its end
  // instead of comparing the whole.
  flat[std::string(2 * kMaxJsonDepth, '.')] = 1;  // 2001 empty parts
  EXPECT_FALSE(unflatten(flat, &error));
  EXPECT_NE(error.find("the value would be nested deeper than 1000 levels"), std::string::npos) << error;
}

}  // namespace
}  // namespace tolvo::core
