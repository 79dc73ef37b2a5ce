// Views, clean-up and change triggers against real SQLite files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using tolvo::core::testing::create_change_table;
using tolvo::core::testing::execute_sql;
using tolvo::core::testing::kChangeTableColumns;
using tolvo::core::testing::LogCapture;
using tolvo::core::testing::query_texts;
using tolvo::core::testing::spoil_database_file;
using tolvo::core::testing::TempDir;

// Creates, replaces and drops views, installs change triggers and runs the database clean-up on
// real SQLite files, then compares the schema, the change rows and the log lines. A view narrows a
// collection to the documents matching a pipeline. Triggers copy each visible insert, update and
// delete into a change table, which must exist before they are added. Views and triggers depend on
// each other: a trigger tests visibility through the view, so a view in use cannot be dropped. The
// fixture reads the schema and the change rows by plain SQL, apart from the store being tested.
Json J(const char* text) { return Json::parse(text); }

// The members are built in this order because each needs the one before: the directory, the path
// in it, then the store on that path.
class ViewTriggerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir.file("tolvo_database.db");
  TolvoDatabaseSqlite tasks{db, "tasks", std::string(), true};

  void change_table(const std::string& name) { create_change_table(db, name); }
  // (collection, action, value) of every change row, oldest first.
  std::vector<std::string> changes(const std::string& table) {
    // Joins the three columns so that a test can compare a row as one string, such as
    // tasks|insert| followed by the document.
    return query_texts(db, "SELECT collection || '|' || action || '|' || value FROM " + table +
                               " ORDER BY id");
  }
  // SQLite keeps the text of the CREATE statement in sqlite_master, so tests can compare the exact
  // SQL. An empty string means that there is no such view.
  std::string view_sql(const std::string& name) {
    auto rows = query_texts(db, "SELECT sql FROM sqlite_master WHERE type='view' AND name='" + name + "'");
    return rows.empty() ? "" : rows.front();
  }
  std::vector<std::string> trigger_names() {
    // Sorted by name, so tests can list the expected triggers in a fixed order.
    return query_texts(db, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name");
  }
};

// ---------------------------------------------------------------------------------------------
// Views

TEST_F(ViewTriggerTest, AccountViewShowsTheAccountsDocuments) {
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1", "owner": "A"})")));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t2", "owner": "B"})")));
  ASSERT_TRUE(tasks.create_view("A_task", J(R"([{"owner": "A"}])")));
  // The exact text matters to the tests that look for an unchanged view. SQLite reads the
  // double-quoted path as a string here, since no column has that name.
  EXPECT_EQ(view_sql("A_task"),
            R"(CREATE VIEW A_task AS SELECT * FROM tasks WHERE json_extract(tasks_data, "$.owner") = 'A')");
  // The view must pass on the id column, because the change triggers need it to find out whether a
  // document is visible.
  EXPECT_THAT(query_texts(db, "SELECT name FROM pragma_table_info('A_task')"), ElementsAre("id", "tasks_data"));
  TolvoDatabaseSqlite viewed(db, "tasks", std::string("A_task"));
  auto found = viewed.find_many();
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(*found, ElementsAre(J(R"({"id": "t1", "owner": "A"})")));
}

