/*
 * Runs the SQLite document store against real database files and checks its return values, the
 * rows left behind and the exact log lines. Tests that use StoreTest build stores on a private
 * temporary file, then look at the same file through raw SQL, so the stored text and schema are
 * checked apart from the store's own reading code. Failures are provoked by dropping the table,
 * spoiling the file, planting bad rows, adding a trigger or holding a read transaction open.
 * LogCapture has to exist before the failing call, and the damage has to follow construction,
 * because the constructor itself checks the file. The record types are tested from plain JSON with
 * no database.
 */
#include "tolvo/core/store/tolvo_database_sqlite.h"

#include <gtest/gtest.h>

#include "tolvo/core/store/database_records.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core {
namespace {

using testing::LogCapture;
using testing::query_texts;
using testing::TempDir;

Json doc(const char* text) { return Json::parse(text); }

// A failed read arrives as nullopt, and value() then throws, so it cannot pass for an empty
// result. The lookup of "id" throws as well, so callers need filters that leave out documents
// without one.
std::vector<std::string> ids(const std::optional<std::vector<Json>>& docs) {
  std::vector<std::string> out;
  for (const Json& d : docs.value()) out.push_back(d.at("id").get<std::string>());
  return out;
}

// Takes a callable so that the constructor runs inside the try block. The whole message is
// compared, and an exception of another type escapes and fails the test through the framework.
void expect_invalid(const std::function<void()>& construct, const std::string& message) {
  try {
    construct();
    FAIL() << "constructed; expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// GoogleTest builds a new fixture object for each test, so no rows, views or indexes carry over
// from one test to the next.
class StoreTest : public ::testing::Test {
 protected:
  // Must stay declared before db: members are initialised in declaration order, and db takes its
  // path from dir.
  TempDir dir;
  std::string db = dir.file("store.db");
  // The final true lets the constructor create the collection. Calling this on a file that already
  // has the table leaves the table as it is.
  std::unique_ptr<TolvoDatabaseSqlite> make(const std::string& collection = "tasks") {
    return std::make_unique<TolvoDatabaseSqlite>(db, collection, std::string(), true);
  }
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(StoreTest, CreatesTheTableAndIdIndexOnlyWhenAsked) {
  expect_invalid([&] { TolvoDatabaseSqlite(db, "tasks"); },
                 "Collection tasks does not exist in database " + db);
  // Opening a missing path with SQLite's default flags creates a file, so the refusal has to come
  // without leaving one behind.
  EXPECT_FALSE(std::filesystem::exists(db));

  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  EXPECT_EQ(store.column(), "tasks_data");
  // sqlite_master keeps the spacing after the table name as it was written, so the 25 blanks are
  // part of the expected value.
  EXPECT_EQ(query_texts(db, "SELECT sql FROM sqlite_master WHERE name='tasks'"),
            std::vector<std::string>{"CREATE TABLE tasks" + std::string(25, ' ') +
                                     "(id INTEGER PRIMARY KEY, tasks_data JSON)"});
  EXPECT_EQ(query_texts(db, "SELECT sql FROM sqlite_master WHERE name='tasks_id_index'"),
            std::vector<std::string>{
                "CREATE INDEX tasks_id_index ON tasks((json_extract(tasks_data, \"$.id\")))"});

  // Existing collection with create: nothing is created again, construction succeeds.
  testing::execute_sql(db, "DROP INDEX tasks_id_index");
  TolvoDatabaseSqlite again(db, "tasks", std::string(), true);
  // The index dropped above stays gone: the create flag acts on a missing collection and does not
  // repair an existing one.
  EXPECT_TRUE(query_texts(db, "SELECT name FROM sqlite_master WHERE name='tasks_id_index'").empty());
  EXPECT_NO_THROW(TolvoDatabaseSqlite(db, "tasks"));
}

TEST_F(StoreTest, ConstructionChecksComeInOrder) {
  const std::string missing = dir.file("missing.db");
  // Asking for a view and for creation is refused before the file is touched, which the missing
  // file afterwards confirms.
  expect_invalid([&] { TolvoDatabaseSqlite(missing, "tasks", std::string("v"), true); },
                 "Cannot create view and collection at the same time");
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Both the collection and the view are absent here, and the message names the collection, so
  // that check runs first. Once make() has created the table, the same arguments get as far as the
  // view check.
  expect_invalid([&] { TolvoDatabaseSqlite(missing, "tasks", std::string("v")); },
                 "Collection tasks does not exist in database " + missing);
  make();
  expect_invalid([&] { TolvoDatabaseSqlite(db, "tasks", std::string("v")); },
                 "View v does not exist in database " + db);
  // Views and folders are not collections.
  testing::execute_sql(db, "CREATE VIEW v AS SELECT * FROM tasks");
  expect_invalid([&] { TolvoDatabaseSqlite(db, "v"); }, "Collection v does not exist in database " + db);
  // A directory cannot be opened as a database, yet the caller gets the ordinary
  // missing-collection message and not an SQLite error.
  expect_invalid([&] { TolvoDatabaseSqlite(dir.path().string(), "tasks"); },
                 "Collection tasks does not exist in database " + dir.path().string());
}

TEST_F(StoreTest, NamesAndConfigFollowTheTarget) {
  make();
  TolvoDatabaseSqlite plain(db, "tasks");
  EXPECT_EQ(plain.names(), std::make_pair(db, std::string("tasks")));
  EXPECT_EQ(plain.get_config().view(), std::optional<std::string>(""));
  // With a null view, names() falls back to the collection, while the config keeps the null as it
  // was given.
  TolvoDatabaseSqlite null_view(db, "tasks", std::nullopt);
  EXPECT_EQ(null_view.names().second, "tasks");
  EXPECT_EQ(null_view.get_config().get("view"), Json(nullptr));

  testing::execute_sql(db, "CREATE VIEW v AS SELECT * FROM tasks");
  TolvoDatabaseSqlite viewed(db, "tasks", std::string("v"));
  // names() gives the target that is read, so the view replaces the collection in the pair. The
  // config below still carries both.
  EXPECT_EQ(viewed.names(), std::make_pair(db, std::string("v")));
  DatabaseConfig config = viewed.get_config();
  EXPECT_EQ(config.name(), db);
  EXPECT_EQ(config.collection(), "tasks");
  EXPECT_EQ(config.view(), std::optional<std::string>("v"));
}

TEST_F(StoreTest, BadNamesAreRefusedWithoutAnyStatement) {
  {
    LogCapture log;
    // This name fails the identifier check, so the refusal is logged in two lines, the general
    // failure and then its cause, before the constructor throws.
    expect_invalid([&] { TolvoDatabaseSqlite(db, "x; DROP TABLE y", std::string(), true); },
                   "Collection x; DROP TABLE y cannot be created in database " + db);
    std::vector<testing::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Failed to create database and table x; DROP TABLE y");
    EXPECT_EQ(lines[0].func, "_create");
    EXPECT_NE(lines[1].message.find("not a plain SQL identifier"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(db));  // no connection was opened
  }
  // A keyword is a plain identifier: SQLite itself rejects the table statement.
  {
    // A second capture starts empty, so the comparison below covers this construction alone.
    LogCapture log;
    expect_invalid([&] { TolvoDatabaseSqlite(db, "order", std::string(), true); },
                   "Collection order cannot be created in database " + db);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Failed to create database and table order",
                                                        "OperationalError('near \"order\": syntax error')"}));
  }
  // On a file that is no database every statement throws: returning normally proves none ran.
  auto store = make();
  // Comes after make(), since constructing a store needs a readable file.
  testing::spoil_database_file(db);
  EXPECT_FALSE(store->view_exists("it's"));
  EXPECT_FALSE(store->_collection_exists(db, "a b"));
  // The counterpart to the two calls above: a plain name passes the check, its query runs, and the
  // spoiled file makes it throw.
  EXPECT_THROW(store->view_exists("plain"), SqliteError);
  EXPECT_THROW(store->_collection_exists(db, "plain"), SqliteError);
}

// ---------------------------------------------------------------------------------------------
// Finding, inserting, deleting

TEST_F(StoreTest, DocumentsRoundTripWithFiltersLimitsAndOrder) {
  auto store = make();
  EXPECT_EQ(store->find_one(Json::object()), std::nullopt);
  EXPECT_TRUE(store->insert_one(doc(R"({"id": "t1", "state": 3, "owner": "a", "progress": {"total": 0.5}})")));
  EXPECT_TRUE(store->insert_many({doc(R"({"id": "t2", "state": 5, "owner": "b"})"),
                                  doc(R"({"id": "t3", "state": 1, "owner": "a", "done": true})"),
                                  doc(R"({"state": 2})")}));
  // An empty batch counts as success, although an INSERT with an empty VALUES list would be a
  // syntax error in SQL.
  EXPECT_TRUE(store->insert_many({}));

  EXPECT_EQ(*store->find_one(Json{{"id", "t1"}}),
            doc(R"({"id": "t1", "state": 3, "owner": "a", "progress": {"total": 0.5}})"));
  // The last argument asks for an ordered read. Without it SQL promises no row order, and
  // comparing lists would be fragile.
  EXPECT_EQ(ids(store->find_many(doc(R"({"owner": "a"})"), nullptr, true)),
            (std::vector<std::string>{"t1", "t3"}));
  // The result follows the read order and not the order of the $in list, and the unknown "x" adds
  // nothing.
  EXPECT_EQ(ids(store->find_many(doc(R"({"id": {"$in": ["t3", "t2", "x"]}})"), nullptr, true)),
            (std::vector<std::string>{"t2", "t3"}));
  // Each branch brings in one document: t2 has state 5, and t3 has state 1 but is done.
  EXPECT_EQ(ids(store->find_many(doc(R"({"$or": [{"state": {"$gte": 5}}, {"done": true}]})"), nullptr, true)),
            (std::vector<std::string>{"t2", "t3"}));
  // Matches the fourth document, inserted without an id. It is counted here because ids() would
  // throw on it.
  EXPECT_EQ(store->find_many(doc(R"({"id": {"$exists": false}})"))->size(), 1u);
  // No match gives an empty list, which callers can tell from the nullopt of a failed read.
  EXPECT_EQ(store->find_many(doc(R"({"id": "nope"})"))->size(), 0u);
  EXPECT_EQ(store->find_many()->size(), 4u);
  // An ordered read with a limit puts the limit after the ordering.
  std::optional<std::vector<Json>> first = store->_find(nullptr, nullptr, 2, true);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"t1", "t2"}));

  // A second store object over the same file, and a raw connection, see the same rows.
  TolvoDatabaseSqlite other(db, "tasks");
  EXPECT_EQ(other.find_one(Json{{"id", "t2"}})->at("owner"), "b");
  // This id is the table's integer primary key and not the member inside the JSON. t2 was the
  // second row inserted, so it has key 2.
  EXPECT_EQ(query_texts(db, "SELECT tasks_data FROM tasks WHERE id = 2"),
            std::vector<std::string>{R"({"id": "t2", "state": 5, "owner": "b"})"});
  testing::execute_sql(db, R"(INSERT INTO tasks (tasks_data) VALUES ('{"id": "raw", "n": [1, 2]}'))");
  EXPECT_EQ(store->find_one(Json{{"id", "raw"}})->at("n"), Json({1, 2}));
}

