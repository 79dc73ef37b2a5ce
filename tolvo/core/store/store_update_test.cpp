// Updates against a real SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tolvo::core::testing::LogCapture;
using tolvo::core::testing::query_texts;
using tolvo::core::testing::spoil_database_file;
using tolvo::core::testing::TempDir;

// Applies Mongo-style updates through the store to a real SQLite file and checks the return value,
// the stored document and the log lines. An update is turned into JSON function calls inside
// UPDATE statements; the result is the number of changed documents, 0 when nothing matches and -1
// when the update is refused or fails. The fixture gives each test its own directory, file and
// store. Documents are read back through the store or as raw text by plain SQL, and a log capture
// has to exist before the call whose lines it checks.
Json J(const char* text) { return Json::parse(text); }

// Holds one value for each kind of operator: a number for arithmetic, arrays for push and pop, and
// strings to replace or remove.
const char* kDoc =
    R"({"id": "d1", "name": "a", "count": 2, "items": ["i1"], "tags": ["x", "y"], "log": "old"})";

// The members depend on their order: db is built from dir, and store from db. Swapping them would
// use a member before it is constructed.
class UpdateTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir.file("store.db");
  TolvoDatabaseSqlite store{db, "records", std::string(), true};

  // A failed search and a missing document both give a null Json, so a test sees a mismatch
  // instead of reading an empty optional.
  Json doc(const std::string& id) {
    auto found = store.find_one(Json{{"id", id}});
    return found ? *found : Json();
  }
  // Reads the column by SQL, past the store's own parsing, so key order and spacing are compared
  // as well. The id is pasted into the query and must not contain a quote.
  std::string stored_text(const std::string& id) {
    auto rows = query_texts(db, "SELECT records_data FROM records WHERE json_extract(records_data, "
                                "'$.id') = '" + id + "'");
    return rows.empty() ? "" : rows.front();
  }
};

TEST_F(UpdateTest, OperatorsChangeTheStoredDocument) {
  // Some cases fix what happens to unsuitable targets. Pushing to the text in name or the number
  // in count leaves it as it was, while pushing to the absent fresh creates [1]. Incrementing the
  // absent count2 stores null, because adding 1 to SQL NULL gives NULL.
  struct Case {
    const char* update;
    const char* after;
  } cases[] = {
      {R"({"$set": {"name": "b", "meta.size": 3}})",
       R"({"id":"d1","name":"b","count":2,"items":["i1"],"tags":["x","y"],"log":"old","meta":{"size":3}})"},
      {R"({"$set": {"tags": ["z"], "done": true, "gone": null, "text": "[1, 2]", "q": "it's"}})",
       R"({"id":"d1","name":"a","count":2,"items":["i1"],"tags":["z"],"log":"old","done":true,"gone":null,"text":"[1, 2]","q":"it's"})"},
      {R"({"$inc": {"count": 3}})", R"({"id":"d1","name":"a","count":5,"items":["i1"],"tags":["x","y"],"log":"old"})"},
      {R"({"$mul": {"count": 2}})", R"({"id":"d1","name":"a","count":4,"items":["i1"],"tags":["x","y"],"log":"old"})"},
      {R"({"$push": {"items": "i2"}})",
       R"({"id":"d1","name":"a","count":2,"items":["i1","i2"],"tags":["x","y"],"log":"old"})"},
      {R"({"$push": {"items": {"$each": ["i2", "i3"]}, "tags": {"k": "é"}}})",
       R"({"id":"d1","name":"a","count":2,"items":["i1","i2","i3"],"tags":["x","y",{"k":"é"}],"log":"old"})"},
      {R"({"$push": {"fresh": 1, "name": 2}})",
       R"({"id":"d1","name":"a","count":2,"items":["i1"],"tags":["x","y"],"log":"old","fresh":[1]})"},
      {R"({"$push": {"count": 1}})", R"({"id":"d1","name":"a","count":2,"items":["i1"],"tags":["x","y"],"log":"old"})"},
      {R"({"$pop": {"tags": 1}})", R"({"id":"d1","name":"a","count":2,"items":["i1"],"tags":["x"],"log":"old"})"},
      {R"({"$pop": {"tags": -1, "items": 1}})", R"({"id":"d1","name":"a","count":2,"items":[],"tags":["y"],"log":"old"})"},
      {R"({"$unset": {"log": "", "absent": 1}})", R"({"id":"d1","name":"a","count":2,"items":["i1"],"tags":["x","y"]})"},
      {R"({"$set": {"n": 5}, "$inc": {"count": 1, "count2": 1}})",
       R"({"id":"d1","name":"a","count":3,"items":["i1"],"tags":["x","y"],"log":"old","n":5,"count2":null})"},
  };
  for (const auto& c : cases) {
    // Empties the collection so that each case starts from an unchanged kDoc and an earlier update
    // cannot leak into the next result.
    store.delete_many(nullptr);
    ASSERT_TRUE(store.insert_one(J(kDoc)));
    // A document that holds a number where $push wants an array still counts as changed.
    EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), J(c.update)), 1) << c.update;
    EXPECT_EQ(stored_text("d1"), c.after) << c.update;
  }
}

