// The client session against an in-process service on ports of its own.
#include "tolvo/client/client_session.h"

#include <gtest/gtest.h>


#include "tolvo/client/client_test_support.h"
#include "tolvo/core/service/accounts.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::client {
namespace {

using core::Json;
using testing::ClientSessionTest;

// login() passes empty login info here, which is why the session is expected to get the anonymous
// account.
TEST_F(ClientSessionTest, LoginKeepsTheSessionsIdentity) {
  auto session = login();
  EXPECT_EQ(session->token().size(), 64u);
  EXPECT_EQ(session->id().size(), 32u);
  EXPECT_EQ(session->account_id(), core::ANONYMOUS_ACCOUNT_ID);
  for (const std::string& m : log.messages()) EXPECT_EQ(m.find(session->token()), std::string::npos) << m;
}

TEST_F(ClientSessionTest, RefusedLoginLogsAndThrows) {
  // The service is started by hand because the fixture's login() also makes a session, and here
  // making one must fail.
  make_service();
  ASSERT_TRUE(service->start());
  ASSERT_TRUE(service->wait_until_serving());
  // Drops the lines of the service's start, so that the checks below see the login only.
  log.clear();
  try {
    ClientSession session(core::ClientLoginInfo(Json{{"account", {{"email", "a@b.c"}, {"credentials", "pw-secret"}}}}),
                          options());
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    // The exception carries this fixed text; the reason for the refusal is expected in the log.
    EXPECT_STREQ(e.what(), "Client failed to log-in to session manager.");
  }
  bool logged = false;
  for (const std::string& m : log.messages()) {
    // Collects the result instead of leaving the loop at the first hit, so that every line is also
    // searched for the password.
    logged = logged || m.rfind("fail to log-in: ", 0) == 0;
    EXPECT_EQ(m.find("pw-secret"), std::string::npos) << m;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ClientSessionTest, DatasetOperationsAnswerAsTheirTables) {
  auto session = login();
  // The owner given here must lose to the session's account, and the name has a letter outside
  // ASCII to show that UTF-8 text comes back unchanged.
  Json created = session->create_dataset(Json{{"name", "Gärten"}, {"owner", "someone else"}}, Json::object());
  ASSERT_EQ(created["code"], 0) << created;
  EXPECT_EQ(created["message"], "Success");
  const std::string id = created["body"]["id"];
  EXPECT_EQ(created["body"]["owner"], session->account_id());  // forced

  Json meta = session->get_dataset_meta(id);
  EXPECT_EQ(meta["body"]["name"], "Gärten");
  // Kept to prove later that an update cannot move the dataset's directory.
  const Json stored_work_dir = meta["body"]["work_dir"];

  // Of these keys only name and meta may take effect. The owner is tried plainly, in quotes and as
  // a dotted path, since a filter on the exact key alone would let the other two through. The id
  // and work_dir must be dropped as well, without making the update fail.
  Json updated = session->update_dataset(id, Json{{"name", "renamed"},
                                                  {"owner", "x"},
                                                  {"\"owner\"", "y"},
                                                  {"owner.deep", "z"},
                                                  {"id", "other"},
                                                  {"work_dir", "/tmp"},
                                                  {"meta", {{"owner", "kept"}}}});
  // Comparing the whole reply also proves that it has no body key.
  EXPECT_EQ(updated, (Json{{"code", 0}, {"message", "Success"}}));
  meta = session->get_dataset_meta(id);
  EXPECT_EQ(meta["body"]["name"], "renamed");
  EXPECT_EQ(meta["body"]["owner"], session->account_id());
  EXPECT_EQ(meta["body"]["id"], id);
  EXPECT_EQ(meta["body"]["work_dir"], stored_work_dir);
  EXPECT_EQ(meta["body"]["meta"]["owner"], "kept");  // nested members stay

  Json all = session->get_all_datasets_meta();
  ASSERT_TRUE(all["body"].is_array());
  EXPECT_EQ(all["body"].size(), 1u);
  // The list leaves the items out; get_dataset_items() is the call that returns them.
  EXPECT_FALSE(all["body"][0].contains("items"));

  struct Case {
    std::string name;
    Json reply;
    Json expected;  // code and message, and body when the key is there
  };
  // The calls run while this list is built, and a braced list is evaluated from left to right. The
  // order is therefore part of the test: the items and update rows need the dataset to exist,
  // "delete" removes it, and "delete again" must then fail. The row with nothing left sends only
  // an owner, which is dropped, so an empty update counts as a failure.
  const std::vector<Case> cases = {
      {"unknown meta", session->get_dataset_meta("nothing"), Json{{"code", 0}, {"message", "Success"}, {"body", nullptr}}},
      {"items of unknown", session->get_dataset_items("nothing"), Json{{"code", 0}, {"message", "Success"}, {"body", Json::array()}}},
      {"items of the dataset", session->get_dataset_items(id), Json{{"code", 0}, {"message", "Success"}, {"body", Json::array()}}},
      {"update unknown", session->update_dataset("nothing", Json{{"name", "n"}}), Json{{"code", -1}, {"message", "Fail to update dataset"}}},
      {"update with nothing left", session->update_dataset(id, Json{{"owner", "x"}}), Json{{"code", -1}, {"message", "Fail to update dataset"}}},
      {"delete", session->delete_dataset(id), Json{{"code", 0}, {"message", "Success"}}},
      {"delete again", session->delete_dataset(id), Json{{"code", -1}, {"message", "Fail to delete dataset"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, c.expected) << c.name;

  // A number is not a record, so the reply is a failure with a message and no body, and nothing is
  // thrown.
  Json not_mapping = session->create_dataset(Json(5));
  EXPECT_EQ(not_mapping["code"], -1);
  EXPECT_TRUE(not_mapping["message"].is_string());
  EXPECT_FALSE(not_mapping.contains("body"));
  Json bad_update = session->update_dataset(id, Json{{"a", 1}, {"a.b", 2}});  // flattens twice to one path
  EXPECT_EQ(bad_update["code"], -1);
  EXPECT_FALSE(bad_update.contains("body"));
}

TEST_F(ClientSessionTest, TasksAreTheWholeViewWhateverTheFilter) {
  auto session = login();
  store_task("t1", session->account_id());
  store_task("t2", session->account_id());
  // Belongs to another account, so it must stay out of the list, which holds 2 of the 3 stored
  // tasks.
  store_task("t3", "another account");
  Json active = session->get_tasks();
  Json any = session->get_tasks("nothing of the sort");
  ASSERT_TRUE(active["body"].is_array());
  EXPECT_EQ(active["body"].size(), 2u);
  EXPECT_EQ(active, any);
  EXPECT_EQ(session->get_task_by_id("t1")["body"]["id"], "t1");
  // A task of another account reads just like an unknown one: success with a null body. The caller
  // cannot learn that it exists.
  EXPECT_EQ(session->get_task_by_id("t3"), (Json{{"code", 0}, {"message", "Success"}, {"body", nullptr}}));
}

TEST_F(ClientSessionTest, ArgumentRecordsThatFailAndCallsThatDoNotComplete) {
  auto session = login();
  // Hides the fixture's log of the same name and holds only errors from here on.
  core::testing::LogCapture log(core::ERROR);
  // The password sits two levels down, under para and source, so masking has to reach nested
  // members.
  const Json source{{"type", 0}, {"credentials", "pa55word"}};
  Json bad_task = session->create_task(Json{{"schema_id", "short"}, {"state", 0}, {"para", {{"source", source}}}});
  EXPECT_EQ(bad_task["code"], -1);
  EXPECT_EQ(bad_task["message"].get<std::string>().rfind("Invalid task parameter: ", 0), 0u);
  // Neither the message (which the bridge logs too) nor the log line shows the credentials.
  EXPECT_EQ(bad_task["message"].get<std::string>().find("pa55word"), std::string::npos);
  // The key stays visible and only its value is masked, so the message still shows which fields
  // were sent.
  EXPECT_NE(bad_task["message"].get<std::string>().find("\"credentials\": \"***\""), std::string::npos);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().front().rfind("Invalid task parameter: ", 0), 0u);
  for (const std::string& line : log.messages()) EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
  ASSERT_TRUE(bad_task["body"].is_object());
  EXPECT_EQ(bad_task["body"].size(), 1u);
  EXPECT_TRUE(bad_task["body"]["details"].is_string());
  EXPECT_EQ(session->create_task(Json("x"))["code"], -1);
  // The command is missing. The reply quotes the record that was sent, so the caller can see what
  // was wrong with it.
  Json bad_control = session->control_task(Json{{"task_id", "t"}});
  EXPECT_EQ(bad_control, (Json{{"code", -1}, {"message", "Wrong request format: {\"task_id\": \"t\"}"}}));
  Json bad_request = session->request_dataset(Json(3));
  EXPECT_EQ(bad_request, (Json{{"code", -1}, {"message", "Wrong request format: 3"}}));
  // Again no command, this time with a password to mask. The expected text has task_id before
  // para, so the keys keep the order in which they were given and are not sorted.
  EXPECT_EQ(session->control_task(Json{{"task_id", "t"}, {"para", {{"credentials", "pa55word"}}}})["message"],
            "Wrong request format: {\"task_id\": \"t\", \"para\": {\"credentials\": \"***\"}}");

  // From here the service no longer answers. The records below are well formed, so each failure
  // comes from the call itself and must give a fixed reply, not an exception.
  service->quit();
  const Json task{{"schema_id", "tolvo_demo_steps"}, {"state", 0}};
  EXPECT_EQ(session->create_task(task), (Json{{"code", -1}, {"message", "Fail to create task"}}));
  EXPECT_EQ(session->delete_task("t"), (Json{{"code", -1}, {"message", "Fail to delete task"}}));
  // Control and dataset requests are expected to fail with the same text as create_task, so the
  // message alone does not tell which of the three failed.
  EXPECT_EQ(session->control_task(Json{{"task_id", "t"}, {"command", 4}}),
            (Json{{"code", -1}, {"message", "Fail to create task"}}));
  EXPECT_EQ(session->request_dataset(Json{{"dataset_id", "d"}, {"request_body", Json::object()}}),
            (Json{{"code", -1}, {"message", "Fail to create task"}}));
}

}  // namespace
}  // namespace tolvo::client