TEST_F(StoreTest, ProjectionsSelectMembers) {
  TolvoDatabaseSqlite store(db, "datasets", std::string(), true);
  store.insert_one(doc(R"({"id": "d1", "name": "n", "items": ["a", "b"], "gps": {"lat": 1.5}, "state": 4})"));
  // A single selected member comes back bare, not wrapped in an object or array, and the zero for
  // "_id" does not turn the projection into an exclusion.
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"_id": 0, "items": 1})")), Json({"a", "b"}));
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"state": 1})")), Json(4));
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"name": 1})")), Json("n"));
  // A member that is absent yields JSON null inside a filled optional, so the document was found.
  // nullopt would mean that no document was returned.
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"missing": 1})")), Json(nullptr));
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"gps.lat": 1})")), Json(1.5));
  // Several selected members come back as an array in the order of the projection, with null
  // holding the place of the absent "x".
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"name": 1, "gps.lat": 1, "x": 1})")), doc(R"(["n", 1.5, null])"));
  // When all the flags are 0 the projection works the other way: the whole document returns as an
  // object without those members.
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"items": 0, "gps": 0})")),
            doc(R"({"id": "d1", "name": "n", "state": 4})"));
  // A numeric path part indexes into an array from zero, so "items.1" picks "b" out of ["a", "b"].
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"items.1": 1})")), Json("b"));
  // The exclusion wins over the selection: with gps taken out, gps.lat has nothing to find,
  // although the stored value is 1.5.
  EXPECT_EQ(*store.find_one(nullptr, doc(R"({"gps": 0, "gps.lat": 1})")), Json(nullptr));
  // An unsupported field name gives no selection: the statement fails and is logged.
  LogCapture log;
  // The double blank after SELECT in the logged statement is where the selection would have stood.
  EXPECT_EQ(store.find_many(nullptr, doc(R"({"a.$": 1})")), std::nullopt);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Unsupported field name: a.$",
                                                      "SQLite3 error: SELECT  FROM datasets  "}));
}

