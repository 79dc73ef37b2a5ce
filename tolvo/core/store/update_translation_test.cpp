/*
 * Checks the translation and the composition of updates as text, without opening a database. The
 * translation tests parse a document, run translate_update and compare the rendered pairs of each
 * list, or the log line of a refusal. The composition tests pass the resulting ops on to
 * compose_update and compare whole statements, count the calls in them or look at the order of
 * their parameters. Most expectations are exact strings, so a change in spacing, quoting or
 * nesting order in the generated SQL shows up here.
 */
#include "tolvo/core/store/update_translation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvo/core/store/redaction.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tolvo::core::testing::LogCapture;

Json J(const char* text) { return Json::parse(text); }

// Renders pairs as they would stand in a statement, with records_data as the source that
// arithmetic reads. Bound values appear only as "?".
std::vector<std::string> texts(const std::vector<UpdatePair>& pairs) {
  std::vector<std::string> out;
  for (const UpdatePair& p : pairs) out.push_back(pair_text(p, "records_data"));
  return out;
}

// Counts occurrences by restarting one character after each match, so overlapping matches would
// count too; the function names searched for here cannot overlap themselves.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each case names the expected content of all three lists, so a pair that lands in the wrong list
// fails as well. Numeric path parts become array indexes (a.0.b gives $.a[0].b), and a quote is
// doubled in paths and values alike.
TEST(UpdateTranslation, OperatorsGiveThePairsOfTheirLists) {
  struct Case {
    const char* update;
    std::vector<std::string> set, insert, remove;
  } cases[] = {
      {R"({"$set": {"name": "b", "meta.size": 3}})", {"'$.name', 'b'", "'$.meta.size', 3"}, {}, {}},
      {R"({"$set": {"tags": ["z"], "done": true, "n": null, "r": 1.5}})",
       {"'$.tags', json('[\"z\"]')", "'$.done', json('true')", "'$.n', json('null')",
        "'$.r', 1.5"},
       {},
       {}},
      {R"({"$set": {"a.0.b": "it's", "x'y": 1}})", {"'$.a[0].b', 'it''s'", "'$.x''y', 1"}, {}, {}},
      {R"({"$inc": {"count": 3}})", {"'$.count', json_extract(records_data, '$.count') + 3"}, {}, {}},
      {R"({"$mul": {"count": 2}})", {"'$.count', json_extract(records_data, '$.count') * 2"}, {}, {}},
      {R"({"$push": {"items": "i2"}})", {}, {"'$.items[#]', 'i2'"}, {}},
      {R"({"$push": {"items": {"$each": ["i2", {"k": 1}]}}})",
       {},
       {"'$.items[#]', 'i2'", "'$.items[#]', json('{\"k\": 1}')"},
       {}},
      {R"({"$push": {"items": {"k": 1}}})", {}, {"'$.items[#]', json('{\"k\": 1}')"}, {}},
      {R"({"$pop": {"tags": 1}})", {}, {}, {"'$.tags[#-1]'"}},
      {R"({"$pop": {"tags": -1}})", {}, {}, {"'$.tags[0]'"}},
      {R"({"$unset": {"log": "", "a.1": 0}})", {}, {}, {"'$.log'", "'$.a[1]'"}},
  };
  for (const auto& c : cases) {
    // Literal mode keeps the values visible in the compared text.
    auto ops = translate_update(J(c.update), ValueBinding::LITERAL);
    ASSERT_TRUE(ops.has_value()) << c.update;
    EXPECT_EQ(texts(ops->set), c.set) << c.update;
    EXPECT_EQ(texts(ops->insert), c.insert) << c.update;
    EXPECT_EQ(texts(ops->remove), c.remove) << c.update;
  }
}

