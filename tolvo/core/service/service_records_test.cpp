// Accounts, session records, client-side tasks and the service configuration records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvo/core/service/accounts.h"
#include "tolvo/core/service/client_tasks.h"
#include "tolvo/core/service/service_config.h"
#include "tolvo/core/service/session_records.h"
#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using ::testing::UnorderedElementsAre;
using tolvo::core::testing::create_change_table;
using tolvo::core::testing::query_texts;
using tolvo::core::testing::TempDir;

Json J(const char* text) { return Json::parse(text); }

TEST(AccountMatching, OnlyLoginsThatNameNoAccountAreAnonymous) {
  const AccountManager accounts;
  // A login without any account record counts as anonymous too.
  EXPECT_EQ(accounts.match_account(std::nullopt), ANONYMOUS_ACCOUNT_ID);
  // Only email and phone number name an account; credentials alone do not, and null or empty text
  // counts as not given. A login that does name one gets the empty id, which differs from the
  // anonymous id, even when its credentials are empty.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"credentials": "c"})", ANONYMOUS_ACCOUNT_ID},
      {R"({"email": "", "phone_number": "", "credentials": "c"})", ANONYMOUS_ACCOUNT_ID},
      {R"({"email": null, "credentials": ""})", ANONYMOUS_ACCOUNT_ID},
      {R"({"email": "a@b.c", "credentials": "c"})", ""},
      {R"({"phone_number": "+1555", "credentials": ""})", ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(accounts.match_account(AccountLoginInfo(J(input))), expected) << input;
  // Credentials may be empty but not absent.
  EXPECT_THROW(AccountLoginInfo(J(R"({"email": "a@b.c"})")), ValidationError);
}

TEST(SessionRecords, ClientLoginInfoAcceptsWhatTheWireCarries) {
  const ClientLoginInfo empty(Json::object());
  EXPECT_FALSE(empty.account());
  // Members that were not given are left out of the output instead of being written as null, so an
  // empty record stays "{}".
  EXPECT_EQ(empty.to_json(true), Json::object());

  // Covers the tolerated oddities together: a null client is accepted and dropped, 5000.0 is read
  // as the integer 5000, and unknown members vanish at both levels.
  const ClientLoginInfo given(J(R"({"client": null, "peer": "p", "peer_port": 5000.0, "extra": 1,
                                    "account": {"credentials": "secret", "other": 2}})"));
  EXPECT_EQ(given.peer_port(), 5000);
  EXPECT_EQ(given.to_json(true), J(R"({"account": {"credentials": "secret"}, "peer": "p", "peer_port": 5000})"));

  // Null is accepted for client but not for account, peer or peer_hw_info. A port must be a whole
  // number, so 5000.5 and the text "5000" both fail, and an account needs its credentials.
  for (const char* bad : {R"({"account": {"email": "x"}})", R"({"account": null})", R"({"peer": null})",
                          R"({"peer_port": 5000.5})", R"({"peer_port": "5000"})", R"({"peer_hw_info": null})"})
    EXPECT_THROW(ClientLoginInfo{J(bad)}, ValidationError) << bad;
}

TEST(SessionRecords, RepliesAndNotificationsCheckTheirFixedTexts) {
  // Empty account and client ids are valid values and must come back unchanged.
  const Json reply = J(R"({"session_id": "s", "session_token": "t", "account_id": "", "client_id": "",
                           "service_code": "c"})");
  EXPECT_EQ(ClientLoginReply(reply).to_json(true), reply);
  // Leaving client_id out is an error although an empty one is fine, so a sender must always write
  // the member.
  Json no_client = reply;
  no_client.erase("client_id");
  EXPECT_THROW(ClientLoginReply{no_client}, ValidationError);

  EXPECT_NO_THROW(ServerDataUpdate(J(R"({"category": "data_update", "update": []})")));
  EXPECT_THROW(ServerDataUpdate(J(R"({"category": "update", "update": []})")), ValidationError);
  // The outer type is "update" and the inner category "data_update". The two texts are easily
  // swapped, and the last check shows that "data_update" as the outer type is refused.
  const ServerNotification n(J(R"({"type": "update", "body": {"category": "data_update", "update": [
      {"id": "d1", "action": "insert", "collection": "datasets", "value": {"a": 1}}]}})"));
  ASSERT_TRUE(n.body());
  ASSERT_EQ(n.body()->update().size(), 1u);
  EXPECT_EQ(n.body()->update()[0].id(), "d1");
  EXPECT_THROW(ServerNotification(J(R"({"type": "data_update", "body": {"category": "data_update",
                                        "update": []}})")),
               ValidationError);
}

TEST(ClientTaskRecord, DropsWorkFolderEngineIdAndUndeclaredFields) {
  // Both fields are given here and are replaced by null, which to_json(true) leaves out. The
  // client therefore sees neither the server's folder nor the engine.
  const client::ClientTask stored(J(R"({"id": "t", "schema_id": "schema_01", "state": 4,
                                        "work_dir": "/w/tasks/t", "engine_id": "e1", "extra": true})"));
  EXPECT_TRUE(stored.get("work_dir").is_null());
  EXPECT_TRUE(stored.get("engine_id").is_null());
  const Json out = stored.to_json(true);
  EXPECT_FALSE(out.contains("work_dir"));
  EXPECT_FALSE(out.contains("engine_id"));
  EXPECT_FALSE(out.contains("extra"));

  // Only given values are replaced. Absent ones keep their default, the empty text, and so do
  // appear in the output, unlike in the case above.
  const client::ClientTask bare(J(R"({"schema_id": "schema_01", "state": 2})"));
  EXPECT_EQ(bare.to_json(true).at("work_dir"), "");
  EXPECT_EQ(bare.to_json(true).at("engine_id"), "");

  // The value is checked before it is replaced.
  EXPECT_THROW(client::ClientTask(J(R"({"schema_id": "schema_01", "state": 2, "work_dir": 5})")), ValidationError);
  // A wrong type is reported even though the value would have been discarded.
  EXPECT_THROW(client::ClientTask(J(R"({"schema_id": "schema_01", "state": 2, "engine_id": []})")), ValidationError);
  EXPECT_THROW(client::ClientTask(J(R"({"schema_id": "short", "state": 2})")), ValidationError);
}

