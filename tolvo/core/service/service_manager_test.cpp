// The service manager's construction, console and account views, and the session store
// settings, on real SQLite files in a temporary work folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tolvo/core/service/service_test_support.h"
#include "tolvo/core/service/session_settings.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;
using tolvo::core::testing::execute_sql;
using tolvo::core::testing::query_texts;

Json J(const char* text) { return Json::parse(text); }

class ServiceManagerTest : public testing::ServiceTest {
 protected:
  // The binary sort order puts capitals before the underscore and the underscore before small
  // letters, so "A_task" comes before "_dataset". Exact ElementsAre lists over this result depend
  // on that.
  std::vector<std::string> objects(const std::string& type) {
    return query_texts(db_path(), "SELECT name FROM sqlite_master WHERE type='" + type + "' ORDER BY name");
  }
  // Opens its own store over the view in the same file and reads with an empty filter, which
  // excludes no document. When the lookup gives no list, docs.value() throws, so a failed read
  // cannot pass for an empty view.
  std::vector<std::string> ids(const std::string& collection, const std::string& view) {
    std::vector<std::string> out;
    TolvoDatabaseSqlite store(db_path(), collection, view);
    const std::optional<std::vector<Json>> docs = store.find_many(Json::object());
    for (const Json& doc : docs.value()) out.push_back(doc.at("id").get<std::string>());
    return out;
  }
};

TEST_F(ServiceManagerTest, BuildsTheWorkFolderStoresAndFoldersAndDropsLeftoverChangeTables) {
  fs::create_directories(work_dir());
  // The file is filled before any service manager exists, to show what construction removes. TMP_x
  // has to survive, although a plain LIKE 'tmp_%' would match it, because SQLite's LIKE ignores
  // ASCII case by default.
  execute_sql(db_path(),
              "CREATE TABLE tmp_update_old (id INTEGER PRIMARY KEY AUTOINCREMENT, collection, action TEXT, value JSON);"
              "CREATE TABLE TMP_x (a); CREATE TABLE keep (a);"
              "CREATE TRIGGER tmp_trig AFTER INSERT ON keep BEGIN SELECT 1; END;");
  {
    // The inner block destroys this store before the manager opens the same file. Finding t1
    // through db_tm() later proves that construction keeps the rows of an existing task table.
    TolvoDatabaseSqlite tasks(db_path(), "tasks", std::string(), true);
    ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1"})")));
  }
  ServiceManager& sm = make_service();

  // Construction moves the whole process into the work folder, which is why the fixture remembers
  // the old current folder and puts it back in TearDown.
  EXPECT_EQ(fs::current_path(), fs::path(work_dir()));
  EXPECT_EQ(sm.database_path(), db_path());
  EXPECT_THAT(objects("table"), IsSupersetOf({"engines", "tasks", "datasets", "data_items", "projects",
                                              "TMP_x", "keep"}));
  EXPECT_THAT(objects("table"), Not(Contains("tmp_update_old")));
  EXPECT_THAT(objects("trigger"), Not(Contains("tmp_trig")));
  EXPECT_TRUE(sm.db_tm()->find_one(J(R"({"id": "t1"})")));
  for (const char* folder : {"datasets", "engines", "tasks", "projects"})
    EXPECT_TRUE(fs::is_directory(fs::path(work_dir()) / folder)) << folder;
  EXPECT_EQ(sm.tm_folder(), work_dir() + "/tasks");
  EXPECT_THAT(log.messages(), Contains("Starting service manager for product: drone at folder " + work_dir()));
}

TEST_F(ServiceManagerTest, ARelativeWorkFolderIsMadeAbsoluteFirstAndAMissingOneFails) {
  // The relative path is resolved against the current folder, so the test first moves into the
  // temporary one. There "a/b/../w/" becomes "<temp>/a/w": the ".." cancels "b", which need not
  // exist, and the trailing slash goes.
  fs::current_path(dir.path());
  service = std::make_unique<ServiceManager>(config("a/b/../w/", ""));
  EXPECT_EQ(service->home_path(), dir.file("a/w"));
  EXPECT_EQ(service->tm_folder(), dir.file("a/w/tasks"));
  // An empty product still leaves its place in the text, hence the two spaces after "product:".
  EXPECT_THAT(log.messages(), Contains("Starting service manager for product:  at folder " + dir.file("a/w")));
  service.reset();

  // The first manager left the process inside a/w. Going back gives the next checks a known start:
  // a failed construction must neither move the current folder nor create a database file in it.
  fs::current_path(dir.path());
  EXPECT_THROW(ServiceManager(ServiceConfig(Json::object())), std::invalid_argument);
  EXPECT_EQ(fs::current_path(), dir.path());
  EXPECT_FALSE(fs::exists(dir.file("tolvo_database.db")));
}