// The array pair must appear once per pushed field and not once per value: two values for "a"
// still give one '$.a', json('[]'). "b" gets none, because its empty $each returns before the
// array is listed.
TEST(UpdateTranslation, PushedFieldsAreListedOnceForTheirEmptyArray) {
  auto ops = translate_update(J(R"({"$push": {"a": 1, "b": {"$each": []}}, "$set": {"x": 1}})"),
                              ValueBinding::LITERAL);
  ASSERT_TRUE(ops.has_value());
  EXPECT_THAT(texts(ops->push_arrays), ElementsAre("'$.a', json('[]')"));
  auto twice = translate_update(J(R"({"$push": {"a": {"$each": [1, 2]}}})"), ValueBinding::LITERAL);
  EXPECT_EQ(twice->push_arrays.size(), 1u);
  // An empty $each appends nothing at all.
  auto empty = translate_update(J(R"({"$push": {"b": {"$each": []}}})"), ValueBinding::LITERAL);
  ASSERT_TRUE(empty.has_value());
  // empty() does not look at push_arrays, so that list is checked on its own.
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->push_arrays.empty());
}

// Also shows that one unknown operator refuses the whole update, although the valid $set and $inc
// before it were already translated.
TEST(UpdateTranslation, BoundValuesLeaveTheStatementAndKeepTheirKinds) {
  auto ops = translate_update(
      J(R"({"$set": {"s": "secret", "n": 2, "l": [1]}, "$inc": {"c": 1.5}, "$set2": 0})"),
      ValueBinding::BOUND);
  EXPECT_FALSE(ops.has_value());  // $set2 is no operator
  ops = translate_update(J(R"({"$set": {"s": "secret", "n": 2, "l": [1], "t": true}, "$inc": {"c": 1.5}})"),
                         ValueBinding::BOUND);
  ASSERT_TRUE(ops.has_value());
  // The pairs follow the order of the document, with $inc after $set in the same list.
  EXPECT_THAT(texts(ops->set),
              ElementsAre("'$.s', ?", "'$.n', ?", "'$.l', json(?)", "'$.t', json('true')",
                          "'$.c', json_extract(records_data, '$.c') + ?"));
  std::vector<Json> params;
  for (const UpdatePair& p : ops->set) params.insert(params.end(), p.params.begin(), p.params.end());
  // Five values give four parameters, since true is written as json('true') and binds nothing.
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0], "secret");
  EXPECT_TRUE(params[1].is_number_integer());
  // The list is bound as its JSON text, to be parsed by the json() around the "?".
  EXPECT_EQ(params[2], "[1]");
  EXPECT_TRUE(params[3].is_number_float());
}

// Every refusal must give exactly one line, apart from the last case: an update that is an array
// is turned down before any operator is read, so nothing is logged.
TEST(UpdateTranslation, RefusalsLogTheirCause) {
  struct Case {
    Json update;
    std::string line;  // empty: refused without a line of its own
  } cases[] = {
      {J(R"({"$pull": {"a": 1}})"), "Unsupported operator: $pull"},
      {J(R"({"$rename": {"a": "b"}})"), "Unsupported operator: $rename"},
      {J(R"({"$pop": {"tags": 2}})"), R"(wrong format of or unsupported $pop request {"tags": 2})"},
      {J(R"({"$pop": {"tags": true}})"), R"(wrong format of or unsupported $pop request {"tags": true})"},
      {J(R"({"$unset": "x"})"), R"(wrong format of or unsupported $unset request "x")"},
      {J(R"({"$push": {"a": {"$each": [1], "$slice": 2}}})"),
       R"(wrong format of or unsupported $push request {"a": {"$each": [1], "$slice": 2}})"},
      {J(R"({"$push": {"a": {"$each": 0}}})"),
       R"(wrong format of or unsupported $push request {"a": {"$each": 0}})"},
      {J(R"({"$set": 5})"), "wrong format of or unsupported $set request 5"},
      {J(R"({"$inc": {"n": "1"}})"), R"(wrong format of or unsupported $inc request {"n": "1"})"},
      {J(R"({"$mul": [1]})"), "wrong format of or unsupported $mul request [1]"},
      {J(R"({"$set": {"a.$.b": 1}})"), "Unsupported field name: a.$.b"},
      {J(R"({"$push": {"[.x": 1}})"), "Unsupported field name: [.x"},
      {Json{{"$set", {{std::string("a\0b", 3), 1}}}}, "Unsupported field name: a?b"},
      {J("[1]"), ""},
  };
  // A new capture for each case keeps the lines of earlier refusals out of the comparison.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(translate_update(c.update, ValueBinding::BOUND).has_value()) << c.update.dump();
    if (c.line.empty()) {
      EXPECT_TRUE(log.messages().empty());
    } else {
      EXPECT_THAT(log.messages(), ElementsAre(c.line)) << c.update.dump();
    }
  }
}

