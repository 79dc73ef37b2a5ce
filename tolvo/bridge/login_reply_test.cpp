/*
 * Checks build_login_reply from the outside: the tests make task and dataset documents, wrap them
 * as store replies with a body and look at the returned build. Both the order of a list and the
 * absence of a left-out document are read from the ids of its items. A build that should succeed
 * has its reply set; one whose list is null or no list has fatal set and no reply. The warnings
 * about skipped documents are read from a log capture, which has to exist before the build runs.
 */
#include "tolvo/bridge/login_reply.h"

#include <gtest/gtest.h>

#include "tolvo/bridge/bridge_test_support.h"
#include "tolvo/bridge/reply_lines.h"

namespace tolvo::bridge {
namespace {

// With the default schema id the task validates, so a test can spoil one field at a time. The
// record does not declare extra; it is there to show that such fields reach the reply.
Json task(const std::string& id, double time_created, const std::string& schema_id = "tolvo_demo_steps") {
  return Json{{"id", id}, {"schema_id", schema_id}, {"state", 4}, {"time_created", time_created}, {"extra", 1}};
}

Json dataset(const std::string& id, double time_created, const std::string& name = "d") {
  return Json{{"id", id}, {"name", name}, {"time_created", time_created}};
}

// The builder reads only body, so code and message just give the usual shape. The fatal cases pass
// an items value that is no list.
Json listed(const Json& items) { return Json{{"code", 0}, {"message", "Success"}, {"body", items}}; }

// Every id must be text: the conversion to std::string throws for another kind.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item["id"]);
  return out;
}

TEST(LoginReply, EmptyListsGiveTheIdentityAndNoProfiles) {
  // The dataset reply has no body, which counts as an empty list and not as a fatal one, although
  // its code is -1.
  LoginReplyBuild built = build_login_reply("sid", "tok", "acc", listed(Json::array()), Json{{"code", -1}, {"message", "x"}});
  ASSERT_TRUE(built.reply);
  // Compared as text, so the order of the keys and the separators count too.
  EXPECT_EQ(json_line_text(*built.reply),
            R"({"code": 0, "message": "Success", "body": {"session_id": "sid", "token": "tok", "account_id": "acc", )"
            R"("active_tasks": [], "datasets": []}})");
}

TEST(LoginReply, NewestFirstStableAndItemsAsTheirRecords) {
  Json tasks = Json::array({task("a", 5), task("b", 5), task("c", 9), task("d", 1)});
  Json datasets = Json::array({dataset("x", 1, "Gärten"), dataset("y", 2)});
  LoginReplyBuild built = build_login_reply("sid", "tok", "acc", listed(tasks), listed(datasets));
  ASSERT_TRUE(built.reply);
  const Json& body = (*built.reply)["body"];
  // The times are 5, 5, 9 and 1: c leads with 9, a stays ahead of b because the sort is stable,
  // and d comes last.
  EXPECT_EQ(ids(body["active_tasks"]), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(ids(body["datasets"]), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(built.task_count, 4u);
  EXPECT_EQ(built.dataset_count, 2u);
  // Declared fields filled in, undeclared kept, nulls left out.
  EXPECT_EQ(body["active_tasks"][0]["priority"], 0);
  EXPECT_EQ(body["active_tasks"][0]["extra"], 1);
  EXPECT_FALSE(body["active_tasks"][0].contains("progress"));
  EXPECT_FALSE(body["datasets"][0].contains("group"));
  EXPECT_NE(json_line_text(*built.reply).find("\"name\": \"Gärten\""), std::string::npos);
}

// The expected order is b (2^64 - 1), d (2^53 + 1), e (2^53), c (0.5), a (-1). Cast to a signed
// integer, b would become -1 and leave the front; d and e differ by one, which a double cannot
// tell apart.
TEST(LoginReply, NumbersOfEveryKindSortByTheirValue) {
  // Integers past the signed range, negative integers and floats in one list.
  Json tasks = Json::parse(R"([{"id": "a", "time_created": -1}, {"id": "b", "time_created": 18446744073709551615},
                               {"id": "c", "time_created": 0.5}, {"id": "d", "time_created": 9007199254740993},
                               {"id": "e", "time_created": 9007199254740992.0}])");
  // The literals carry just an id and a time. A task without a schema id does not validate and
  // would be left out before the sort.
  for (Json& t : tasks) t.update(Json{{"schema_id", "tolvo_demo_steps"}, {"state", 4}});
  LoginReplyBuild built = build_login_reply("sid", "tok", "acc", listed(tasks), listed(Json::array()));
  ASSERT_TRUE(built.reply) << built.fatal.value_or("") << (built.plain_error ? built.plain_error->dump() : "");
  EXPECT_EQ(ids((*built.reply)["body"]["active_tasks"]), (std::vector<std::string>{"b", "d", "e", "c", "a"}));
}

// A stored document that does not validate never fails the login: it is left out, with a
// warning naming it, and the rest is listed as usual.
TEST(LoginReply, DocumentsThatDoNotValidateAreLeftOutAndLogged) {
  // One of the two documents is null in each case, and the checks below use that to tell which
  // kind the warning must name.
  struct Case {
    std::string name;
    Json task;     // one bad task among two good ones, or null
    Json dataset;  // one bad dataset among two good ones, or null
  };
  const std::vector<Case> cases = {
      {"schema id too short", task("bad", 3, "short"), nullptr},
      {"task without a schema", Json{{"id", "bad"}, {"time_created", 3}}, nullptr},
      {"task time as text", [] {
         // task() takes its time as a double, so the text has to be put in afterwards.
         Json t = task("bad", 3);
         t["time_created"] = "yesterday";
         return t;
       }(), nullptr},
      {"task that is no mapping", Json(7), nullptr},
      {"unknown dataset state", nullptr, Json{{"id", "bad"}, {"state", 99}, {"time_created", 3}}},
      {"dataset time as text", nullptr, Json{{"id", "bad"}, {"time_created", "yesterday"}}},
      {"dataset of an unknown type", nullptr, Json{{"id", "bad"}, {"type", "x"}, {"time_created", 3}}},
      {"dataset id of another kind", nullptr, Json{{"id", 5}, {"time_created", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json tasks = Json::array({task("t1", 1), task("t2", 2)});
    Json datasets = Json::array({dataset("d1", 1), dataset("d2", 2)});
    // The bad document goes between the good ones, so the loop has to carry on after the failure
    // to reach the last one.
    if (!c.task.is_null()) tasks.insert(tasks.begin() + 1, c.task);
    if (!c.dataset.is_null()) datasets.insert(datasets.begin() + 1, c.dataset);
    // Made anew for each case and before the build, which is what logs the warning.
    testing::LogCapture log;
    LoginReplyBuild built = build_login_reply("s", "t", "a", listed(tasks), listed(datasets));
    ASSERT_TRUE(built.reply) << built.fatal.value_or("") << (built.plain_error ? built.plain_error->dump() : "");
    EXPECT_FALSE(built.fatal);
    EXPECT_FALSE(built.plain_error);
    const Json& body = (*built.reply)["body"];
    EXPECT_EQ(ids(body["active_tasks"]), (std::vector<std::string>{"t2", "t1"}));
    EXPECT_EQ(ids(body["datasets"]), (std::vector<std::string>{"d2", "d1"}));
    EXPECT_EQ(built.task_count, 2u);
    EXPECT_EQ(built.dataset_count, 2u);
    const std::string what = c.task.is_null() ? "stored dataset " : "stored task ";
    // The warning shows a text id as it stands, the number 5 as its JSON text, and the bare 7,
    // which is no object, as having no id.
    const std::string id = c.task.is_null() ? (c.dataset["id"].is_string() ? "bad" : "5")
                                            : (c.task.is_object() ? "bad" : "(without an id)");
    bool logged = false;
    // rfind at position 0 tests for a prefix; the validation error's own wording, which comes
    // later in the message, is not fixed here.
    for (const std::string& m : log.messages()) logged = logged || m.rfind(what + id + " does not validate", 0) == 0;
    EXPECT_TRUE(logged);
  }
  // A document without a time validates (the record's default) and sorts as the oldest.
  LoginReplyBuild untimed = build_login_reply("s", "t", "a", listed(Json::array()),
                                              listed(Json::array({Json{{"id", "u"}}, dataset("d", -1)})));
  ASSERT_TRUE(untimed.reply);
  // The missing time counts as 0.0, which is larger than -1, so u comes before d.
  EXPECT_EQ(ids((*untimed.reply)["body"]["datasets"]), (std::vector<std::string>{"u", "d"}));
}

// Only a list that is missing altogether (the store could not be read) ends the start.
TEST(LoginReply, AListThatIsNullOrNoListIsFatal) {
  for (const Json& body : {Json(nullptr), Json::object()}) {
    SCOPED_TRACE(body.dump());
    LoginReplyBuild built = build_login_reply("s", "t", "a", listed(body), listed(Json::array()));
    EXPECT_TRUE(built.fatal);
    EXPECT_FALSE(built.reply);
    // A bad task list ends the build before the datasets are looked at, so the dataset check needs
    // a good task list to be reached.
    built = build_login_reply("s", "t", "a", listed(Json::array()), listed(body));
    EXPECT_TRUE(built.fatal);
    EXPECT_FALSE(built.reply);
  }
}

}  // namespace
}  // namespace tolvo::bridge
