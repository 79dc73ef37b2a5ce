/*
 * Checks the exact text of the JSON paths and SELECT expressions, along with the log lines written
 * for refused names. The cases are tables of input and expected output, compared character for
 * character, so a change in spacing or quoting fails here even when the SQL would mean the same.
 */
#include "tolvo/core/store/projection.h"

#include <gtest/gtest.h>

#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core {
namespace {

using testing::LogCapture;

TEST(FieldPath, DottedNamesBecomeJsonPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"state", "$.state"},     {"gps.lat", "$.gps.lat"},     {"a.0.b", "$.a[0].b"},
      {"items.0", "$.items[0]"}, {"a.0.b.1", "$.a[0].b.1"},  {"a[0]", "$.a[0]"},
      {"a.12", "$.a[12]"},      {"progress.total", "$.progress.total"},
      {"a.b$", "$.a.b$"},       {"it's", "$.it's"},
  };
  for (const auto& [name, path] : cases) {
    // A fresh capture for each name ties a stray log line to the case that wrote it.
    LogCapture log;
    EXPECT_EQ(mongodb_field_to_sqlite_field(name), path) << name;
    EXPECT_TRUE(log.lines().empty());
  }
}

// "$" and "[" are refused only as whole components, which is why "a.b$" and "a[0]" pass in the
// test above; "0.a" is refused because no member precedes the position.
TEST(FieldPath, UnsupportedNamesLogAndGiveEmptyText) {
  for (const char* name : {"a.$.b", "$", "a.[", "0.a"}) {
    LogCapture log;
    EXPECT_EQ(mongodb_field_to_sqlite_field(name), "") << name;
    std::vector<testing::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, std::string("Unsupported field name: ") + name);
    EXPECT_EQ(lines[0].func, "mongodb_field_to_sqlite_field");
  }
}

// The flags "yes", "" and [] show that truth decides, not type: the first includes its path, the
// other two exclude theirs. The name "it's" shows the quote doubled inside the SQL literal.
TEST(Projection, SelectionExpressions) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", R"(json_extract(datasets_data, "$"))"},
      {"{}", R"(json_extract(datasets_data, "$"))"},
      {R"({"_id": 0})", "json_remove(datasets_data, '$._id')"},
      {R"({"_id": 0, "items": 0})", "json_remove(datasets_data, '$._id','$.items')"},
      {R"({"_id": 0, "items": 1})", "json_extract(json_remove(datasets_data, '$._id'), '$.items')"},
      {R"({"items": 1})", "json_extract(datasets_data, '$.items')"},
      {R"({"name": 1, "gps.lat": 1})", "json_extract(datasets_data, '$.name','$.gps.lat')"},
      {R"({"a": 1, "b": 0})", "json_extract(json_remove(datasets_data, '$.b'), '$.a')"},
      {R"({"a": "yes", "b": "", "c": []})", "json_extract(json_remove(datasets_data, '$.b','$.c'), '$.a')"},
      {R"({"items.0": true})", "json_extract(datasets_data, '$.items[0]')"},
      {R"({"it's": 1})", "json_extract(datasets_data, '$.it''s')"},
  };
  for (const auto& [projection, expression] : cases) {
    EXPECT_EQ(_projection_to_json_extract("datasets_data", Json::parse(projection)), expression)
        << projection;
  }
  LogCapture log;
  // One refused name among valid ones empties the whole expression and logs a single line.
  EXPECT_EQ(_projection_to_json_extract("datasets_data", Json{{"a", 1}, {"a.$.b", 1}, {"c", 0}}), "");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Unsupported field name: a.$.b"});
}

}  // namespace
}  // namespace tolvo::core
