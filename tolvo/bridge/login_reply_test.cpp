#include "tolvo/bridge/login_reply.h"

#include <gtest/gtest.h>

#include "tolvo/bridge/reply_lines.h"

namespace tolvo::bridge {
namespace {

Json task(const std::string& id, double time_created, const std::string& schema_id = "tolvo_demo_steps") {
  return Json{{"id", id}, {"schema_id", schema_id}, {"state", 4}, {"time_created", time_created}, {"extra", 1}};
}

Json dataset(const std::string& id, double time_created, const std::string& name = "d") {
  return Json{{"id", id}, {"name", name}, {"time_created", time_created}};
}

Json listed(const Json& items) { return Json{{"code", 0}, {"message", "Success"}, {"body", items}}; }

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item["id"]);
  return out;
}

TEST(LoginReply, EmptyListsGiveTheIdentityAndNoProfiles) {
  LoginReplyBuild built = build_login_reply("sid", "tok", "acc", listed(Json::array()), Json{{"code", -1}, {"message", "x"}});
  ASSERT_TRUE(built.reply);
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

TEST(LoginReply, NumbersOfEveryKindSortByTheirValue) {
  // Integers past the signed range, negative integers and floats in one list.
  Json tasks = Json::parse(R"([{"id": "a", "time_created": -1}, {"id": "b", "time_created": 18446744073709551615},
                               {"id": "c", "time_created": 0.5}, {"id": "d", "time_created": 9007199254740993},
                               {"id": "e", "time_created": 9007199254740992.0}])");
  for (Json& t : tasks) t.update(Json{{"schema_id", "tolvo_demo_steps"}, {"state", 4}});
  LoginReplyBuild built = build_login_reply("sid", "tok", "acc", listed(tasks), listed(Json::array()));
  ASSERT_TRUE(built.reply) << built.fatal.value_or("") << (built.plain_error ? built.plain_error->dump() : "");
  EXPECT_EQ(ids((*built.reply)["body"]["active_tasks"]), (std::vector<std::string>{"b", "d", "e", "c", "a"}));
}

TEST(LoginReply, FailuresFatalOrPlain) {
  struct Case {
    std::string name;
    Json tasks;
    bool fatal;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"schema id too short", listed(Json::array({task("a", 1, "short")})), false, true},
      {"item without time_created", listed(Json::array({Json{{"id", "a"}}})), true, false},
      {"null body", listed(nullptr), true, false},
      {"body that is no list", listed(Json::object()), true, false},
      {"times that do not compare", listed(Json::array({task("a", 1), Json{{"time_created", "x"}}})), true, false},
  };
  for (const Case& c : cases) {
    LoginReplyBuild built = build_login_reply("s", "t", "a", c.tasks, listed(Json::array()));
    EXPECT_EQ(built.fatal.has_value(), c.fatal) << c.name;
    EXPECT_EQ(built.plain_error.has_value(), c.plain) << c.name;
    EXPECT_FALSE(built.reply) << c.name;
    if (c.plain) {
      EXPECT_EQ((*built.plain_error)["message"], "failed to create session");
      EXPECT_TRUE((*built.plain_error)["body"]["detail"].is_string());
    }
  }
}

}  // namespace
}  // namespace tolvo::bridge