class ClientTaskManagerTest : public ::testing::Test {
 protected:
  // Declaration order matters: `db` is built from `dir` and `tasks` from `db`. Destruction runs
  // backwards, so the fixture gives up its store before the folder object goes.
  TempDir dir;
  std::string db = dir.file("tolvo_database.db");
  std::shared_ptr<TolvoDatabaseSqlite> tasks = std::make_shared<TolvoDatabaseSqlite>(db, "tasks", std::string(), true);
};

TEST_F(ClientTaskManagerTest, ActiveTasksAreTheEightActiveStates) {
  // Thirteen states, with ids made from the number, so state 4 becomes "t4". Active are 1 to 6, 8
  // and 10; -1, 7, 9, 19 and 100 lie around and between them to catch a plain range check.
  for (int state : {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 19, 100})
    ASSERT_TRUE(tasks->insert_one(Json{{"id", "t" + std::to_string(state)}, {"owner", "A"}, {"state", state}}));
  client::TaskManager manager(tasks, "/w/tasks");
  auto active = manager.get_task_active();
  ASSERT_TRUE(active);
  std::vector<std::string> ids;
  for (const Json& t : *active) ids.push_back(t.at("id").get<std::string>());
  EXPECT_THAT(ids, UnorderedElementsAre("t1", "t2", "t3", "t4", "t5", "t6", "t8", "t10"));

  ASSERT_TRUE(manager.get_task("t4"));
  EXPECT_EQ(manager.get_task("t4")->at("state"), 4);
  EXPECT_FALSE(manager.get_task("none"));
  EXPECT_EQ(manager.get_task_all()->size(), 13u);
  // Without a view the second name is the table itself; a manager over a view reports the view's
  // name there.
  EXPECT_EQ(manager.database_name(), std::make_pair(db, std::string("tasks")));
}

TEST_F(ClientTaskManagerTest, AViewOfAnotherAccountShowsNothingAndTriggersComeAndGo) {
  ASSERT_TRUE(tasks->insert_one(J(R"({"id": "t1", "owner": "A", "state": 2})")));
  ASSERT_TRUE(tasks->create_view("B_task", J(R"([{"owner": "B"}])")));
  ASSERT_TRUE(tasks->create_view("A_task", J(R"([{"owner": "A"}])")));
  client::TaskManager other(std::make_shared<TolvoDatabaseSqlite>(db, "tasks", std::string("B_task")));
  // The comparison is with a list that is present but empty: a view without matching rows is a
  // successful read, not a failed one.
  EXPECT_EQ(other.get_task_all(), std::optional<std::vector<Json>>(std::vector<Json>{}));

  create_change_table(db, "tmp_update_s1");
  // The name "x" is not the path of the database, yet the change is recorded in `db`. Only the
  // collection decides where it goes.
  const DatabaseConfig change(J(R"({"name": "x", "collection": "tmp_update_s1"})"));
  client::TaskManager mine(std::make_shared<TolvoDatabaseSqlite>(db, "tasks", std::string("A_task")));
  mine.unsubscribe_change(change);  // nothing installed: nothing dropped, no failure
  mine.subscribe_change(change);
  // The write goes through `tasks`, not through `mine`, so the change is recorded whichever store
  // object makes it.
  ASSERT_TRUE(tasks->update_one(J(R"({"id": "t1"})"), J(R"({"$set": {"state": 4}})")));
  EXPECT_EQ(query_texts(db, "SELECT action FROM tmp_update_s1").size(), 1u);
  mine.unsubscribe_change(change);
  ASSERT_TRUE(tasks->update_one(J(R"({"id": "t1"})"), J(R"({"$set": {"state": 6}})")));
  // The count stays at 1 after a second update, which proves that unsubscribing stopped the
  // recording and left the earlier row in place.
  EXPECT_EQ(query_texts(db, "SELECT action FROM tmp_update_s1").size(), 1u);
}

TEST(ServiceConfigRecord, DefaultsAndExplicitNulls) {
  const ServiceConfig defaults(Json::object());
  EXPECT_FALSE(defaults.work_dir());
  EXPECT_TRUE(defaults.runtime_dirs().empty());
  EXPECT_EQ(defaults.product(), "");
  const ServiceConfig full(J(R"({"work_dir": "/w", "verbose": [{"target": "a.log", "level": 10}],
                                 "engines": [1], "product": "p"})"));
  ASSERT_EQ(full.verbose().size(), 1u);
  EXPECT_EQ(full.verbose()[0].level(), 10);
  // Absent and null differ: a missing work_dir is accepted as unset, an explicit null is refused.
  // The session record below follows the same rule for its members.
  EXPECT_THROW(ServiceConfig(J(R"({"work_dir": null})")), ValidationError);

  EXPECT_NO_THROW(SessionServiceConfig(Json::object()));
  EXPECT_THROW(SessionServiceConfig(J(R"({"monitor_db": null})")), ValidationError);
  EXPECT_THROW(SessionServiceConfig(J(R"({"task_manager": null})")), ValidationError);
}

}  // namespace
}  // namespace tolvo::core