TEST_F(ServiceManagerTest, AWorkFolderBehindALinkAndDotDotIsTheOneTheSystemOpens) {
  // "link/.." is the parent of the link's target, not the folder that holds the link.
  fs::create_directories(dir.file("real/sub"));
  fs::create_directory_symlink(dir.file("real/sub"), dir.file("link"));
  // Only the existing part goes through canonical(), which also resolves links in the temporary
  // folder's own path. "/work" is appended as text because that folder does not exist yet.
  const std::string resolved = fs::canonical(dir.file("real")).string() + "/work";
  service = std::make_unique<ServiceManager>(config(dir.file("link/../work")));
  EXPECT_EQ(service->home_path(), resolved);
  EXPECT_EQ(service->database_path(), resolved + "/tolvo_database.db");
  EXPECT_EQ(service->dm_folder(), resolved + "/datasets");
  EXPECT_TRUE(fs::exists(dir.file("real/work/tolvo_database.db")));
  // Cancelling "link/.." as plain text would give <temp>/work. Following the link to real/sub and
  // then going up gives <temp>/real/work, so nothing may appear at the first place.
  EXPECT_FALSE(fs::exists(dir.file("work")));
}

TEST_F(ServiceManagerTest, AFileWhereAFolderShouldBeFailsTheConstruction) {
  fs::create_directories(work_dir());
  // The unnamed stream is closed at the end of the statement, leaving a plain file where the tasks
  // folder has to go. When make_service() throws, `service` stays null, so TearDown has nothing to
  // stop.
  std::ofstream(work_dir() + "/tasks") << "x";
  EXPECT_THROW(make_service(), fs::filesystem_error);
  bool logged = false;
  // rfind with position 0 is a "starts with" test. Only the prefix is compared, since the rest of
  // the message is the system's own error text.
  for (const auto& m : log.messages()) logged |= m.rfind("Failed to create work folders: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(ServiceManagerTest, ConsoleLinesGoToTheirManagerOrPrintTheInvalidCommandLine) {
  ServiceManager& sm = make_service();
  // Each pair holds a typed line and the exact output. A line needs a manager word in small
  // letters and something after it: "tm list" reaches its manager, while "tm   " has no command
  // left and is refused. The refusal repeats the line as typed, blanks included, so "   " prints
  // three blanks after the fixed text and its two spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"dm list", "index\t\tid\t\t\t\tstate\t\t\ttype\t\t\tcount\n"},
      {"  dm   list   all", "index\t\tid\t\t\t\tstate\t\t\ttype\t\t\tcount\n"},
      {"dm dump nothing", "null\n"},
      {"em list", "There are 0 registered engines.\n"},
      {" em\treg", "missing parameters for engine registration\n"},
      {"tm list", "index\tid\t\t\t\t\tschema_id\tstate\t\t\tprogress\n"},
      {"em", "Invalid command:  em\n"},
      {"tm   ", "Invalid command:  tm   \n"},
      {"", "Invalid command:  \n"},
      {"   ", "Invalid command:     \n"},
      {"dm", "Invalid command:  dm\n"},
      {"dm   ", "Invalid command:  dm   \n"},
      {"DM list", "Invalid command:  DM list\n"},
      {"xx list", "Invalid command:  xx list\n"},
  };
  for (const auto& [line, printed] : cases) {
    ::testing::internal::CaptureStdout();
    // Output is captured anew for each case, so text from one command cannot satisfy the
    // expectation of the next.
    sm.cli(line);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), printed) << "[" << line << "]";
  }
  // Only the blanks before the first word and those right after it are removed. The rest keeps its
  // inner spacing and, as the next check shows, a trailing newline.
  EXPECT_EQ(split_console_line("  tm   list   all"), std::make_pair(std::string("tm"), std::string("list   all")));
  EXPECT_EQ(split_console_line("em\tlist\n"), std::make_pair(std::string("em"), std::string("list\n")));
}

