/*
 * Runs the SQLite wrapper against real files, each test in a TempDir of its own. Control goes from
 * open_connection() to a connection, and from there to prepared statements or a transaction guard;
 * failures come back as SqliteError, whose code and kind decide what a caller may do with them.
 * The TempDir is declared ahead of the connection, so the connection is closed before its folder
 * is removed.
 */
#include "tolvo/core/store/sqlite_connection.h"

#include <gtest/gtest.h>

#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core {
namespace {

using testing::TempDir;

TEST(OpenConnection, SetsDoubleQuotedLiteralsForDmlAndDdl) {
  TempDir dir;
  SqliteConnection conn = open_connection(dir.file("a.db"));
  EXPECT_EQ(connection_db_config(conn, SQLITE_DBCONFIG_DQS_DML), 1);
  EXPECT_EQ(connection_db_config(conn, SQLITE_DBCONFIG_DQS_DDL), 1);

  // What the store builds on: a double-quoted JSON path in a schema statement (an index and a
  // trigger body) and in a query is read as a text literal.
  conn.execute_script(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, t_data JSON);"
      "CREATE TABLE log (v);"
      "CREATE INDEX t_id_index ON t((json_extract(t_data, \"$.id\")));"
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (json_extract(NEW.t_data, \"$.id\")); END;");
  // The insert fires the trigger, whose stored body evaluates "$.id" on the new row and puts x
  // into log. Were the path taken as a column name, the statements would fail with an unknown
  // column instead.
  conn.execute("INSERT INTO t (t_data) VALUES ('{\"id\": \"x\"}')");
  SqliteStatement stmt = conn.prepare("SELECT v FROM log WHERE v = json_extract('{\"id\": \"x\"}', \"$.id\")");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), "x");
}

// The inner block runs no statement of its own, so the file has to come from opening alone. Only
// the last path component is created: a missing parent folder gives SQLITE_CANTOPEN, which counts
// as operational.
TEST(OpenConnection, CreatesAMissingFileAndFailsInAMissingFolder) {
  TempDir dir;
  { SqliteConnection conn = open_connection(dir.file("new.db")); }
  EXPECT_TRUE(std::filesystem::exists(dir.file("new.db")));
  try {
    open_connection(dir.file("no/such/folder.db"));
    FAIL() << "opened a file in a missing folder";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_TRUE(e.is_operational());
  }
}

// With URI handling on, the first name would open an in-memory database, and SQLite gives
// ":memory:" the same meaning by default. Either would leave no file behind, so finding a regular
// file of that exact name proves it was used as a path.
TEST(OpenConnection, TakesNamesAsPathsNeverAsUris) {
  TempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  // Both names must stay bare to look like special names, so the folder is chosen through the
  // working directory instead of a prefix.
  std::filesystem::current_path(dir.path());
  {
    SqliteConnection conn = open_connection("file:x.db?mode=memory");
    conn.execute("CREATE TABLE t (v)");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "file:x.db?mode=memory"));
  {
    SqliteConnection conn = open_connection(":memory:");
    conn.execute("CREATE TABLE t (v)");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / ":memory:"));
  // The working directory belongs to the whole process, so it is put back for later tests, and
  // before the TempDir is removed.
  std::filesystem::current_path(before);
}

TEST(OpenConnection, RefusesAnEmptyNameOrOneHoldingANulCharacter) {
  TempDir dir;
  // The NUL is added as a counted string because a plain literal would end at it.
  const std::string name = dir.file("a.db") + std::string(1, '\0') + "b";
  try {
    open_connection(name);
    FAIL() << "opened a name holding a NUL character";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));  // not the name cut at the NUL either
  EXPECT_THROW(open_connection(""), SqliteError);
}