TEST_F(StoreTest, StoredTextKeepsKeyOrderAndUtf8AndDuplicateIds) {
  auto store = make();
  ASSERT_TRUE(store->insert_one(doc("{\"z\": 1, \"id\": \"x\", \"name\": \"gr\xc3\xbc\xc3\x9f\", \"r\": 1.0}")));
  ASSERT_TRUE(store->insert_one(doc(R"({"id": "x"})")));
  ASSERT_TRUE(store->insert_one(doc(R"({"no_id": true})")));
  EXPECT_EQ(query_texts(db, "SELECT tasks_data FROM tasks ORDER BY id"),
            (std::vector<std::string>{"{\"z\": 1, \"id\": \"x\", \"name\": \"gr\xc3\xbc\xc3\x9f\", \"r\": 1.0}",
                                      R"({"id": "x"})", R"({"no_id": true})"}));
  // The id index is not declared UNIQUE, so two documents may share an id and both are returned.
  EXPECT_EQ(store->find_many(Json{{"id", "x"}})->size(), 2u);
  EXPECT_EQ(store->find_one(Json{{"name", "gr\xc3\xbc\xc3\x9f"}})->at("r"), Json(1.0));
}

TEST_F(StoreTest, DeletesOneOrMany) {
  auto store = make();
  // Gives t0, t1 and t2 the kind "a", and t3 and t4 the kind "b".
  for (int i = 0; i < 5; ++i) store->insert_one(Json{{"id", "t" + std::to_string(i)}, {"kind", i < 3 ? "a" : "b"}});
  EXPECT_EQ(store->delete_one(Json{{"kind", "a"}}), 1);
  EXPECT_EQ(store->find_many(Json{{"kind", "a"}})->size(), 2u);
  // An empty filter matches any document, but one row goes at most: five less the two single
  // deletes leaves three.
  EXPECT_EQ(store->delete_one(Json::object()), 1);
  EXPECT_EQ(store->find_many()->size(), 3u);
  EXPECT_EQ(store->delete_many(Json{{"kind", "nothing"}}), 0);
  // A null filter means no restriction, so delete_many empties the collection and returns the
  // number of rows removed.
  EXPECT_EQ(store->delete_many(nullptr), 3);
  EXPECT_EQ(store->find_many()->size(), 0u);
}