TEST_F(UpdateTest, WorkedExampleOfTheDatasetManager) {
  ASSERT_TRUE(store.insert_one(J(kDoc)));
  EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"),
                             J(R"({"$push": {"items": {"$each": ["i2", "i3"]}}, "$inc": {"count": 2}})")),
            1);
  // The stored 2 plus 2 gives 4.
  EXPECT_EQ(doc("d1")["count"], 4);
  EXPECT_EQ(doc("d1")["items"], J(R"(["i1", "i2", "i3"])"));
}

TEST_F(UpdateTest, OneOrManyMatchingDocuments) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.insert_one(Json{{"id", "d" + std::to_string(i)}, {"k", 1}}));
  LogCapture log;
  // All three documents match, but update_one changes a single one; the search for v below finds
  // just that one.
  EXPECT_EQ(store.update_one(J(R"({"k": 1})"), J(R"({"$set": {"v": 1}})")), 1);
  // No document has n yet, and each is still counted as changed.
  EXPECT_EQ(store.update_many(J(R"({"k": 1})"), J(R"({"$inc": {"n": 1}})")), 3);
  // No match is an ordinary result of 0 without a log line, unlike the -1 of a refused update.
  EXPECT_EQ(store.update_many(J(R"({"k": 2})"), J(R"({"$set": {"v": 1}})")), 0);
  EXPECT_EQ(store.update_one(J(R"({"k": 2})"), J(R"({"$set": {"v": 1}})")), 0);
  EXPECT_EQ(store.find_many(J(R"({"v": 1})"))->size(), 1u);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(UpdateTest, AppendsKeepTheirOrderAcrossCalls) {
  // With one path and value pair for each element, 120 elements in a single call would need 241
  // arguments with the document, so the list has to be split. The pieces must be applied in order,
  // or the array would come back shuffled.
  for (int n : {50, 51, 120}) {
    store.delete_many(nullptr);
    ASSERT_TRUE(store.insert_one(J(R"({"id": "d1"})")));
    Json each = Json::array();
    for (int i = 0; i < n; ++i) each.push_back(i);
    EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), Json{{"$push", {{"items", {{"$each", each}}}}}}), 1);
    EXPECT_EQ(doc("d1")["items"], each) << n;
  }
}

// Long updates exceed SQLite's 127 function arguments and its parser depth: they are split
// into nested calls and, past the nesting limit, into several statements over pinned rows.
TEST_F(UpdateTest, LongUpdatesStillApplyAsOne) {
  for (int i = 1; i <= 3; ++i) {
    // d1 and d2 get flag 1 and match the filter below; d3 gets 0 and must stay untouched.
    ASSERT_TRUE(store.insert_one(Json{{"id", "d" + std::to_string(i)}, {"flag", i < 3 ? 1 : 0},
                                      {"n", 2}, {"items", Json::array()}}));
  }
  Json set = Json::object();
  set["flag"] = 0;  // the filter no longer matches after the first statement
  set["n"] = 5;
  for (int i = 0; i < 2000; ++i) set["k" + std::to_string(i)] = i;
  Json each = Json::array();
  for (int i = 0; i < 2000; ++i) each.push_back("v" + std::to_string(i));
  // Together this is 2002 fields to set, one increment and 2000 appended elements, far more than
  // one call can take.
  Json update = {{"$set", set}, {"$inc", {{"n", 1}}}, {"$push", {{"items", {{"$each", each}}}}}};

  LogCapture log;
  // The result counts documents, not statements: 2, however many statements the update was split
  // into.
  EXPECT_EQ(store.update_many(J(R"({"flag": 1})"), update), 2);
  EXPECT_THAT(log.messages(), IsEmpty());
  for (const char* id : {"d1", "d2"}) {
    Json d = doc(id);
    EXPECT_EQ(d["flag"], 0);
    EXPECT_EQ(d["n"], 3) << "the increment reads the stored 2 and overrides the 5";
    EXPECT_EQ(d["k1999"], 1999);
    // Shows that no element was lost, doubled or moved where the list was split.
    EXPECT_EQ(d["items"], each);
  }
  EXPECT_FALSE(doc("d3").contains("k0"));

  // The deepest call of a statement holding arithmetic and containers still parses.
  Json deep = {{"$inc", {{"n", 1}}}, {"$set", Json::object()}};
  // Each value is an array rather than a number, so the calls must nest containers as well as
  // carry the increment.
  for (int i = 0; i < 2000; ++i) deep["$set"]["c" + std::to_string(i)] = Json::array({i});
  EXPECT_EQ(store.update_one(J(R"({"id": "d3"})"), deep), 1);
  // d3 was not part of the first update, so its n was still 2.
  EXPECT_EQ(doc("d3")["n"], 3);
  EXPECT_EQ(doc("d3")["c1999"], Json::array({1999}));

  // update_one over the split changes exactly one document, completely.
  EXPECT_EQ(store.update_one(J(R"({"flag": 0})"), J(R"({"$set": {"x": 1}})")), 1);
  // By now flag is 0 in all three documents, so the update above had three candidates and still
  // had to report 1. This one removes 2000 keys from d1 alone.
  Json many = {{"$unset", Json::object()}};
  for (int i = 0; i < 2000; ++i) many["$unset"]["k" + std::to_string(i)] = 1;
  EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), many), 1);
  EXPECT_FALSE(doc("d1").contains("k1999"));
  // d2 got the same keys from the first update, so it shows whether the removal strayed beyond the
  // filter.
  EXPECT_TRUE(doc("d2").contains("k1999"));
}