// Unlike $set or $push, $inc goes on after an unsupported name: the translation succeeds with the
// path '' and the conversion's log line is the only sign at this stage.
TEST(UpdateTranslation, UnsupportedArithmeticNameKeepsTheEmptyPath) {
  LogCapture log;
  auto ops = translate_update(J(R"({"$inc": {"a.$": 1}})"), ValueBinding::LITERAL);
  ASSERT_TRUE(ops.has_value());
  EXPECT_THAT(texts(ops->set), ElementsAre("'', json_extract(records_data, '') + 1"));
  EXPECT_THAT(log.messages(), ElementsAre("Unsupported field name: a.$"));
}

// A value is left out when a whole part of its dotted key is "credentials", at any depth and
// inside arrays. A part that merely contains the word, as in mycredentials or b.credentials_x,
// does not hide its value, and the key names themselves stay in the text.
TEST(UpdateTranslation, LogTextLeavesOutCredentialsAlsoUnderDottedKeys) {
  const std::string text = log_text_without_credentials(
      J(R"({"$set": {"source.credentials": "s1", "credentials": {"k": "s2"}, "x": [{"credentials": "s3"}],
                     "mycredentials": "shown", "a.credentials.token": "s4", "credentials.user": "s5",
                     "b.credentials_x": "shown2"}})"));
  for (const char* secret : {"s1", "s2", "s3", "s4", "s5"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  EXPECT_THAT(text, HasSubstr("shown2"));
  EXPECT_THAT(text, HasSubstr("source.credentials"));
  EXPECT_THAT(text, HasSubstr("shown"));
}

// The worked example of the dataset manager's append. An extra inner json_insert gives an absent
// "items" its empty array first: SQLite 3.40 does not create a missing array on "$.items[#]".
TEST(UpdateComposition, WorkedExampleIsOneStatement) {
  // $push comes first in the document, yet json_set ends up innermost, because compose_update
  // fixes the order of the calls.
  auto ops = translate_update(J(R"({"$push": {"items": {"$each": ["i2", "i3"]}}, "$inc": {"count": 2}})"),
                              ValueBinding::LITERAL);
  ASSERT_TRUE(ops.has_value());
  UpdatePlan plan = compose_update("records", "records_data",
                                   "WHERE json_extract(records_data, \"$.id\") = 'd1' LIMIT 1", *ops);
  // Three calls, one each for the count, the empty array and the two values, stay under the
  // default limit of 25, so no rows are pinned.
  ASSERT_FALSE(plan.pinned);
  ASSERT_EQ(plan.updates.size(), 1u);
  EXPECT_EQ(plan.updates[0].text,
            "UPDATE records SET records_data = json_insert(json_insert(json_set(records_data, "
            "'$.count', json_extract(records_data, '$.count') + 2), '$.items', json('[]')), "
            "'$.items[#]', 'i2','$.items[#]', 'i3') WHERE json_extract(records_data, \"$.id\") = "
            "'d1' LIMIT 1");
}

// Tests each limit at its last fitting size and one above: 50 and 51 appended values, 63 and 64
// set pairs, 126 and 127 removed paths. The 120 values need three calls (50, 50 and 20) besides
// the one for the empty array.
TEST(UpdateComposition, CallsAreSplitAtTheirPairLimits) {
  // Builds a $push of the numbers 0 to n - 1, so a value also tells its position.
  auto push = [](int n) {
    Json each = Json::array();
    for (int i = 0; i < n; ++i) each.push_back(i);
    return Json{{"$push", {{"items", {{"$each", each}}}}}};
  };
  // Builds n distinct fields k0, k1 and so on for the given operator; $unset ignores the numbers.
  auto set = [](int n, const char* op) {
    Json arg = Json::object();
    for (int i = 0; i < n; ++i) arg["k" + std::to_string(i)] = i;
    return Json{{op, arg}};
  };
  struct Case {
    Json update;
    const char* function;
    size_t calls;
  } cases[] = {
      {push(50), "json_insert(", 1 + 1},  // one more for the empty array
      {push(51), "json_insert(", 1 + 2},
      {push(120), "json_insert(", 1 + 3},
      {set(63, "$set"), "json_set(", 1},
      {set(64, "$set"), "json_set(", 2},
      {set(126, "$unset"), "json_remove(", 1},
      {set(127, "$unset"), "json_remove(", 2},
  };
  for (const auto& c : cases) {
    auto ops = translate_update(c.update, ValueBinding::BOUND);
    ASSERT_TRUE(ops.has_value());
    UpdatePlan plan = compose_update("records", "records_data", "", *ops);
    // The largest case nests four calls, so splitting by pair count alone must not lead to several
    // statements.
    ASSERT_EQ(plan.updates.size(), 1u);
    EXPECT_EQ(count(plan.updates[0].text, c.function), c.calls) << c.update.dump().substr(0, 40);
  }
  // The first 50 values are innermost, so they are appended first.
  auto ops = translate_update(push(51), ValueBinding::BOUND);
  UpdatePlan plan = compose_update("records", "records_data", "", *ops);
  // Value 0 sits in the inner call and 50 alone in the outer one. Parameters in this order match
  // the "?" marks read from left to right.
  ASSERT_EQ(plan.updates[0].params.size(), 51u);
  EXPECT_EQ(plan.updates[0].params.front(), 0);
  EXPECT_EQ(plan.updates[0].params.back(), 50);
}

// Lowering the limit to 2 forces the pinned form on a small update. The four calls (set, empty
// array, append, remove) are split into two statements of two calls each.
TEST(UpdateComposition, DeepUpdatesRunOverPinnedRows) {
  auto ops = translate_update(J(R"({"$set": {"a": 1}, "$push": {"l": 2}, "$unset": {"b": 1}, "$inc": {"n": 1}})"),
                              ValueBinding::LITERAL);
  ASSERT_TRUE(ops.has_value());
  UpdatePlan plan = compose_update("records", "records_data", "WHERE x LIMIT 1", *ops, 2);
  ASSERT_TRUE(plan.pinned);
  // The filter and its LIMIT appear only here; both updates select by the pinned ids instead.
  EXPECT_EQ(plan.pin_rows,
            "INSERT INTO \"tolvo-update-pin\" (rid, doc) SELECT id, records_data FROM records WHERE x "
            "LIMIT 1");
  ASSERT_EQ(plan.updates.size(), 2u);
  // The increment reads the copied document, not the column, so it does not depend on what the
  // statements have already changed. "a" and "n" share one json_set although $push and $unset
  // stand between them in the document.
  EXPECT_EQ(plan.updates[0].text,
            "UPDATE records SET records_data = json_insert(json_set(records_data, '$.a', 1,'$.n', "
            "json_extract((SELECT doc FROM \"tolvo-update-pin\" WHERE rid = records.id), '$.n') + 1), "
            "'$.l', json('[]')) WHERE id IN (SELECT rid FROM \"tolvo-update-pin\")");
  // The innermost argument is the column again, which by then holds the array created by the first
  // statement; the append relies on that order.
  EXPECT_EQ(plan.updates[1].text,
            "UPDATE records SET records_data = json_remove(json_insert(records_data, '$.l[#]', 2), "
            "'$.b') WHERE id IN (SELECT rid FROM \"tolvo-update-pin\")");
}

}  // namespace
}  // namespace tolvo::core