TEST_F(StoreTest, TheIdIndexServesIdFilters) {
  auto store = make();
  store->insert_one(Json{{"id", "a"}});
  // The clause comes from the store's own translator. SQLite uses an index on an expression when
  // the query contains that same expression, so a change in how the translator writes the id path
  // could lose the index without changing any result.
  std::string clause = *store->_filter_to_where(Json{{"id", "a"}}, 1);
  for (const std::string& sql : {"SELECT tasks_data FROM tasks " + clause,
                                 "SELECT tasks_data FROM tasks " + *store->_filter_to_where(doc(R"({"id": {"$in": ["a", "b"]}})")),
                                 "DELETE FROM tasks " + clause}) {
    SqliteConnection conn = open_connection(db);
    // EXPLAIN QUERY PLAN reports the plan without running the statement, so the DELETE in the list
    // removes nothing.
    SqliteStatement stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    std::string details;
    while (stmt.step()) details += stmt.column_text("detail") + ";";
    EXPECT_NE(details.find("USING INDEX tasks_id_index"), std::string::npos) << sql << ": " << details;
  }
}

TEST_F(StoreTest, InjectedKeyMatchesNothingExtra) {
  auto store = make();
  for (int i = 0; i < 3; ++i) store->insert_one(Json{{"id", "t" + std::to_string(i)}});
  // Pasted raw into the path, this key would close the json_extract call and add OR 1=1, which
  // matches each row. It has to stay one odd member name that no document has.
  const Json filter = {{"x\") OR 1=1 OR (\"", 1}};
  EXPECT_EQ(store->delete_one(filter), 0);
  EXPECT_EQ(store->delete_many(filter), 0);
  EXPECT_EQ(store->find_many(filter)->size(), 0u);
  // The same idea for a value: the single quotes must remain part of the compared string.
  EXPECT_EQ(store->delete_many(Json{{"id", "t0' OR '1'='1"}}), 0);
  EXPECT_EQ(store->find_many()->size(), 3u);
}