TEST_F(UpdateTest, RefusedUpdatesLogAndChangeNothing) {
  ASSERT_TRUE(store.insert_one(J(kDoc)));
  // The lines are compared whole and in order: the specific reason first, where there is one, then
  // the complete update. A single bad operator refuses everything, so the valid $set next to the
  // $pop of 2 must not be applied either.
  struct Case {
    const char* update;
    std::vector<std::string> lines;
  } cases[] = {
      {R"({})", {"Invalid update operation: {}"}},
      {R"({"$set": {}})", {R"(Invalid update operation: {"$set": {}})"}},
      {R"({"$push": {"items": {"$each": []}}})", {R"(Invalid update operation: {"$push": {"items": {"$each": []}}})"}},
      {R"({"$pull": {"items": "i1"}})",
       {"Unsupported operator: $pull", R"(Invalid update operation: {"$pull": {"items": "i1"}})"}},
      {R"({"$set": {"name": "b"}, "$pop": {"tags": 2}})",
       {R"(wrong format of or unsupported $pop request {"tags": 2})",
        R"(Invalid update operation: {"$set": {"name": "b"}, "$pop": {"tags": 2}})"}},
      {R"({"$set": {"a.$.b": 1}})",
       {"Unsupported field name: a.$.b", R"(Invalid update operation: {"$set": {"a.$.b": 1}})"}},
  };
  const std::string before = stored_text("d1");
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of one update out of the next comparison.
    LogCapture log;
    EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), J(c.update)), -1) << c.update;
    EXPECT_EQ(log.messages(), c.lines) << c.update;
  }
  // Compares the raw text once after all cases, so a change made by any of them would show.
  EXPECT_EQ(stored_text("d1"), before);
}

TEST_F(UpdateTest, StatementFailureLogsTheStatementWithoutValues) {
  ASSERT_TRUE(store.insert_one(J(kDoc)));
  LogCapture log;
  // The bad name in $inc does not stop the update, since the $set still gives something to run.
  // The statement reaches SQLite and fails there, which is why three lines are expected.
  EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), J(R"({"$set": {"name": "hidden"}, "$inc": {"a.$": 1}})")), -1);
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Unsupported field name: a.$");
  EXPECT_THAT(lines[1], StartsWith("SQLite3 error: UPDATE records SET records_data = json_set(records_data, '$.name', ?,"));
  // The value is bound to the ? and so does not appear in the logged statement.
  EXPECT_THAT(lines[1], Not(HasSubstr("hidden")));
  EXPECT_THAT(lines[2], StartsWith("OperationalError('"));
  EXPECT_EQ(doc("d1")["name"], "a");
}

TEST_F(UpdateTest, LogLinesLeaveOutCredentials) {
  ASSERT_TRUE(store.insert_one(J(kDoc)));
  LogCapture log;
  // An object is no valid $pop amount, so the update is refused and logged, which puts both values
  // at risk of being printed.
  EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"),
                             J(R"({"$set": {"source.credentials": "s3cret"}, "$pop": {"x": {"credentials": "pw"}}})")),
            -1);
  // Without this count the loop would also pass on an empty log.
  ASSERT_EQ(log.messages().size(), 2u);
  for (const std::string& line : log.messages()) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    EXPECT_THAT(line, Not(HasSubstr("pw")));
  }
}