TEST_F(ViewTriggerTest, PipelineStagesGiveConditionAndSelectList) {
  const std::string c1 = R"(json_extract(tasks_data, "$.owner") = 'A')";
  const std::string c2 = R"(json_extract(tasks_data, "$.state") = 3)";
  // Two $match stages become two bracketed conditions joined by AND, and a $project after a $match
  // replaces the star by its fields. An empty stage adds nothing, so a pipeline of one empty stage
  // gives no WHERE at all.
  struct Case {
    const char* pipeline;
    std::string sql;
  } cases[] = {
      {R"([{"$match": {"owner": "A"}}, {"$match": {"state": 3}}])",
       "CREATE VIEW v AS SELECT * FROM tasks WHERE (" + c1 + ") AND (" + c2 + ")"},
      {R"([{"$match": {"owner": "A"}}, {"$project": {"name": 1}}])",
       "CREATE VIEW v AS SELECT json_extract(tasks_data, '$.name') FROM tasks WHERE " + c1},
      {R"([{"$match": {"owner": "A"}}, {"$project": {"name": 1}}, {"$match": {"state": 3}}])",
       "CREATE VIEW v AS SELECT * FROM tasks WHERE " + c1},
      {R"([{"owner": "A", "$match": {}}, {}])", "CREATE VIEW v AS SELECT * FROM tasks WHERE (" + c1 + ")"},
      {R"([{}])", "CREATE VIEW v AS SELECT * FROM tasks"},
  };
  for (const auto& c : cases) {
    // The same name is used for each case, so from the second case on the call also has to replace
    // an existing view.
    ASSERT_TRUE(tasks.create_view("v", J(c.pipeline))) << c.pipeline;
    EXPECT_EQ(view_sql("v"), c.sql) << c.pipeline;
  }
}

TEST_F(ViewTriggerTest, RefusedViewsOpenNoConnection) {
  LogCapture log;
  spoil_database_file(db);  // any statement would now throw
  // Refused in turn are an empty name, an empty pipeline, a projection without a condition, a
  // stage holding both $match and $project, and an untranslatable filter. Only the last one leaves
  // a log line.
  EXPECT_FALSE(tasks.create_view("", J(R"([{"owner": "A"}])")));
  EXPECT_FALSE(tasks.create_view("v", J("[]")));
  EXPECT_FALSE(tasks.create_view("v", J(R"([{"$project": {"a": 1}}])")));
  EXPECT_FALSE(tasks.create_view("v", J(R"([{"$match": {"owner": "A"}, "$project": {"a": 1}}])")));
  EXPECT_FALSE(tasks.create_view("v", J(R"([{"id": {"$in": 1}}])")));
  EXPECT_THAT(log.messages(), ElementsAre("Invalid value for $in: 1"));
  log.clear();
  // A view name goes into the statement as text and cannot be bound like a value, so anything but
  // a plain identifier is turned away before any SQL runs. Dropping follows the same rule.
  EXPECT_FALSE(tasks.create_view("v x", J(R"([{"owner": "A"}])")));
  EXPECT_FALSE(tasks.drop_view("v'; --"));
  EXPECT_THAT(log.messages(), ElementsAre("Invalid view name v x: not a plain identifier",
                                          "Invalid view name v'; --: not a plain identifier"));
}

TEST_F(ViewTriggerTest, ReplacingAViewKeepsTheOldOneWhenCreationFails) {
  ASSERT_TRUE(tasks.create_view("v", J(R"([{"owner": "A"}])")));
  // The view exists already, and SQLite cannot create a second one under the same name, so the
  // call has to remove the old one as well.
  ASSERT_TRUE(tasks.create_view("v", J(R"([{"owner": "B"}])")));
  EXPECT_EQ(view_sql("v"), R"(CREATE VIEW v AS SELECT * FROM tasks WHERE json_extract(tasks_data, "$.owner") = 'B')");
  LogCapture log;
  // An unsupported projection name leaves the select list empty: the creation fails.
  EXPECT_FALSE(tasks.create_view("v", J(R"([{"owner": "C"}, {"$project": {"a.$": 1}}])")));
  auto lines = log.messages();
  // The lines come in the order of events: the rejected field name, the statement built without
  // it, and SQLite's own error.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Unsupported field name: a.$");
  EXPECT_EQ(lines[1], R"(CREATE VIEW v AS SELECT  FROM tasks WHERE json_extract(tasks_data, "$.owner") = 'C';)");
  EXPECT_EQ(lines[2], "near \"FROM\": syntax error");
  // Still the view for B, so the failed creation must not have cost the old definition.
  EXPECT_EQ(view_sql("v"), R"(CREATE VIEW v AS SELECT * FROM tasks WHERE json_extract(tasks_data, "$.owner") = 'B')");
}