TEST_F(StoreTest, UntranslatableFiltersReadAndDeleteNothing) {
  auto store = make();
  store->insert_one(Json{{"id", "t"}});
  LogCapture log;
  EXPECT_EQ(store->find_one(doc(R"({"id": {"$in": "t"}})")), std::nullopt);
  EXPECT_EQ(store->find_many(doc(R"({"id": {"$in": "t"}})")), std::nullopt);
  // A refused filter makes the deletes return 0, the same number as when nothing matches, so the
  // log is what tells the two apart.
  EXPECT_EQ(store->delete_one(doc(R"({"id": {"$regex": "t"}})")), 0);
  EXPECT_EQ(store->delete_many(doc(R"({"id": ["t"]})")), 0);
  // Four calls leave three messages, because the array given as a plain value in the last call is
  // refused without a log line.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Invalid value for $in: t", "Invalid value for $in: t",
                                                      "Unsupported operator: $regex"}));
  // The document is still there: a filter that cannot be translated must not turn into an empty
  // WHERE clause, which would delete the whole collection.
  EXPECT_EQ(store->find_many()->size(), 1u);
  // No statement at all: on a file that is no database, these still return normally.
  testing::spoil_database_file(db);
  EXPECT_EQ(store->find_many(doc(R"({"id": {"$in": 1}})")), std::nullopt);
  EXPECT_EQ(store->delete_many(doc(R"({"id": {"$bad": 1}})")), 0);
  EXPECT_THROW(store->find_many(), SqliteError);  // a failure that is not operational
}

TEST_F(StoreTest, MissingTableFailuresAreLogged) {
  auto store = make();
  // The store is built first, because its constructor would refuse a missing collection.
  testing::execute_sql(db, "DROP TABLE tasks");
  LogCapture log;
  EXPECT_EQ(store->find_many(Json{{"id", "a"}}), std::nullopt);
  EXPECT_EQ(store->find_one(Json{{"id", "a"}}), std::nullopt);
  EXPECT_EQ(store->delete_one(Json{{"id", "a"}}), 0);
  // The apostrophe and the backslash test the quoting in the log line, where the apostrophe gains
  // a backslash and the backslashes already in the JSON text are doubled.
  EXPECT_FALSE(store->insert_one(doc(R"({"id": "it's", "p": "a\\b"})")));
  EXPECT_FALSE(store->insert_many({doc(R"({"id": "1"})"), doc(R"({"id": "2"})")}));
  std::vector<testing::LogLine> lines = log.lines();
  // Five calls give seven lines: the finds and insert_many log just the statement, while
  // delete_one and insert_one add a second line with the SQLite error.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"_find", R"(SQLite3 error: SELECT json_extract(tasks_data, "$") FROM tasks WHERE json_extract(tasks_data, "$.id") = 'a' )"},
      {"_find", R"(SQLite3 error: SELECT json_extract(tasks_data, "$") FROM tasks WHERE json_extract(tasks_data, "$.id") = 'a' LIMIT 1 )"},
      {"_delete", R"(SQLite3 error: DELETE FROM tasks WHERE json_extract(tasks_data, "$.id") = 'a' LIMIT 1)"},
      {"_delete", "OperationalError('no such table: tasks')"},
      {"insert_one", R"(SQLite3 error: INSERT INTO tasks (tasks_data) VALUES ('{"id": "it\'s", "p": "a\\\\b"}',))"},
      {"insert_one", "OperationalError('no such table: tasks')"},
      {"insert_many", R"(SQLite3 error: INSERT INTO tasks (tasks_data) VALUES ('{"id": "1"}',), ('{"id": "2"}',))"},
  };
  // Stops the test on a different count, so the loop below cannot index past the end of lines.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].func, expected[i].first);
    EXPECT_EQ(lines[i].message, expected[i].second);
  }
}