TEST_F(ServiceManagerTest, AccountViewsShowTheAccountsDocumentsAndComeInPairs) {
  ServiceManager& sm = make_service();
  ASSERT_TRUE(sm.db_tm()->insert_one(J(R"({"id": "t1", "owner": "A"})")));
  ASSERT_TRUE(sm.db_tm()->insert_one(J(R"({"id": "t2", "owner": ""})")));
  ASSERT_TRUE(sm.db_ds_dataset()->insert_one(J(R"({"id": "d1", "owner": "A"})")));
  ASSERT_TRUE(sm.create_account_views("A"));
  // Creating the views again must succeed, because a second session of the same account asks for
  // the same pair.
  ASSERT_TRUE(sm.create_account_views("A"));
  // The empty account id is an account like the others here: its views are named "_task" and
  // "_dataset" and show documents whose owner is the empty text, such as t2.
  ASSERT_TRUE(sm.create_account_views(""));
  EXPECT_THAT(objects("view"), ElementsAre("A_dataset", "A_task", "_dataset", "_task"));
  EXPECT_THAT(ids("tasks", "A_task"), ElementsAre("t1"));
  EXPECT_THAT(ids("tasks", "_task"), ElementsAre("t2"));
  EXPECT_THAT(ids("datasets", "A_dataset"), ElementsAre("d1"));

  // A table where the dataset view should be: no half of the pair is left behind.
  execute_sql(db_path(), "CREATE TABLE B_dataset (a)");
  // SQLite keeps tables and views in one namespace, so the table B_dataset blocks the view of that
  // name. The call has to fail as a whole, without leaving B_task.
  EXPECT_FALSE(sm.create_account_views("B"));
  EXPECT_THAT(objects("view"), Not(Contains("B_task")));

  sm.delete_account_views("A");
  // Deleting the views of an account that has none is harmless, and the remaining list shows that
  // other accounts keep theirs.
  sm.delete_account_views("nobody");
  EXPECT_THAT(objects("view"), ElementsAre("_dataset", "_task"));
}

TEST_F(ServiceManagerTest, QuitWorksBeforeStartAndTwice) {
  ServiceManager& sm = make_service();
  EXPECT_EQ(sm.get_engine_count(), 0);
  sm.quit();
  sm.quit();
  // After quit() the wait must return false at once instead of blocking for an endpoint that will
  // not come, and the port reads 0.
  EXPECT_FALSE(sm.wait_until_serving());
  EXPECT_EQ(sm.client_port(), 0);
}

// ---------------------------------------------------------------------------------------------
// Session store settings

class SessionSettingsTest : public testing::ServiceTest {
 protected:
  // sources() and code_for() dereference `service`, so each test needs a manager built first.
  void SetUp() override { make_service(); }
  // Gathers the same folders and store settings, in the same order, as
  // SessionManager::get_service_config_for_session. Keep the two in step, or these tests check
  // settings that real sessions don't get.
  SessionStoreSources sources() {
    return {service->tm_folder(), service->dm_folder(), service->db_tm()->get_config(),
            service->db_ds_dataset()->get_config(), service->db_ds_data_item()->get_config()};
  }
  // The views are created before the code is written, as in a real login. EXPECT is used because a
  // fatal ASSERT cannot appear in a function that returns a value.
  std::string code_for(const std::string& session_id, const std::string& account) {
    EXPECT_TRUE(service->create_account_views(account));
    return write_session_service_code(session_id, account, sources());
  }
  const std::string sid = "0123456789abcdef0123456789abcdef";
};

TEST_F(SessionSettingsTest, ThePlaintextIsTheCompactRecordOfTheSessionsStores) {
  const std::string code = code_for(sid, "A");
  ASSERT_FALSE(code.empty());
  // The code may use only letters, digits, "-", "_" and "=", so it travels as plain text.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  // The session id alone yields the key that opens the code; no other secret is passed in.
  const TokenResult opened = open_token(derive_token_key(sid), code);
  ASSERT_TRUE(opened) << opened.error;
  const std::string db = db_path(), w = work_dir();
  // This compares text, not parsed JSON, so member order and the absence of spaces count too. The
  // data item store carries an empty view, while monitor_db has no view member at all.
  EXPECT_EQ(*opened.value,
            R"({"task_manager":{"work_dir":")" + w + R"(/tasks","database":{"name":")" + db +
                R"(","collection":"tasks","view":"A_task"}},"dataset_manager":{"work_dir":")" + w +
                R"(/datasets","database_ds":{"name":")" + db +
                R"(","collection":"datasets","view":"A_dataset"},"database_item":{"name":")" + db +
                R"(","collection":"data_items","view":""}},"monitor_db":{"name":")" + db +
                R"(","collection":"tmp_update_)" + sid + R"("}})");
  // Writing the code has a side effect: it also creates the session's change table, named after
  // the session id, with these columns in this order.
  EXPECT_THAT(query_texts(db_path(), "SELECT name FROM pragma_table_info('tmp_update_" + sid + "')"),
              ElementsAre("id", "collection", "action", "value"));
}