TEST_F(ViewTriggerTest, DropViewRefusesWhileATriggerUsesIt) {
  {
    LogCapture log;
    EXPECT_FALSE(tasks.drop_view("nope"));
    // The failed statement is logged first and SQLite's message after it.
    EXPECT_THAT(log.messages(), ElementsAre("DROP VIEW nope;", "no such view: nope"));
  }
  ASSERT_TRUE(tasks.create_view("A_task", J(R"([{"owner": "A"}])")));
  change_table("tmp_update_s1");
  TolvoDatabaseSqlite viewed(db, "tasks", std::string("A_task"));
  // From here on the triggers on tasks read A_task. If the view went away, each write to tasks
  // would fail inside a trigger.
  ASSERT_TRUE(viewed.add_monitor_trigger("tmp_update_s1"));
  {
    LogCapture log;
    EXPECT_FALSE(tasks.drop_view("a_TASK"));  // names compare without case, as in SQL
    // One line only: the refusal comes without a DROP VIEW statement having been tried and logged.
    ASSERT_EQ(log.messages().size(), 1u);
    // Only the start is compared, because any of the three triggers may be the one named.
    EXPECT_THAT(log.messages()[0], ::testing::StartsWith("Cannot drop view a_TASK: the trigger tmp_update_s1tasks_"));
  }
  EXPECT_FALSE(view_sql("A_task").empty());
  {
    // A projection view has no id column for the triggers' visibility test: refused, the old
    // view stays, and writes go on.
    LogCapture log;
    EXPECT_FALSE(tasks.create_view("A_task", J(R"([{"owner": "A"}, {"$project": {"name": 1}}])")));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_THAT(log.messages()[0], ::testing::StartsWith("Cannot replace view A_task by a projection: the trigger tmp_update_s1tasks_"));
    EXPECT_EQ(view_sql("A_task"), R"(CREATE VIEW A_task AS SELECT * FROM tasks WHERE json_extract(tasks_data, "$.owner") = 'A')");
    // A replacement that keeps all columns is allowed while the triggers exist, since they can
    // still look up the id.
    EXPECT_TRUE(tasks.create_view("A_task", J(R"([{"$match": {"owner": "A"}}])")));
  }
  // Fires the insert trigger through the replaced view, so it would fail if the triggers no longer
  // fitted it.
  EXPECT_TRUE(tasks.insert_one(J(R"({"id": "t1", "owner": "A"})")));
  // This order is required: only after the triggers are gone does the drop below succeed.
  EXPECT_EQ(viewed.remove_monitor_trigger("tmp_update_s1"), true);
  EXPECT_TRUE(tasks.drop_view("A_task"));
  EXPECT_TRUE(view_sql("A_task").empty());
}

// ---------------------------------------------------------------------------------------------
// Clean-up

TEST_F(ViewTriggerTest, CleanupRemovesOnlyTmpObjects) {
  const std::string missing = dir.file("missing.db");
  // SQLite normally creates a file when it opens a missing one, so the clean-up has to notice the
  // absence itself.
  TolvoDatabaseSqlite::CleanupDatabase(missing);
  EXPECT_FALSE(std::filesystem::exists(missing));

  change_table("tmp_update_s1");
  // These names test the edges of the prefix. In a LIKE pattern the underscore stands for any
  // character and case is ignored, so a plain tmp_% would also take TMP_b and tmpXa, which must
  // stay. The table with a double quote in its name does belong to the clean-up and can be dropped
  // only if the quote is escaped.
  execute_sql(db, std::string("CREATE TABLE TMP_b (x); CREATE TABLE tmpXa (x); CREATE TABLE \"tmp_\"\"q\" (x);") +
                      "CREATE TABLE keep (x); CREATE TRIGGER keep_t AFTER INSERT ON keep BEGIN SELECT 1; END;");
  // These triggers sit on tasks but write into a tmp_ table, so they have to go together with it.
  ASSERT_TRUE(tasks.add_monitor_trigger("tmp_update_s1"));
  TolvoDatabaseSqlite::CleanupDatabase(db);
  EXPECT_THAT(query_texts(db, "SELECT name FROM sqlite_master WHERE type='table'"),
              UnorderedElementsAre("tasks", "TMP_b", "tmpXa", "keep"));
  // keep_t belongs to an ordinary table and shows that triggers are not removed wholesale.
  EXPECT_THAT(trigger_names(), ElementsAre("keep_t"));
  EXPECT_TRUE(tasks.insert_one(J(R"({"id": "t1"})")));  // writes work: no trigger is left dangling
}