TEST(SqliteStatement, BindsAndReadsByIndexAndByName) {
  TempDir dir;
  SqliteConnection conn = open_connection(dir.file("a.db"));
  SqliteStatement stmt = conn.prepare("SELECT :text AS t, :num AS n, :real AS r, :none AS z");
  // The explicit length 3 carries the NUL and the b after it; built from the bare literal, the
  // view would hold only "a". Each name is resolved to its index first, then goes to the overload
  // for the value's type.
  stmt.bind(":text", std::string_view("a\0b", 3)).bind(":num", int64_t{-7}).bind(":real", 2.5);
  stmt.bind_null(stmt.parameter_index(":none"));
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text("t"), std::string("a\0b", 3));  // the length is kept
  EXPECT_EQ(stmt.column_int64("n"), -7);
  // Columns count from 0 while parameters count from 1, so index 2 is the third column, r. 2.5 is
  // exact in binary, which makes plain equality fitting.
  EXPECT_EQ(stmt.column_double(2), 2.5);
  EXPECT_EQ(stmt.column_type("z"), ColumnType::NUL);
  EXPECT_EQ(stmt.column_name(1), "n");
  EXPECT_THROW(stmt.column_index("missing"), std::out_of_range);
  EXPECT_THROW(stmt.parameter_index(":missing"), std::out_of_range);
  EXPECT_FALSE(stmt.step());

  // Empty text stays text, also from a view that points nowhere.
  SqliteStatement empty = conn.prepare("SELECT typeof(?)");
  // A default view has a null data pointer, and SQLite binds a null text pointer as NULL. typeof
  // would then answer "null", so bind() has to treat this case apart.
  empty.bind(1, std::string_view());
  ASSERT_TRUE(empty.step());
  EXPECT_EQ(empty.column_text(0), "text");
}

TEST(SqliteConnection, RefusesTextThatCouldBeCutShortOrHoldsTwoStatements) {
  TempDir dir;
  SqliteConnection conn = open_connection(dir.file("a.db"));
  conn.execute("CREATE TABLE t (v)");
  // The length 25 covers the whole text with its embedded NUL. In the second text SQLite itself
  // would compile only the DELETE and hand back the rest as an unused tail, so the DROP would be
  // lost silently.
  for (std::string_view sql : {std::string_view("SELECT 1 WHERE 'a\0' = 'a'", 25),
                               std::string_view("DELETE FROM t; DROP TABLE t")}) {
    try {
      conn.prepare(sql);
      FAIL() << "prepared " << sql;
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.code(), SQLITE_MISUSE);
      EXPECT_FALSE(e.is_operational());
    }
  }
  // A trailing semicolon, blanks and comments are one statement still.
  EXPECT_NO_THROW(conn.prepare("SELECT 1; -- done\n /* end */ "));
}

TEST(SqliteError, SplitsOperationalFailuresFromOthers) {
  TempDir dir;
  SqliteConnection conn = open_connection(dir.file("a.db"));
  try {
    // An unknown table is found while compiling, so prepare() throws before any step.
    conn.prepare("SELECT * FROM missing");
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_operational());
    EXPECT_EQ(e.printed(), "OperationalError('no such table: missing')");
  }
  conn.execute("CREATE TABLE u (v UNIQUE)");
  conn.execute("INSERT INTO u VALUES (1)");
  try {
    // The duplicate compiles without trouble and fails only when the statement runs. A constraint
    // failure is not operational, so it belongs to the kind that reaches the store's caller.
    conn.execute("INSERT INTO u VALUES (1)");
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_FALSE(e.is_operational());
  }
}

TEST(SqliteTransaction, RollsBackUnlessCommittedAndClosingDiscards) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  SqliteConnection conn = open_connection(db);
  conn.execute("CREATE TABLE t (v)");
  {
    SqliteTransaction tx(conn);
    conn.execute("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(conn.in_transaction());
  }
  EXPECT_FALSE(conn.in_transaction());
  {
    SqliteTransaction tx(conn);
    conn.execute("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  // Begun by hand without a guard, so nothing but close() can discard this insert.
  conn.begin();
  conn.execute("INSERT INTO t VALUES (3)");
  EXPECT_EQ(conn.changes(), 1);
  conn.close();  // uncommitted: discarded
  // Read through a second connection, which sees only what reached the file: 1 was rolled back by
  // the guard, 2 committed, 3 dropped at close. group_concat folds the rows into one, hence a
  // single element.
  EXPECT_EQ(testing::query_texts(db, "SELECT group_concat(v) FROM t"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace tolvo::core