TEST_F(SessionSettingsTest, TheReaderBuildsManagersOverTheSameStores) {
  const std::string code = code_for(sid, "A");
  ASSERT_TRUE(service->db_tm()->insert_one(J(R"({"id": "t1", "owner": "A", "state": 2})")));
  // t2 belongs to B and must stay hidden: the rebuilt task manager reads through A_task and so
  // counts one task, not two.
  ASSERT_TRUE(service->db_tm()->insert_one(J(R"({"id": "t2", "owner": "B", "state": 2})")));
  // Cleared so that message 0 is the first line the reader itself logs.
  log.clear();
  SessionServices services = session_get_service(sid, code);
  EXPECT_EQ(log.messages().at(0), "Get service for session: " + sid);
  ASSERT_TRUE(services.task_manager && services.dataset_manager && services.monitor_db);
  EXPECT_EQ(services.task_manager->database_name(), std::make_pair(db_path(), std::string("A_task")));
  EXPECT_EQ(services.task_manager->work_dir(), work_dir() + "/tasks");
  EXPECT_EQ(services.task_manager->get_task_all()->size(), 1u);
  EXPECT_EQ(services.dataset_manager->database_names().items.second, "data_items");
  EXPECT_EQ(services.monitor_db->collection(), "tmp_update_" + sid);
  EXPECT_FALSE(services.monitor_db->view());

  log.clear();
  // Another session id gives another key, so the code does not open. The log line is still
  // expected, which means it is written before the opening fails.
  EXPECT_THROW(session_get_service("ffffffffffffffffffffffffffffffff", code), TokenError);
  EXPECT_THROW(session_get_service(sid, code.substr(0, code.size() - 8)), TokenError);
  EXPECT_THAT(log.messages(), Contains("Get service for session: ffffffffffffffffffffffffffffffff"));
}

TEST_F(SessionSettingsTest, SettingsThatAreNoValidRecordGiveNothing) {
  const std::string key = derive_token_key(sid);
  // Each text is sealed with the right key, so opening succeeds and only the content can be at
  // fault: a wrong top-level type, text that is not JSON, or null where a record belongs.
  for (const char* plain : {"[1]", "not json", R"({"monitor_db": null})", R"({"task_manager": {"database": null}})"}) {
    log.clear();
    const std::string code = *make_token(key, plain).value;
    EXPECT_TRUE(session_get_service(sid, code).empty()) << plain;
    EXPECT_THAT(log.messages(),
                Contains("Invalid service code: <" + std::to_string(code.size()) + " characters, not shown>"))
        << plain;
    // The log may give the length of a refused code but not the code itself, since it opens with
    // nothing more than the session id.
    for (const std::string& line : log.messages()) EXPECT_EQ(line.find(code), std::string::npos) << line;
  }
  // Absent members: no manager, and a monitor entry that holds none.
  SessionServices none = session_get_service(sid, *make_token(key, "{}").value);
  EXPECT_FALSE(none.task_manager);
  EXPECT_FALSE(none.dataset_manager);
  EXPECT_FALSE(none.monitor_db);
  // empty() tells a refused record from a valid one that names no stores: "{}" is valid and
  // therefore not empty, although all three members are unset.
  EXPECT_FALSE(none.empty());
  // A task setting without its store setting is an error for the caller.
  EXPECT_THROW(session_get_service(sid, *make_token(key, R"({"task_manager": {"work_dir": "x"}})").value),
               std::invalid_argument);
}

TEST_F(SessionSettingsTest, AnExistingChangeTableGivesNoCodeAndIsLeftAlone) {
  // The table has a foreign column and one row, so a drop, a rebuild or an insert by the code
  // under test would show in the final query.
  execute_sql(db_path(), "CREATE TABLE tmp_update_" + sid + " (keep); INSERT INTO tmp_update_" + sid + " VALUES (7)");
  log.clear();
  EXPECT_EQ(code_for(sid, "A"), "");
  EXPECT_THAT(log.messages(), IsSupersetOf(std::vector<std::string>{"CREATE TABLE tmp_update_" + sid +
                                                " (id INTEGER PRIMARY KEY, collection, action TEXT, value JSON)",
                                            "OperationalError('table tmp_update_" + sid + " already exists')",
                                            "Fail to create monitor database for session."}));
  EXPECT_THAT(query_texts(db_path(), "SELECT keep FROM tmp_update_" + sid), ElementsAre("7"));
  // Two sessions of one account: the same views, two change tables.
  const std::string other = "fedcba9876543210fedcba9876543210";
  // A different session id means a different change table name, so the clash above does not touch
  // this session, and the account's existing views are reused.
  EXPECT_FALSE(code_for(other, "A").empty());
}

}  // namespace
}  // namespace tolvo::core