// The start-up clean-up while a session's triggers live (a bridge still running from the last
// run): writes to every watched collection go on working, also on connections that read the
// schema before the clean-up, and the bridge's later removal of its triggers still succeeds.
TEST_F(ViewTriggerTest, CleanupWhileSubscribedKeepsEveryWriteWorking) {
  // A second collection in the same file, since one change table can receive the changes of
  // several collections.
  TolvoDatabaseSqlite datasets(db, "datasets", std::string(), true);
  ASSERT_TRUE(tasks.create_view("A_task", J(R"([{"owner": "A"}])")));
  ASSERT_TRUE(datasets.create_view("A_dataset", J(R"([{"owner": "A"}])")));
  TolvoDatabaseSqlite viewed_tasks(db, "tasks", "A_task");
  TolvoDatabaseSqlite viewed_datasets(db, "datasets", "A_dataset");
  for (const char* table : {"tmp_update_s1", "tmp_update_s2"}) {
    change_table(table);
    ASSERT_TRUE(viewed_tasks.add_monitor_trigger(table));
    // Two collections times two change tables times three actions makes twelve triggers before the
    // clean-up.
    ASSERT_TRUE(viewed_datasets.add_monitor_trigger(table, {"items"}));
  }
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1", "owner": "A"})")));  // this thread's connection read the triggers
  // Shows that the triggers really fired, so the empty trigger list after the clean-up means
  // something.
  ASSERT_EQ(query_texts(db, "SELECT action FROM tmp_update_s1"), std::vector<std::string>{"insert"});

  TolvoDatabaseSqlite::CleanupDatabase(db);
  EXPECT_TRUE(trigger_names().empty());
  // Insert, update and delete are each tried on both collections, because each action had a
  // trigger of its own that could still point to a dropped table.
  EXPECT_TRUE(tasks.insert_one(J(R"({"id": "t2", "owner": "A"})")));
  EXPECT_EQ(tasks.update_one(J(R"({"id": "t1"})"), J(R"({"$set": {"n": 1}})")), 1);
  EXPECT_EQ(tasks.delete_one(J(R"({"id": "t2"})")), 1);
  EXPECT_TRUE(datasets.insert_one(J(R"({"id": "d1", "owner": "A"})")));
  EXPECT_EQ(datasets.update_one(J(R"({"id": "d1"})"), J(R"({"$set": {"n": 1}})")), 1);
  EXPECT_EQ(datasets.delete_one(J(R"({"id": "d1"})")), 1);
  // The store object still has these triggers in its own record although the file no longer has
  // them. Removing them must accept that and report success.
  EXPECT_EQ(viewed_tasks.remove_monitor_trigger("tmp_update_s1"), true);
  EXPECT_EQ(viewed_datasets.remove_monitor_trigger("tmp_update_s1"), true);
}