TEST_F(StoreTest, FailureLinesLeaveOutCredentials) {
  auto store = make();
  // With the table gone each insert fails, and the failure path is the one that writes document
  // text to the log.
  testing::execute_sql(db, "DROP TABLE tasks");
  LogCapture log;
  // Covers credentials nested in an object and inside a list element, with both an object and a
  // plain string as the value.
  EXPECT_FALSE(store->insert_one(doc(R"({"id": "d", "source": {"credentials": {"user": "u", "password": "hunter2"}},
                                        "list": [{"credentials": "k"}]})")));
  EXPECT_FALSE(store->insert_many({doc(R"({"credentials": "secret"})")}));
  for (const std::string& m : log.messages()) {
    EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    // Searched with its quotes, since a bare k could turn up in ordinary words of the message.
    EXPECT_EQ(m.find("\"k\""), std::string::npos) << m;
  }
  // The key stays visible and its value alone is masked, so the line still shows the shape of the
  // document.
  EXPECT_NE(log.messages()[0].find(R"("credentials": "***")"), std::string::npos);
}

TEST_F(StoreTest, RowsThatAreNotJsonFailTheRead) {
  auto store = make();
  store->insert_one(Json{{"id", "good"}});
  // SQLite's JSON functions pass invalid UTF-8 through; the parser refuses it.
  testing::execute_sql(db, "INSERT INTO tasks (tasks_data) VALUES (CAST(X'7B226964223A2022FF227D' AS TEXT))");
  // Good rows now stand on both sides of the bad one, so the empty result below shows that neither
  // an earlier nor a later row is kept.
  store->insert_one(Json{{"id", "late"}});
  {
    LogCapture log;
    // A row the parser refuses gives an empty list, not nullopt, and the good row read before it
    // is dropped as well.
    EXPECT_EQ(store->find_many(), std::optional<std::vector<Json>>(std::vector<Json>{}));
    // The $ne condition skips the first row, so the single row fetched is the bad one. find_one
    // reports that as nullopt, just as it does for no match.
    EXPECT_EQ(store->find_one(Json{{"id", {{"$ne", "good"}}}}), std::nullopt);
    std::vector<testing::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].func, "_find");
    EXPECT_NE(lines[0].message.find("parse error"), std::string::npos) << lines[0].message;
  }
  // Text that SQLite itself cannot read fails the statement instead (the id index refuses such
  // rows, so it goes first).
  testing::execute_sql(db, "DROP INDEX tasks_id_index; INSERT INTO tasks (tasks_data) VALUES ('{broken')");
  LogCapture log;
  // Here SQLite rejects the statement itself, so the result is nullopt, unlike the empty list for
  // a row that fails in the parser.
  EXPECT_EQ(store->find_many(), std::nullopt);
  EXPECT_EQ(log.messages(), std::vector<std::string>{R"(SQLite3 error: SELECT json_extract(tasks_data, "$") FROM tasks  )"});
}

TEST_F(StoreTest, ANumberBeyondTheRangeOfDoublesFailsTheReadLikeOtherBadRows) {
  auto store = make();
  store->insert_one(Json{{"id", "good"}});
  // SQLite keeps such a number as written; our parser cannot hold it.
  testing::execute_sql(db, R"(INSERT INTO tasks (tasks_data) VALUES ('{"id": "big", "v": 1e400}'))");
  LogCapture log;
  // The largest double is about 1.8e308, so 1e400 overflows. The good row is lost with it, as with
  // any row that fails to parse.
  EXPECT_EQ(store->find_many(), std::optional<std::vector<Json>>(std::vector<Json>{}));
  EXPECT_EQ(store->find_one(Json{{"id", "big"}}), std::nullopt);
  std::vector<testing::LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].func, "_find");
  EXPECT_NE(lines[0].message.find("number overflow"), std::string::npos) << lines[0].message;
}

