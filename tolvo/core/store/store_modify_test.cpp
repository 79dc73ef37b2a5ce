// modify_one: a read and a `$set` of one document in one transaction, against a real SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using ::testing::HasSubstr;
using tolvo::core::testing::execute_sql;
using tolvo::core::testing::LogCapture;
using tolvo::core::testing::TempDir;

// Gives each test two documents with different owners, so that a change to one can be checked not
// to touch the other. A failed insert in SetUp is fatal and the test body is then skipped.
class ModifyOneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.insert_one(Json{{"id", "a"}, {"owner", "x"}, {"list", {"p"}}, {"n", 1}}));
    ASSERT_TRUE(store.insert_one(Json{{"id", "b"}, {"owner", "y"}, {"list", Json::array()}}));
  }
  // Leaves out _id so that whole documents can be compared with literals. A document that is not
  // found comes back as a default Json, not as an error.
  Json doc(const std::string& id) {
    auto found = store.find_one(Json{{"id", id}}, Json{{"_id", 0}});
    return found ? *found : Json();
  }
  TempDir dir;
  // Member order matters here: the path is built from dir and the store from the path, and
  // destruction runs the other way, so the folder goes last.
  std::string db = dir.file("store.db");
  TolvoDatabaseSqlite store{db, "records", std::string(), true};
};

TEST_F(ModifyOneTest, AppliesTheSetReturnedForTheDocumentFound) {
  Json seen;
  // The callback gets the document as read and returns the fields to set. "sub.k" is a path, so it
  // creates the nested object {"sub": {"k": 2}}, while fields not named, such as owner and n, keep
  // their values.
  EXPECT_EQ(store.modify_one(Json{{"id", "a"}}, [&](const Json& d) -> std::optional<Json> {
              seen = d;
              Json list = d["list"];
              list.push_back("q");
              return Json{{"list", list}, {"sub.k", 2}};
            }),
            1);
  EXPECT_EQ(seen["list"], Json::array({"p"}));
  EXPECT_EQ(doc("a"), (Json{{"id", "a"}, {"owner", "x"}, {"list", {"p", "q"}}, {"n", 1}, {"sub", {{"k", 2}}}}));
  EXPECT_EQ(doc("b")["list"], Json::array());

  // Long updates take the pinned form: still one document, one transaction.
  Json many = Json::object();
  // Builds k0 to k299. Finding the last key afterwards shows that the long update was not cut
  // short, and its absence from "a" that the filter still held.
  for (int i = 0; i < 300; ++i) many["k" + std::to_string(i)] = i;
  EXPECT_EQ(store.modify_one(Json{{"id", "b"}}, [&](const Json&) { return std::optional<Json>(many); }), 1);
  EXPECT_EQ(doc("b")["k299"], 299);
  EXPECT_FALSE(doc("a").contains("k0"));
}

TEST_F(ModifyOneTest, NothingToChange) {
  int calls = 0;
  // With no matching document the callback must not run at all, so its side effects cannot happen
  // for nothing.
  EXPECT_EQ(store.modify_one(Json{{"id", "none"}}, [&](const Json&) {
              ++calls;
              return std::optional<Json>(Json{{"n", 5}});
            }),
            0);
  EXPECT_EQ(calls, 0);
  const Json before = doc("a");
  // An empty optional means "leave it as it is": the result is 0, the same as for no match and
  // distinct from the -1 of a failure.
  EXPECT_EQ(store.modify_one(Json{{"id", "a"}}, [](const Json&) { return std::optional<Json>(); }), 0);
  EXPECT_EQ(doc("a"), before);
}

TEST_F(ModifyOneTest, FailuresChangeNothing) {
  const Json before = doc("a");
  // An exception from the callback passes through to the caller unchanged and is not turned into
  // -1.
  EXPECT_THROW(store.modify_one(Json{{"id", "a"}}, [](const Json&) -> std::optional<Json> {
                 throw std::runtime_error("refused");
               }),
               std::runtime_error);
  EXPECT_EQ(doc("a"), before);
  // No lock is left behind: an ordinary write goes through at once.
  EXPECT_EQ(store.update_one(Json{{"id", "a"}}, Json{{"$set", {{"n", 2}}}}), 1);

  LogCapture log;
  // An empty object is not the same as an empty optional: it asks for an update with nothing in
  // it, which is logged and answered with -1.
  EXPECT_EQ(store.modify_one(Json{{"id", "a"}}, [](const Json&) { return std::optional<Json>(Json::object()); }), -1);
  EXPECT_THAT(log.messages().back(), HasSubstr("Invalid update operation"));
  // The callback's empty optional would give 0, so the -1 here comes from the filter.
  EXPECT_EQ(store.modify_one(Json{{"id", {{"$where", 1}}}}, [](const Json&) { return std::optional<Json>(); }), -1);

  // SQLite accepts a trigger naming a missing table and looks the name up only when an UPDATE
  // needs the trigger. The failure therefore arises in the write, after the read and the callback
  // have succeeded.
  execute_sql(db, "CREATE TRIGGER fail BEFORE UPDATE ON records BEGIN INSERT INTO no_such_table VALUES (1); END;");
  log.clear();
  EXPECT_EQ(store.modify_one(Json{{"id", "a"}}, [](const Json&) { return std::optional<Json>(Json{{"n", 9}}); }), -1);
  EXPECT_THAT(log.messages().back(), HasSubstr("no such table"));
  // The 2 comes from the update_one above; 9 would mean the failed write had stayed.
  EXPECT_EQ(doc("a")["n"], 2);
}

TEST_F(ModifyOneTest, ReadsThroughTheView) {
  ASSERT_TRUE(store.create_view("x_records", Json::array({{{"owner", "x"}}})));
  TolvoDatabaseSqlite through_view(db, "records", std::string("x_records"));
  int calls = 0;
  auto set_n = [&](const Json&) {
    ++calls;
    return std::optional<Json>(Json{{"n", 7}});
  };
  // "b" is in the table but belongs to owner y, outside the view, so it counts as not found and
  // the callback is not called.
  EXPECT_EQ(through_view.modify_one(Json{{"id", "b"}}, set_n), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(doc("b").contains("n"));
  EXPECT_EQ(through_view.modify_one(Json{{"id", "a"}}, set_n), 1);
  // doc() reads through the fixture's own store, so the value written by way of the view is seen
  // from outside it.
  EXPECT_EQ(doc("a")["n"], 7);
}

}  // namespace
}  // namespace tolvo::core