// Thousands of sessions' leftovers go in one pass, and the file shrinks back.
TEST_F(ViewTriggerTest, CleanupOfManySessionsCompactsTheFile) {
  ASSERT_TRUE(tasks.create_view("A_task", J(R"([{"owner": "A"}])")));
  TolvoDatabaseSqlite viewed(db, "tasks", "A_task");
  // Leaves 300 change tables and 900 triggers in the file.
  for (int i = 0; i < 300; ++i) {
    const std::string table = "tmp_update_" + std::to_string(i);
    change_table(table);
    ASSERT_TRUE(viewed.add_monitor_trigger(table));
  }
  // Each insert is visible in the view and fires 300 insert triggers, so these 20 documents leave
  // 6000 change rows.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tasks.insert_one(Json{{"id", std::to_string(i)}, {"owner", "A"}}));
  // Measured after the inserts, so that the size includes the change rows.
  const auto before = std::filesystem::file_size(db);
  TolvoDatabaseSqlite::CleanupDatabase(db);
  EXPECT_TRUE(trigger_names().empty());
  EXPECT_THAT(query_texts(db, "SELECT name FROM sqlite_master WHERE type='table'"), UnorderedElementsAre("tasks"));
  // Checks the structure of the file after the mass removal, not just that the names are gone.
  EXPECT_EQ(query_texts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // The file must shrink to less than a quarter. Dropping tables alone only marks their pages as
  // free, and the file would keep its size.
  EXPECT_LT(std::filesystem::file_size(db) * 4, before);
  // The documents that caused the change rows are not leftovers and must all remain.
  EXPECT_EQ(tasks.find_many()->size(), 20u);
  EXPECT_TRUE(tasks.insert_one(J(R"({"id": "after", "owner": "A"})")));
}

// ---------------------------------------------------------------------------------------------
// Change triggers

TEST_F(ViewTriggerTest, TriggersCopyEveryChangeOfTheCollection) {
  change_table("tmp_update_s1");
  ASSERT_TRUE(tasks.add_monitor_trigger("tmp_update_s1"));
  // A trigger name is made of the change table, the collection and the action, which keeps the
  // triggers of different sessions and collections apart.
  EXPECT_THAT(trigger_names(), ElementsAre("tmp_update_s1tasks_delete", "tmp_update_s1tasks_insert",
                                           "tmp_update_s1tasks_update"));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1", "n": 1,  "items": []})")));
  ASSERT_EQ(tasks.update_one(J(R"({"id": "t1"})"), J(R"({"$set": {"n": 2}})")), 1);
  ASSERT_EQ(tasks.delete_one(J(R"({"id": "t1"})")), 1);
  // Insert and delete rows carry the whole document, the delete row in its last state with n at 2.
  // An update row carries the id with the old and the new document.
  EXPECT_THAT(changes("tmp_update_s1"),
              ElementsAre(R"(tasks|insert|{"id":"t1","n":1,"items":[]})",
                          R"(tasks|update|{"id":"t1","old":{"id":"t1","n":1,"items":[]},"new":{"id":"t1","n":2,"items":[]}})",
                          R"(tasks|delete|{"id":"t1","n":2,"items":[]})"));
}

TEST_F(ViewTriggerTest, AccountViewTriggersCopyExactlyTheVisibleChanges) {
  ASSERT_TRUE(tasks.create_view("A_task", J(R"([{"owner": "A"}])")));
  change_table("tmp_update_s1");
  TolvoDatabaseSqlite viewed(db, "tasks", std::string("A_task"));
  // The field items is to be ignored: update rows leave it out, while the insert row for a1 still
  // contains it.
  ASSERT_TRUE(viewed.add_monitor_trigger("tmp_update_s1", {"items"}));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "a1", "owner": "A", "items": [1]})")));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "b1", "owner": "B"})")));
  // Writes from another connection, as another process makes them.
  execute_sql(db, R"(INSERT INTO tasks (tasks_data) VALUES ('{"id":"a2","owner":"A"}');
                     UPDATE tasks SET tasks_data = json_set(tasks_data, '$.owner', 'B') WHERE json_extract(tasks_data, '$.id') = 'a2';
                     UPDATE tasks SET tasks_data = json_set(tasks_data, '$.owner', 'A') WHERE json_extract(tasks_data, '$.id') = 'b1';
                     DELETE FROM tasks WHERE json_extract(tasks_data, '$.id') = 'b1';)");
  ASSERT_EQ(tasks.update_one(J(R"({"id": "a1"})"), J(R"({"$push": {"items": 2}})")), 1);
  ASSERT_EQ(tasks.delete_one(J(R"({"id": "a2"})")), 1);  // no longer visible
  // Eight writes give five rows. What counts for an update is whether the document is visible
  // afterwards: a2 moving to B gives no row, while b1 moving to A gives one, although its old
  // owner was B. In the last row old and new are equal, because the push touched only the ignored
  // field.
  EXPECT_THAT(changes("tmp_update_s1"),
              ElementsAre(R"(tasks|insert|{"id":"a1","owner":"A","items":[1]})",
                          R"(tasks|insert|{"id":"a2","owner":"A"})",
                          R"(tasks|update|{"id":"b1","old":{"id":"b1","owner":"B"},"new":{"id":"b1","owner":"A"}})",
                          R"(tasks|delete|{"id":"b1","owner":"A"})",
                          R"(tasks|update|{"id":"a1","old":{"id":"a1","owner":"A"},"new":{"id":"a1","owner":"A"}})"));
}