TEST_F(StoreTest, ADocumentTooDeepForSqliteIsRefusedAndLoggedWithoutItsSecrets) {
  auto store = make();
  // Far beyond the nesting that SQLite's JSON functions accept. The insert fails because the id
  // index evaluates json_extract on the new row.
  constexpr int kDepth = 300000;
  std::string text = R"({"id": "deep", "source": {"credentials": "secret"}, "v": )";
  text += std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  LogCapture log;
  // The parser, the writer and the masking of credentials must all cope with this depth too, since
  // the failed statement is logged with the document in it.
  EXPECT_FALSE(store->insert_one(Json::parse(text)));
  std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  // rfind with position 0 tests for a prefix, which avoids spelling out the 300000 brackets that
  // follow.
  EXPECT_EQ(messages[0].rfind(R"(SQLite3 error: INSERT INTO tasks (tasks_data) VALUES ('{"id": "deep", )"
                              R"("source": {"credentials": "***"}, "v": [[[)", 0), 0u);
  EXPECT_EQ(messages[1], "OperationalError('malformed JSON')");
  EXPECT_EQ(store->find_many()->size(), 0u);
}

TEST_F(StoreTest, OperationalFailureMidBatchStoresNothing) {
  auto store = make();
  // json() of text that is not JSON fails at run time with an operational error.
  testing::execute_sql(db, "CREATE TRIGGER boom AFTER INSERT ON tasks WHEN json_extract(NEW.tasks_data, '$.boom') "
                           "BEGIN SELECT json('not json'); END;");
  LogCapture log;
  // The first document goes in and the second sets off the trigger. The empty collection at the
  // end shows that the first was undone too.
  EXPECT_FALSE(store->insert_many({doc(R"({"id": "1"})"), doc(R"({"id": "2", "boom": 1})")}));
  EXPECT_EQ(log.messages().size(), 1u);
  EXPECT_FALSE(store->insert_one(doc(R"({"id": "3", "boom": 1})")));
  testing::execute_sql(db, "DROP TRIGGER boom");
  EXPECT_EQ(store->find_many()->size(), 0u);
}

