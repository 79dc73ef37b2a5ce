/*
 * Checks the exact SQL text that the filter translation produces, and the log lines it leaves when
 * it refuses a filter. Tables of JSON texts cover accepted and refused filters; values that JSON
 * text cannot carry, such as infinity or invalid UTF-8, are built in code. Later tests call the
 * helpers for identifiers, literals and truth directly and build filters of growing depth. No
 * statement is run against a database, so the comparisons settle the text and not what SQLite
 * makes of it.
 */
#include "tolvo/core/store/filter_translation.h"

#include <gtest/gtest.h>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/util/json_depth_test_support.h"

namespace tolvo::core {
namespace {

using testing::LogCapture;

struct ClauseCase {
  const char* filter;  // JSON text
  int64_t limit;
  const char* clause;
};

// Clauses are compared whole, so spacing, parentheses and the order of conditions are part of what
// is fixed here.
TEST(FilterToWhere, TranslatesTheFilterLanguage) {
  const ClauseCase cases[] = {
      {"{}", 0, ""},
      {"null", 0, ""},
      {"{}", 1, "LIMIT 1"},
      {"null", 1, "LIMIT 1"},
      {"{}", -3, ""},
      {R"({"id": "t1"})", 1, R"(WHERE json_extract(tasks_data, "$.id") = 't1' LIMIT 1)"},
      {R"({"id": {"$in": ["a", "b"]}})", 0, R"(WHERE json_extract(tasks_data, "$.id") IN ('a', 'b'))"},
      {R"({"id": {"$in": ["a"]}})", 0, R"(WHERE json_extract(tasks_data, "$.id") IN ('a'))"},
      {R"({"id": {"$in": []}})", 0, R"(WHERE json_extract(tasks_data, "$.id") IN ())"},
      {R"({"state": {"$in": [1, 2, 3]}})", 0, R"(WHERE json_extract(tasks_data, "$.state") IN (1, 2, 3))"},
      {R"({"owner": "a1"})", 0, R"(WHERE json_extract(tasks_data, "$.owner") = 'a1')"},
      {R"({"state": {"$gte": 2, "$lt": 5}})", 0,
       R"(WHERE json_extract(tasks_data, "$.state") >= 2 AND json_extract(tasks_data, "$.state") < 5)"},
      {R"({"engine_id": "e1", "state": 3})", 0,
       R"(WHERE json_extract(tasks_data, "$.engine_id") = 'e1' AND json_extract(tasks_data, "$.state") = 3)"},
      {R"({"name": "it's"})", 0, R"(WHERE json_extract(tasks_data, "$.name") = 'it''s')"},
      {R"({"done": true})", 0, R"(WHERE json_extract(tasks_data, "$.done") = 1)"},
      {R"({"done": false, "a": null})", 0,
       R"(WHERE json_extract(tasks_data, "$.done") = 0 AND json_extract(tasks_data, "$.a") = NULL)"},
      {R"({"note": {"$exists": false}})", 0, R"(WHERE json_extract(tasks_data, "$.note") IS NULL)"},
      {R"({"note": {"$exists": "yes"}})", 0, R"(WHERE json_extract(tasks_data, "$.note") IS NOT NULL)"},
      {R"({"$and": [{}, {"state": 3}]})", 0, R"(WHERE ((json_extract(tasks_data, "$.state") = 3)))"},
      {R"({"$or": []})", 2, "LIMIT 2"},
      {R"({"$or": [{"state": 3}, {"state": 5}]})", 0,
       R"(WHERE ((json_extract(tasks_data, "$.state") = 3) OR (json_extract(tasks_data, "$.state") = 5)))"},
      {R"({"$and": [null, {"$or": [{"a": 1}]}], "b": 2})", 0,
       R"(WHERE ((((json_extract(tasks_data, "$.a") = 1)))) AND json_extract(tasks_data, "$.b") = 2)"},
      {R"({"a": {"$eq": 1, "$ne": -2, "$gt": 1.5, "$lte": 1e-07}})", 0,
       R"(WHERE json_extract(tasks_data, "$.a") = 1 AND json_extract(tasks_data, "$.a") <> -2 AND )"
       R"(json_extract(tasks_data, "$.a") > 1.5 AND json_extract(tasks_data, "$.a") <= 1e-07)"},
      {R"({"id": {"$nin": "ab"}})", 0, R"(WHERE json_extract(tasks_data, "$.id") NOT IN ('a', 'b'))"},
      {R"({"id": {"$nin": {"k1": 0, "k2": 1}}})", 0, R"(WHERE json_extract(tasks_data, "$.id") NOT IN ('k1', 'k2'))"},
      {R"({"id": {"$nin": []}})", 0, R"(WHERE json_extract(tasks_data, "$.id") NOT IN ())"},
      // Characters, not bytes: a two-byte and a four-byte character stay whole.
      {"{\"id\": {\"$nin\": \"a\xc3\xa9\xf0\x9f\x99\x82\"}}", 0,
       "WHERE json_extract(tasks_data, \"$.id\") NOT IN ('a', '\xc3\xa9', '\xf0\x9f\x99\x82')"},
      {R"({"$nor": 1})", 0, R"(WHERE json_extract(tasks_data, "$.$nor") = 1)"},
      {R"({"items.0": "x"})", 0, R"(WHERE json_extract(tasks_data, "$.items.0") = 'x')"},
      {R"({"a": {}})", 0, ""},
  };
  for (const ClauseCase& c : cases) {
    SCOPED_TRACE(c.filter);
    std::optional<std::string> clause = _filter_to_where("tasks_data", Json::parse(c.filter), c.limit);
    ASSERT_TRUE(clause.has_value());
    EXPECT_EQ(*clause, c.clause);
  }
}

TEST(FilterToWhere, RefusesWhatItCannotTranslateWithTheLoggedCause) {
  struct FailCase {
    const char* filter;
    const char* logged;  // "" for no line
  };
  const FailCase cases[] = {
      {R"({"id": {"$in": "ab"}})", "Invalid value for $in: ab"},
      {R"({"id": {"$in": 3}})", "Invalid value for $in: 3"},
      {R"({"state": {"$regex": "x"}})", "Unsupported operator: $regex"},
      {R"({"a": 1, "state": {"$gt": 1, "$regex": "x"}})", "Unsupported operator: $regex"},
      {R"({"$or": [{"a": 1}, {"b": {"$where": 1}}]})", "Unsupported operator: $where"},
      {R"({"a": [1]})", ""},
      {R"({"a": {"$eq": {"b": 1}}})", ""},
      {R"({"a": {"$in": [1, [2]]}})", ""},
      {R"({"a": {"$nin": 5}})", ""},
      {R"({"a": {"$nin": null}})", ""},
      {R"([1])", ""},
      {R"("text")", ""},
      {R"({"$and": {"a": 1}})", ""},
      {R"({"$or": [1]})", ""},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.filter);
    // One capture per case, in place before the call, so that the line count below belongs to this
    // filter alone.
    LogCapture log;
    // The limit of 1 shows that a failure gives no clause at all, not a bare "LIMIT 1" that would
    // select regardless of the filter.
    EXPECT_FALSE(_filter_to_where("tasks_data", Json::parse(c.filter), 1).has_value());
    std::vector<testing::LogLine> lines = log.lines();
    if (*c.logged == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      // ASSERT stops before lines[0] is read from an empty vector. Exactly one line is expected
      // even where an earlier part of the filter translated, as with $gt beside $regex.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, c.logged);
      EXPECT_EQ(lines[0].func, "_filter_to_where");
    }
  }
  // JSON text has no spelling for infinity, so this value is built directly; it fails because a
  // non-finite real has no literal.
  EXPECT_FALSE(_filter_to_where("t_data", Json{{"a", std::numeric_limits<double>::infinity()}}).has_value());
}

// The first key holds two double quotes, and each must come out doubled: the three at the end of
// the path are one doubled quote and the closing one. In the value x, NUL, ', y the quote is
// doubled right after the literal reopens, which gives the run of three single quotes. Lengths are
// passed to std::string because a plain literal would end at its NUL.
TEST(FilterToWhere, KeysAndValuesCannotBreakOutOfTheirQuotes) {
  // A key built to close the quoted path stays inside it.
  EXPECT_EQ(*_filter_to_where("t_data", Json{{"x\") OR 1=1 OR (\"", 1}}),
            R"(WHERE json_extract(t_data, "$.x"") OR 1=1 OR (""") = 1)");
  // A NUL could cut the statement text short: keys holding one are refused...
  {
    LogCapture log;
    EXPECT_FALSE(_filter_to_where("t_data", Json{{std::string("a\0b", 3), 1}}).has_value());
    EXPECT_EQ(log.lines().size(), 1u);
  }
  // ...and values write it as a character expression.
  EXPECT_EQ(*_filter_to_where("t_data", Json{{"a", std::string("x\0'y", 4)}}),
            R"(WHERE json_extract(t_data, "$.a") = 'x' || char(0) || '''y')");
  // Invalid UTF-8 is written as stored documents hold it (U+FFFD).
  EXPECT_EQ(*_filter_to_where("t_data", Json{{"a", std::string("\xff")}}),
            "WHERE json_extract(t_data, \"$.a\") = '\xef\xbf\xbd'");
}

TEST(SafeForms, PlainIdentifiersAndLiterals) {
  // "order" passes although it is an SQL keyword: the check looks at characters only.
  for (const char* name : {"tasks", "_x", "data_items", "tmp_update_ab12", "A9", "order"}) {
    EXPECT_TRUE(is_plain_identifier(name)) << name;
  }
  for (const char* name : {"", "9a", "a-b", "a b", "a'b", "a\"b", "t;DROP", "caf\xc3\xa9", "a.b"}) {
    EXPECT_FALSE(is_plain_identifier(name)) << name;
  }
  // The explicit length keeps the trailing NUL in the text; without it the name would be plain "a"
  // and pass.
  EXPECT_FALSE(is_plain_identifier(std::string("a\0", 2)));

  EXPECT_EQ(*sql_literal(Json(0.1)), "0.1");
  EXPECT_EQ(*sql_literal(Json(1e16)), "1e+16");
  EXPECT_EQ(*sql_literal(Json(-0.0)), "-0.0");
  // The two ends of the integer range: the lowest signed value and the highest unsigned one, which
  // goes through the unsigned case because int64_t cannot hold it.
  EXPECT_EQ(*sql_literal(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(*sql_literal(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_FALSE(sql_literal(Json::object()).has_value());
  EXPECT_FALSE(sql_literal(Json(std::nan(""))).has_value());

  for (const char* falsy : {"false", "0", "0.0", "\"\"", "[]", "{}", "null"}) {
    EXPECT_FALSE(json_truth(Json::parse(falsy))) << falsy;
  }
  // "0" is a non-empty text and [0] a non-empty list, so both are true whatever they contain.
  for (const char* truthy : {"true", "-1", "0.5", "\"0\"", "[0]", "{\"a\": 0}"}) {
    EXPECT_TRUE(json_truth(Json::parse(truthy))) << truthy;
  }
}

TEST(FilterCondition, IsTheClauseWithoutWhere) {
  EXPECT_EQ(*filter_condition("d_data", Json{{"owner", "a"}}), R"(json_extract(d_data, "$.owner") = 'a')");
  EXPECT_EQ(*filter_condition("d_data", Json::object()), "");
  LogCapture log;
  EXPECT_FALSE(filter_condition("d_data", Json{{"a", {{"$bad", 1}}}}).has_value());
}

// "$and" groups recurse and list operands are copied; both once per level. Deeper filters fail
// to translate, with a line, before either happens.
TEST(FilterToWhereDepthLadder, DeepFiltersFailToTranslate) {
  // {"$and": [X]} is two levels more than X; the innermost filter is one or two levels.
  test_support::expect_depth_ladder("$and chain", [](size_t depth) {
    // Wrapping adds two levels at a time, so the innermost filter settles odd or even: depth 5
    // starts at 1 and is wrapped twice (1, 3, 5), depth 4 starts at 2 and is wrapped once.
    Json filter = depth % 2 == 1 ? Json{{"a", 1}} : Json{{"a", {{"$exists", true}}}};
    for (size_t levels = 2 - depth % 2; levels < depth; levels += 2) {
      Json group = Json::array();
      group.push_back(std::move(filter));
      filter = Json::object();
      filter["$and"] = std::move(group);
    }
    LogCapture log;
    auto clause = _filter_to_where("tasks_data", filter);
    // rfind with position 0 is a prefix test; the parenthesis shows that the condition came from a
    // group.
    return clause.has_value() && clause->rfind("WHERE (", 0) == 0;
  });
  test_support::expect_depth_ladder("$in operand", [](size_t depth) {
    Json in = Json::object();
    // The outer object and the operator object take two levels, which leaves depth - 2 for the
    // operand.
    in["$in"] = test_support::nested_arrays(depth - 2);
    Json filter = Json::object();
    filter["id"] = std::move(in);
    LogCapture log;
    auto clause = _filter_to_where("tasks_data", filter);
    // Within the bound the operand's own rule answers: a list item that is a list has no
    // literal, a silent failure. Past it the depth is refused with a line.
    return clause.has_value() || log.messages().empty();
  });
  // An array is no valid filter at any depth, but condition_of would refuse it silently; the
  // logged line shows that the depth check answered first.
  LogCapture log;
  EXPECT_FALSE(_filter_to_where("tasks_data", test_support::wrap_in_arrays(Json::object(), 1000)));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Invalid filter: nested deeper than 1000 levels"}));
}

}  // namespace
}  // namespace tolvo::core