TEST_F(ViewTriggerTest, AddingTwiceAndRemovingFollowTheRecord) {
  change_table("tmp_update_s1");
  change_table("tmp_update_s2");
  ASSERT_TRUE(tasks.add_monitor_trigger("tmp_update_s1"));
  ASSERT_TRUE(tasks.add_monitor_trigger("tmp_update_s1"));
  ASSERT_TRUE(tasks.add_monitor_trigger("tmp_update_s2"));
  // Two change tables with three triggers each: the repeated call replaced the first set instead
  // of adding to it.
  EXPECT_EQ(trigger_names().size(), 6u);
  // The record, unlike the schema, keeps one entry for each successful call, so tmp_update_s1tasks
  // is listed twice.
  EXPECT_THAT(tasks.triggers(), ElementsAre("tmp_update_s1tasks", "tmp_update_s1tasks", "tmp_update_s2tasks"));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1"})")));
  // One row, not two, although the table was added twice.
  EXPECT_EQ(changes("tmp_update_s1").size(), 1u);
  EXPECT_EQ(changes("tmp_update_s2").size(), 1u);

  EXPECT_EQ(tasks.remove_monitor_trigger("tmp_update_s1"), true);
  EXPECT_EQ(trigger_names().size(), 3u);
  // The triggers are already gone, but the second entry in the record is still there. This call
  // uses it up and succeeds.
  EXPECT_EQ(tasks.remove_monitor_trigger("tmp_update_s1"), true);
  // No entry is left, so the result is empty rather than true.
  EXPECT_EQ(tasks.remove_monitor_trigger("tmp_update_s1"), std::nullopt);
  EXPECT_THAT(tasks.triggers(), ElementsAre("tmp_update_s2tasks"));
  // A new store object starts with an empty record.
  TolvoDatabaseSqlite other(db, "tasks");
  // The triggers for this table are still in the file, but only the object that added them has
  // them on record.
  EXPECT_EQ(other.remove_monitor_trigger("tmp_update_s2"), std::nullopt);
}

TEST_F(ViewTriggerTest, RefusedChangeTablesAreNotRecorded) {
  // This table lacks the action column, so triggers writing to it would break each insert, update
  // and delete on tasks.
  execute_sql(db, "CREATE TABLE no_action (id INTEGER PRIMARY KEY, collection, value JSON)");
  LogCapture log;
  EXPECT_FALSE(tasks.add_monitor_trigger("no_action"));
  EXPECT_FALSE(tasks.add_monitor_trigger("absent"));
  EXPECT_FALSE(tasks.add_monitor_trigger("tmp_x; DROP TABLE tasks"));
  // The first line lists the columns that were found. A missing table is reported the same way,
  // with an empty list, and the unsuitable name is refused before any columns are read.
  EXPECT_THAT(log.messages(),
              ElementsAre("Invalid monitor collection: no_action:['id', 'collection', 'value']",
                          "Invalid monitor collection: absent:[]",
                          "Invalid monitor collection name tmp_x; DROP TABLE tasks: not a plain identifier"));
  EXPECT_THAT(tasks.triggers(), IsEmpty());
  EXPECT_THAT(trigger_names(), IsEmpty());
  spoil_database_file(db);  // a removal without a record opens no connection
  // The name that was refused above gives the plain empty result here, since the record holds
  // nothing for it.
  EXPECT_EQ(tasks.remove_monitor_trigger("tmp_x; DROP TABLE tasks"), std::nullopt);
  EXPECT_EQ(tasks.remove_monitor_trigger("absent"), std::nullopt);
}