TEST_F(StoreTest, AStoreOnAViewReadsTheViewAndWritesTheCollection) {
  auto store = make();
  store->insert_many({doc(R"({"id": "a1", "owner": "a"})"), doc(R"({"id": "b1", "owner": "b"})"),
                      doc(R"({"id": "a2", "owner": "a"})")});
  testing::execute_sql(db, R"(CREATE VIEW a_task AS SELECT * FROM tasks WHERE json_extract(tasks_data, "$.owner") = 'a')");
  // The view has to exist by now, because the constructor checks for it.
  TolvoDatabaseSqlite viewed(db, "tasks", std::string("a_task"));
  EXPECT_EQ(ids(viewed.find_many(nullptr, nullptr, true)), (std::vector<std::string>{"a1", "a2"}));
  // b1 is in the collection but outside the view, and reads go through the view.
  EXPECT_EQ(viewed.find_one(Json{{"id", "b1"}}), std::nullopt);
  EXPECT_TRUE(viewed.insert_one(doc(R"({"id": "b2", "owner": "b"})")));
  EXPECT_EQ(store->find_many(Json{{"owner", "b"}})->size(), 2u);
  EXPECT_EQ(viewed.delete_many(Json{{"id", "b1"}}), 1);  // outside the view, still in the collection
  // b2, inserted through the view's store, is present and b1 is gone, so both writes reached the
  // table beneath.
  EXPECT_EQ(ids(store->find_many(nullptr, nullptr, true)), (std::vector<std::string>{"a1", "a2", "b2"}));
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(DatabaseRecords, RowUpdateActionsAndRequiredFields) {
  DatabaseRowUpdate update(doc(R"({"id": "x", "collection": "tasks", "value": {"id": "x"}})"));
  // A missing action is filled with "unknown", whereas a value outside the accepted ones, such as
  // "upsert" below, is an error.
  EXPECT_EQ(update.action(), "unknown");
  EXPECT_EQ(update.value(), doc(R"({"id": "x"})"));
  EXPECT_EQ(DatabaseRowUpdate(doc(R"({"id": "x", "action": "delete", "collection": "c", "value": {}})")).action(),
            "delete");
  EXPECT_THROW(DatabaseRowUpdate(doc(R"({"id": "x", "action": "upsert", "collection": "c", "value": {}})")),
               ValidationError);
  // This and the next two lines each leave out one required member: id, value and collection in
  // turn.
  EXPECT_THROW(DatabaseRowUpdate(doc(R"({"collection": "c", "value": {}})")), ValidationError);
  EXPECT_THROW(DatabaseRowUpdate(doc(R"({"id": "x", "collection": "c"})")), ValidationError);
  EXPECT_THROW(DatabaseConfig(doc(R"({"name": "f.db"})")), ValidationError);
  EXPECT_EQ(DatabaseConfig(doc(R"({"name": "f.db", "collection": "c"})")).view(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// A failed COMMIT

struct CommitFailureCase {
  // Also becomes the suffix of the test name, so it must be unique among the cases and hold just
  // letters, digits and underscores.
  const char* name;
  // Runs the write; true when it reported its failure by value.
  std::function<bool(TolvoDatabaseSqlite&)> write;
  // The complete log expected from the write, in order; an extra line fails the case too.
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const CommitFailureCase& c, std::ostream* os) { *os << c.name; }

// StoreTest already derives from ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class CommitFailureTest : public StoreTest, public ::testing::WithParamInterface<CommitFailureCase> {};

// Each case waits out the busy wait on its own file, so the cases run side by side.
TEST_P(CommitFailureTest, IsLoggedRolledBackAndReportedByValue) {
  auto store = make();
  // The deletes and the update aim at "a", so a result that reports failure cannot be explained by
  // a missing document.
  ASSERT_TRUE(store->insert_many({doc(R"({"id": "a", "n": 1})"), doc(R"({"id": "b", "n": 2})")}));
  const std::vector<std::string> before = query_texts(db, "SELECT tasks_data FROM tasks ORDER BY id");
  LogCapture log;
  bool reported = false;
  {
    // In SQLite's rollback-journal mode a write statement can run beside an open reader, but
    // COMMIT has to wait for the reader to finish. The lock therefore strikes at the commit, and
    // the reader must end before the insert at the bottom can succeed.
    testing::ReadTransaction reader(db);
    EXPECT_NO_THROW(reported = GetParam().write(*store));
  }
  // Starts out false, so a write that throws or claims success fails here.
  EXPECT_TRUE(reported);
  EXPECT_EQ(log.messages(), GetParam().lines);
  EXPECT_EQ(query_texts(db, "SELECT tasks_data FROM tasks ORDER BY id"), before);
  // The file is usable again at once: nothing of the failed write was left open.
  EXPECT_TRUE(store->insert_one(doc(R"({"id": "c"})")));
}

// Second log line of four of the five cases; insert_many logs its statement alone.
const std::string kLocked = "OperationalError('database is locked')";

INSTANTIATE_TEST_SUITE_P(
    Writes, CommitFailureTest,
    ::testing::Values(
        CommitFailureCase{"insert_one",
                          [](TolvoDatabaseSqlite& s) { return !s.insert_one(doc(R"({"id": "new"})")); },
                          {R"(SQLite3 error: INSERT INTO tasks (tasks_data) VALUES ('{"id": "new"}',))", kLocked}},
        CommitFailureCase{"insert_many",
                          [](TolvoDatabaseSqlite& s) {
                            return !s.insert_many({doc(R"({"id": "n1"})"), doc(R"({"id": "n2"})")});
                          },
                          {R"(SQLite3 error: INSERT INTO tasks (tasks_data) VALUES ('{"id": "n1"}',), ('{"id": "n2"}',))"}},
        CommitFailureCase{"delete_one",
                          [](TolvoDatabaseSqlite& s) { return s.delete_one(doc(R"({"id": "a"})")) == 0; },
                          {R"(SQLite3 error: DELETE FROM tasks WHERE json_extract(tasks_data, "$.id") = 'a' LIMIT 1)",
                           kLocked}},
        CommitFailureCase{"delete_many",
                          [](TolvoDatabaseSqlite& s) { return s.delete_many(Json::object()) == 0; },
                          {"SQLite3 error: DELETE FROM tasks ", kLocked}},
        CommitFailureCase{"update_one",
                          [](TolvoDatabaseSqlite& s) {
                            // A failed update returns -1, where the deletes return 0 and the
                            // inserts false. Its log names COMMIT and not the change itself.
                            return s.update_one(doc(R"({"id": "a"})"), doc(R"({"$set": {"n": 5}})")) == -1;
                          },
                          {"SQLite3 error: COMMIT", kLocked}}),
    [](const ::testing::TestParamInfo<CommitFailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvo::core
