/*
 * Checks flatten(), unflatten() and flat_difference() on small literal documents. Results are
 * mostly compared as dump() text, which also pins member order, and the refusals cover colliding
 * paths and values that are not objects.
 */
#include "tolvo/core/util/flatten.h"

#include <gtest/gtest.h>

namespace tolvo::core {
namespace {

Json J(const char* text) { return Json::parse(text); }

// The last case shows that an empty top-level name still counts as a path part: "" holding "x"
// gives ".x", not "x".
TEST(Flatten, NestedObjectsBecomeDottedKeysArraysStayLeaves) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({})", R"({})"},
      {R"({"a": 1, "b": "x"})", R"({"a": 1, "b": "x"})"},
      {R"({"a": {"b": 1, "c": {"d": null}}, "e": [1, {"f": 2}]})",
       R"({"a.b": 1, "a.c.d": null, "e": [1, {"f": 2}]})"},
      {R"({"a": {}, "b": {"c": {}}, "d": false})", R"({"d": false})"},
      {R"({"": {"x": 1}, "y": {"": 2}})", R"({".x": 1, "y.": 2})"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto flat = flatten(J(c.in), &error);
    ASSERT_TRUE(flat.has_value()) << c.in << ": " << error;
    EXPECT_EQ(flat->dump(), J(c.out).dump()) << c.in;  // dump compares order too
  }
}

TEST(Flatten, RefusesCollidingPathsAndNonObjects) {
  std::string error;
  EXPECT_FALSE(flatten(J(R"({"a.b": 1, "a": {"b": 2}})"), &error).has_value());
  EXPECT_NE(error.find("a.b"), std::string::npos);
  // Same clash in the other order: the nested path now takes "a.b" first and the literal name is
  // refused. Without an error pointer the reason is dropped.
  EXPECT_FALSE(flatten(J(R"({"a": {"b": 2}, "a.b": 1})")).has_value());
  EXPECT_FALSE(flatten(J("[1]")).has_value());
  EXPECT_FALSE(flatten(J("3")).has_value());
}

TEST(Unflatten, IsTheInverseOfFlatten) {
  // The round trip holds because no name here contains a dot and no nested object is empty; {"a":
  // {}} would flatten to {} and be lost.
  const Json doc = J(R"({"id": "t1", "progress": {"total": 0.5, "stages": {"s1": {"p": 1}}},
                         "items": ["a", {"b": 1}], "n": null})");
  auto flat = flatten(doc);
  ASSERT_TRUE(flat.has_value());
  auto back = unflatten(*flat);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dump(), doc.dump());
}

TEST(Unflatten, CreatesObjectsAndRefusesCollisions) {
  auto out = unflatten(J(R"({"a.b.c": 1, "a.d": 2, "e": 3})"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, J(R"({"a": {"b": {"c": 1}, "d": 2}, "e": 3})"));

  std::string error;
  EXPECT_FALSE(unflatten(J(R"({"a": 1, "a.b": 2})"), &error).has_value());
  EXPECT_FALSE(error.empty());
  // The order decides which check refuses: above, "a.b" runs into the scalar at "a"; here "a"
  // finds the object already made for "a.b".
  EXPECT_FALSE(unflatten(J(R"({"a.b": 2, "a": 1})")).has_value());
  EXPECT_FALSE(unflatten(J("[]")).has_value());
}

TEST(FlatDifference, NewOrChangedKeysOnlyByJsonEquality) {
  const Json old_flat = J(R"({"a": 1, "b": [1, 2], "c": {"x": 1, "y": 2}, "gone": 1, "same": "s"})");
  const Json new_flat = J(R"({"a": 1.0, "b": [1, 3], "c": {"y": 2, "x": 1}, "same": "s", "new": 0})");
  // 1 equals 1.0 and the reordered "c" is unchanged, while one changed element reports the whole
  // of "b". "gone" is only in the old mapping, so it is left out.
  EXPECT_EQ(flat_difference(old_flat, new_flat).dump(), J(R"({"b": [1, 3], "new": 0})").dump());
  EXPECT_TRUE(flat_difference(new_flat, new_flat).empty());
}

}  // namespace
}  // namespace tolvo::core