TEST_F(ViewTriggerTest, TriggersNeedATargetWithIdColumn) {
  change_table("tmp_update_s1");
  // The projection leaves a single computed column and no id, so a trigger could not look up a
  // document in P.
  ASSERT_TRUE(tasks.create_view("P", J(R"([{"owner": "A"}, {"$project": {"name": 1}}])")));
  TolvoDatabaseSqlite projected(db, "tasks", std::string("P"));
  LogCapture log;
  // Refused when the triggers are added; otherwise the error would appear only later, in each
  // write to tasks.
  EXPECT_FALSE(projected.add_monitor_trigger("tmp_update_s1"));
  EXPECT_THAT(log.messages(), ElementsAre("Invalid monitor target: P has no id column"));
  EXPECT_THAT(trigger_names(), IsEmpty());
  EXPECT_THAT(projected.triggers(), IsEmpty());
  EXPECT_TRUE(tasks.insert_one(J(R"({"id": "t1", "owner": "A"})")));  // writes go on
}

TEST_F(ViewTriggerTest, FailedReplacementKeepsTheEarlierTriggers) {
  change_table("tmp_update_s1");
  ASSERT_TRUE(tasks.add_monitor_trigger("tmp_update_s1"));
  {
    LogCapture log;
    // SQLite would report a malformed path only inside the trigger, failing the write.
    EXPECT_FALSE(tasks.add_monitor_trigger("tmp_update_s1", {"items", "a["}));
    // The empty part between the two dots makes this path malformed too.
    EXPECT_FALSE(tasks.add_monitor_trigger("tmp_update_s1", {"a..b"}));
    EXPECT_THAT(log.messages(), ElementsAre("Unsupported ignored field name: a[",
                                            "Unsupported ignored field name: a..b"));
  }
  // A refused call neither adds an entry nor removes the earlier one.
  EXPECT_THAT(tasks.triggers(), ElementsAre("tmp_update_s1tasks"));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1", "a": [1]})")));
  ASSERT_EQ(tasks.update_one(J(R"({"id": "t1"})"), J(R"({"$set": {"b": 1}})")), 1);
  // One row for the insert and one for the update, so the first set of triggers is still complete
  // and working.
  EXPECT_EQ(changes("tmp_update_s1").size(), 2u);

  // "default" passes the column check (PRAGMA reads it) but not the trigger body: the creation
  // fails after the first drop, and the rollback keeps the trigger that drop removed.
  execute_sql(db, std::string("CREATE TABLE \"default\"") + kChangeTableColumns +
                      "; CREATE TRIGGER defaulttasks_insert AFTER INSERT ON tasks BEGIN SELECT 1; END;");
  LogCapture log;
  // The trigger created by hand above has the very name this call would use, so it is the first to
  // be dropped.
  EXPECT_FALSE(tasks.add_monitor_trigger("default"));
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("CREATE TRIGGER defaulttasks_insert AFTER INSERT ON tasks"));
  // default is a reserved word in SQL and cannot be used as a bare table name in the trigger body.
  EXPECT_EQ(lines[1], "OperationalError('near \"default\": syntax error')");
  // Uses Contains because the three triggers of tmp_update_s1 are in the list as well.
  EXPECT_THAT(trigger_names(), ::testing::Contains("defaulttasks_insert"));
  // The failed call must not be recorded, or a later removal would report success for triggers
  // that were never added.
  EXPECT_THAT(tasks.triggers(), ElementsAre("tmp_update_s1tasks"));
}

}  // namespace
}  // namespace tolvo::core
