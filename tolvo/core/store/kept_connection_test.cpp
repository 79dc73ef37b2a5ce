// The store's connections kept per thread: what a kept connection must notice between two
// calls, and what it must never carry over.
#include "tolvo/core/store/kept_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using testing::LogCapture;
using testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;

class KeptConnectionTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string db = dir.file("a.db");

  // A file of its own at `path` holding one task with the given id.
  void make_file_with(const std::string& path, const std::string& id) {
    TolvoDatabaseSqlite store(path, "tasks", std::string(), true);
    ASSERT_TRUE(store.insert_one(Json{{"id", id}}));
  }
};

TEST_F(KeptConnectionTest, OneConnectionServesEveryCallOfAThread) {
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  const size_t before = kept_connection_count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store.insert_one(Json{{"id", std::to_string(i)}}));
    ASSERT_TRUE(store.find_one(Json{{"id", std::to_string(i)}}));
  }
  EXPECT_LE(kept_connection_count(), before + 1);
  // Another store object on the same file shares the thread's connection.
  TolvoDatabaseSqlite other(db, "tasks");
  EXPECT_EQ(other.find_many()->size(), 20u);
  EXPECT_LE(kept_connection_count(), before + 1);
}

TEST_F(KeptConnectionTest, AFileReplacedAndThenRemovedBetweenTwoCallsIsNoticed) {
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  ASSERT_TRUE(store.insert_one(Json{{"id", "old"}}));
  ASSERT_TRUE(store.find_one(Json{{"id", "old"}}));

  // Replaced: a new file renamed over the old path.
  const std::string replacement = dir.file("b.db");
  make_file_with(replacement, "new");
  std::filesystem::rename(replacement, db);
  EXPECT_FALSE(store.find_one(Json{{"id", "old"}}));
  EXPECT_TRUE(store.find_one(Json{{"id", "new"}}));

  // Removed: the next call opens the path afresh, which makes an empty file, and reports the
  // missing table as a failed read.
  std::filesystem::remove(db);
  LogCapture log;
  EXPECT_EQ(store.find_many(), std::nullopt);
  EXPECT_THAT(log.messages(), Contains(HasSubstr("SQLite3 error: SELECT")));
  EXPECT_FALSE(store.insert_one(Json{{"id", "x"}}));
  EXPECT_THAT(log.messages(), Contains("OperationalError('no such table: tasks')"));
}

TEST_F(KeptConnectionTest, ARelativePathFollowsTheCurrentFolder) {
  const std::string first = dir.file("one");
  const std::string second = dir.file("two");
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  make_file_with(first + "/rel.db", "in-one");
  make_file_with(second + "/rel.db", "in-two");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(first);
  TolvoDatabaseSqlite store("rel.db", "tasks");
  EXPECT_TRUE(store.find_one(Json{{"id", "in-one"}}));
  std::filesystem::current_path(second);
  EXPECT_TRUE(store.find_one(Json{{"id", "in-two"}}));
  std::filesystem::current_path(cwd);
}

TEST_F(KeptConnectionTest, AForkedChildOpensItsOwnConnection) {
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  ASSERT_TRUE(store.insert_one(Json{{"id", "parent"}}));  // the parent now keeps a connection
  sqlite3* const parents = kept_connection_handle(db);
  ASSERT_NE(parents, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = store.insert_one(Json{{"id", "child"}}) && store.find_one(Json{{"id", "parent"}});
    const sqlite3* mine = kept_connection_handle(db);
    _exit(!ok ? 1 : mine == nullptr || mine == parents ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's connection still works and sees the child's write.
  EXPECT_TRUE(store.find_one(Json{{"id", "child"}}));
  EXPECT_EQ(kept_connection_handle(db), parents);
}

TEST_F(KeptConnectionTest, AFailureInsideATransactionLeavesTheNextCallClean) {
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  ASSERT_TRUE(store.insert_one(Json{{"id", "a"}}));
  // modify_one's callback throws inside its write transaction.
  EXPECT_THROW(store.modify_one(Json{{"id", "a"}}, [](const Json&) -> std::optional<Json> {
    throw std::runtime_error("refused");
  }), std::runtime_error);
  // The next calls on this thread run in transactions of their own: another connection can
  // take the write lock at once, and sees what they committed.
  ASSERT_EQ(store.update_one(Json{{"id", "a"}}, Json{{"$set", {{"n", 1}}}}), 1);
  SqliteConnection other = open_connection(db);
  sqlite3_busy_timeout(other.handle(), 0);
  other.execute("BEGIN IMMEDIATE");
  other.rollback();
  EXPECT_EQ(testing::query_texts(db, "SELECT json_extract(tasks_data, '$.n') FROM tasks"),
            std::vector<std::string>{"1"});
}

TEST_F(KeptConnectionTest, ACallFromInsideAnotherOnTheSameThreadDoesNotEndItsTransaction) {
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  ASSERT_TRUE(store.insert_one(Json{{"id", "a"}, {"n", 1}}));
  std::optional<Json> seen;
  const int64_t changed = store.modify_one(Json{{"id", "a"}}, [&](const Json& doc) -> std::optional<Json> {
    seen = store.find_one(Json{{"id", "a"}});  // a read beside the open write transaction
    return Json{{"n", doc["n"].get<int>() + 1}};
  });
  EXPECT_EQ(changed, 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["n"], 1);
  EXPECT_EQ((*store.find_one(Json{{"id", "a"}}))["n"], 2);
}

// A kept connection compiles statements against its copy of the schema. When another
// connection repairs what made a statement fail (here a trigger that read a missing table), the
// next call must see the repair, not the old copy.
TEST_F(KeptConnectionTest, ASchemaRepairedByAnotherConnectionIsSeenAtTheNextCall) {
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  testing::execute_sql(db, "CREATE TRIGGER broken AFTER INSERT ON tasks BEGIN INSERT INTO missing VALUES (1); END;");
  LogCapture log;
  EXPECT_FALSE(store.insert_one(Json{{"id", "a"}}));
  EXPECT_THAT(log.messages(), Contains("OperationalError('no such table: main.missing')"));
  testing::execute_sql(db, "DROP TRIGGER broken");
  EXPECT_TRUE(store.insert_one(Json{{"id", "a"}}));
}

// Filter operands are bound, but a list longer than SQLite binds in one statement (a dataset's
// items by id) still works: it is written as literals.
TEST_F(KeptConnectionTest, AnInListBeyondTheBindingLimitStillSelectsAndDeletes) {
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  ASSERT_TRUE(store.insert_many({Json{{"id", "a"}}, Json{{"id", "b"}}, Json{{"id", "c"}}}));
  Json ids = Json::array();
  for (int i = 0; i < 300000; ++i) ids.push_back("x" + std::to_string(i));
  ids.push_back("a");
  ids.push_back("c");
  EXPECT_EQ(store.find_many(Json{{"id", {{"$in", ids}}}})->size(), 2u);
  EXPECT_EQ(store.delete_many(Json{{"id", {{"$in", ids}}}}), 2);
  EXPECT_EQ(store.find_many()->size(), 1u);
}

}  // namespace
}  // namespace tolvo::core