TEST_F(UpdateTest, KeysCannotChangeTheStatement) {
  ASSERT_TRUE(store.insert_one(J(kDoc)));
  ASSERT_TRUE(store.insert_one(J(R"({"id": "d2", "name": "a"})")));
  // Pasted unescaped into the statement, this key would close the path text and begin a second
  // UPDATE that empties every document. It has to end up as an ordinary field name.
  const std::string key = "x', 'zz') WHERE 0; UPDATE records SET records_data = json('{}') --";
  EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), Json{{"$set", {{key, "v"}}}}), 1);
  EXPECT_EQ(doc("d1")["name"], "a");
  EXPECT_EQ(doc("d1")[key], "v");
  EXPECT_FALSE(doc("d2").contains(key));
  {
    LogCapture log;
    // The explicit length 3 keeps the NUL and the b; built from the bare literal, the string would
    // end after a. As a field name such text is refused.
    EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), Json{{"$set", {{std::string("a\0b", 3), 1}}}}), -1);
  }
  // A text value with a NUL character is stored whole.
  EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), Json{{"$set", {{"nul", std::string("a\0b", 3)}}}}), 1);
  EXPECT_EQ(doc("d1")["nul"], std::string("a\0b", 3));
}

TEST_F(UpdateTest, IllFormedTextIsStoredReadable) {
  ASSERT_TRUE(store.insert_one(J(kDoc)));
  ASSERT_TRUE(store.insert_one(J(R"({"id": "d2"})")));
  LogCapture log;
  // The bytes FF and FE never occur in valid UTF-8.
  const std::string bad = "a\xff\xfe";
  EXPECT_EQ(store.update_one(J(R"({"id": "d1"})"), Json{{"$set", {{"name", bad}}}, {"$push", {{"items", bad}}}}), 1);
  // Reads the whole collection, because one document that cannot be parsed back could spoil the
  // result for the others too.
  auto all = store.find_many();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  // Each ill-formed byte becomes U+FFFD, as in the literal form.
  EXPECT_EQ(doc("d1")["name"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
  // The appended value takes a different path from the $set value, so it is checked separately.
  EXPECT_EQ(doc("d1")["items"][1], "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(UpdateTest, UpdatesThroughAViewReachTheWholeCollection) {
  ASSERT_TRUE(store.insert_one(J(R"({"id": "a1", "owner": "A"})")));
  ASSERT_TRUE(store.insert_one(J(R"({"id": "b1", "owner": "B"})")));
  ASSERT_TRUE(store.create_view("A_record", J(R"([{"owner": "A"}])")));
  TolvoDatabaseSqlite viewed(db, "records", std::string("A_record"));
  // b1 belongs to B and is not visible in A_record, yet the update finds it: the filter runs on
  // the collection, not on the view.
  EXPECT_EQ(viewed.update_one(J(R"({"id": "b1"})"), J(R"({"$set": {"seen": 1}})")), 1);
  EXPECT_EQ(doc("b1")["seen"], 1);
}

TEST_F(UpdateTest, UntranslatableFilterRunsNoStatement) {
  LogCapture log;
  spoil_database_file(db);  // any statement would now throw
  // A filter that cannot be translated logs only its own line. The bad operator further down also
  // gets the line with the whole update.
  EXPECT_EQ(store.update_one(J(R"({"id": {"$in": "ab"}})"), J(R"({"$set": {"a": 1}})")), -1);
  EXPECT_EQ(store.update_many(J(R"({"id": {"$regex": "a"}})"), J(R"({"$set": {"a": 1}})")), -1);
  EXPECT_EQ(store.update_one(J(R"({"id": "x"})"), J(R"({"$bad": 1})")), -1);
  EXPECT_THAT(log.messages(), ElementsAre("Invalid value for $in: ab", "Unsupported operator: $regex",
                                          "Unsupported operator: $bad",
                                          R"(Invalid update operation: {"$bad": 1})"));
}

TEST_F(UpdateTest, JsonOpsOfTheInterface) {
  auto ops = store._update_to_json_ops(J(R"({"$inc": {"count": 3}, "$push": {"items": "i2"}, "$unset": {"log": 1}})"));
  ASSERT_TRUE(ops.has_value());
  // The increment becomes a set entry that reads the stored value. In the insert entry, [#] is
  // SQLite's path for the place after the last array element, so inserting there appends.
  EXPECT_EQ(*ops, J(R"({"set": ["'$.count', json_extract(records_data, '$.count') + 3"],
                        "insert": ["'$.items[#]', 'i2'"], "remove": ["'$.log'"], "separated": []})"));
  LogCapture log;
  // No supported operator is left, so there is no result at all rather than four empty lists.
  EXPECT_FALSE(store._update_to_json_ops(J(R"({"$pull": {}})")).has_value());
}

}  // namespace
}  // namespace tolvo::core
