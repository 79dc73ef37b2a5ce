/*
 * Checks the command loop through its replies, the calls that reach the operations, and its log
 * lines. Most cases call `handle` directly on a loop over an echo table, whose operations return
 * the name and arguments they received, so a reply shows what argument checking passed on. The
 * cases for `run` fill the queue beforehand and run the loop on the test's own thread, so the
 * queue must hold a logout with the right token or an end marker for the loop to stop.
 */
#include "tolvo/bridge/command_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvo/bridge/bridge_test_support.h"
#include "tolvo/bridge/reply_lines.h"

namespace tolvo::bridge {
namespace {

using testing::LogCapture;
using testing::Pipe;

const std::string kToken = "good-token";

RpcRequest request(const std::string& name, const Json& args, const std::string& token = kToken) {
  Json r{{"session_token", token}, {"request", name}};
  // A discarded value stands for "leave the key out", which keeps a missing `args` apart from one
  // that is null.
  if (!args.is_discarded()) r["args"] = args;
  return RpcRequest(r);
}

const Json kNoArgs = Json(Json::value_t::discarded);

// Every operation of the protocol answers its name and the arguments it was given; "throws"
// arguments make it throw.
OperationTable echo_table(std::vector<std::string>* calls = nullptr) {
  // The operations keep the `calls` pointer, so the vector has to outlive the table made from
  // them.
  std::map<std::string, OperationRun> runs;
  for (const auto& [name, parameters] : operation_parameters()) {
    runs[name] = [name, calls](const Json& args) -> Json {
      if (calls) calls->push_back(name);
      // The key is tested first because `[]` on a const mapping must not be used with a missing
      // key.
      if (args.contains("task_id") && args["task_id"] == "throws") throw std::runtime_error("it broke");
      return Json{{"code", 0}, {"message", "Success"}, {"body", Json{{"op", name}, {"args", args}}}};
    };
  }
  return make_operation_table(runs);
}

Json reply_to(const CommandItem& item, bool* quit = nullptr) {
  CommandQueue queue;
  // The descriptor can be -1 because `handle` returns the reply and leaves the writing to `run`.
  CommandLoop loop(queue, kToken, echo_table(), -1);
  bool q = false;
  std::optional<Json> reply = loop.handle(item, quit ? quit : &q);
  // This text stands in for an item without a reply, so a caller can tell that case from a real
  // reply, which is a mapping.
  return reply ? *reply : Json("<no reply>");
}

TEST(CommandLoop, ErrorRepliesOfTheLoop) {
  struct Case {
    std::string name;
    CommandItem item;
    std::string message;  // expected message
    bool detail;          // a body holding only "detail"
  };
  const std::vector<Case> cases = {
      {"frame failure", std::string("failed to parse message, content: x..."),
       "invalid message: failed to parse message, content: x...", false},
      {"wrong token", request("get_tasks", Json::object(), "other"), "invalid session token", false},
      {"empty token", request("get_tasks", Json::object(), ""), "invalid session token", false},
      {"unknown name", request("nothing", Json::object()), "there is no this command", false},
      {"letter case counts", request("Get_Tasks", Json::object()), "there is no this command", false},
      {"a property is no command", request("token", Json::object()), "there is no this command", false},
      {"subscription is no command", request("subscribe_change", Json::object()), "there is no this command", false},
      {"unsubscription is no command", request("unsubscribe_change", Json::object()), "there is no this command", false},
      {"members of the class are no commands", request("_log_in", Json::object()), "there is no this command", false},
      {"args missing", request("get_all_datasets_meta", kNoArgs), "invalid command", true},
      {"args null", request("get_all_datasets_meta", nullptr), "invalid command", true},
      {"unknown key", request("delete_task", Json{{"task_id", "a"}, {"force", true}}), "invalid command", true},
      {"required argument missing", request("delete_task", Json::object()), "invalid command", true},
      {"update that is not a mapping", request("update_dataset", Json{{"dataset_id", "d"}, {"update", "x"}}),
       "invalid command", true},
  };
  for (const Case& c : cases) {
    Json reply = reply_to(c.item);
    EXPECT_EQ(reply["code"], -1) << c.name;
    EXPECT_EQ(reply["message"], c.message) << c.name;
    // Cases with `detail` set are the argument errors built by `error_reply`; their wording is
    // left open and only the shape of the body is checked.
    if (c.detail) {
      ASSERT_TRUE(reply["body"].is_object()) << c.name;
      EXPECT_EQ(reply["body"].size(), 1u) << c.name;
      EXPECT_TRUE(reply["body"]["detail"].is_string()) << c.name;
    } else {
      EXPECT_TRUE(reply["body"].is_null()) << c.name;
      // Compares the serialised text as well, since looking the key up would not show that `body`
      // is written last.
      EXPECT_TRUE(json_line_text(reply).ends_with(", \"body\": null}")) << c.name;
    }
  }
}

TEST(CommandLoop, ArgumentsDefaultsAndKinds) {
  // Only the required argument is sent; the other three values in the expected mapping come from
  // the parameter table.
  Json items = reply_to(request("get_dataset_items", Json{{"dataset_id", "d"}}));
  EXPECT_EQ(items["body"]["args"], Json::parse(R"({"dataset_id": "d", "start": 0, "count": -1, "keep_order": true})"));
  EXPECT_EQ(reply_to(request("get_all_datasets_meta", Json::object()))["code"], 0);
  EXPECT_EQ(reply_to(request("get_tasks", Json::object()))["body"]["args"], Json::parse(R"({"filter": "active"})"));
  EXPECT_EQ(reply_to(request("create_dataset", Json{{"dataset", 5}}))["body"]["args"],
            Json::parse(R"({"dataset": 5, "options": null})"));  // mapping arguments reach the operation

  // A text, integer or boolean parameter of another kind: -1 naming the parameter, nothing runs.
  for (const RpcRequest& r : {request("delete_task", Json{{"task_id", 7}}),
                              request("get_dataset_items", Json{{"dataset_id", "d"}, {"start", "0"}}),
                              request("get_dataset_items", Json{{"dataset_id", "d"}, {"count", 1.5}}),
                              request("get_dataset_items", Json{{"dataset_id", "d"}, {"keep_order", 1}}),
                              request("get_tasks", Json{{"filter", nullptr}})}) {
    // A new list for each request, so a call recorded for one cannot hide in the next.
    std::vector<std::string> calls;
    CommandQueue queue;
    CommandLoop loop(queue, kToken, echo_table(&calls), -1);
    bool quit = false;
    Json reply = *loop.handle(r, &quit);
    EXPECT_EQ(reply["code"], -1) << r.to_text();
    // The key must be absent, not null: indexing a missing key would also look null, so `contains`
    // is used.
    EXPECT_FALSE(reply.contains("body")) << r.to_text();
    const std::string message = reply["message"];
    // Finds the argument at fault: when `dataset_id` comes first it is the valid one and the last
    // key is meant, as with `start`; otherwise the first key is, as with `task_id`. A new request
    // in this list has to keep to that pattern.
    std::string named = r.args().begin().key() == "dataset_id" ? std::prev(r.args().end()).key() : r.args().begin().key();
    EXPECT_NE(message.find(named), std::string::npos) << message;
    // The kind is checked before the operation runs, so the echo table must have recorded nothing.
    EXPECT_TRUE(calls.empty()) << r.to_text();
  }

  // An operation that throws is answered -1 with a description.
  Json thrown = reply_to(request("delete_task", Json{{"task_id", "throws"}}));
  EXPECT_EQ(thrown["code"], -1);
  EXPECT_EQ(thrown["message"], "Exception('it broke')");
}

TEST(CommandLoop, LogoutEndOfInputAndTheReplyLines) {
  Pipe out;
  CommandQueue queue;
  std::vector<std::string> calls;
  CommandLoop loop(queue, kToken, echo_table(&calls), out.write_fd);
  queue.put(std::string());                                      // no reply
  // The non-ASCII id shows that the reply line carries the character itself and not an escape.
  queue.put(request("delete_task", Json{{"task_id", "é"}}));
  queue.put(request("logout", Json::object(), "wrong"));          // refused: the loop goes on
  queue.put(request("get_tasks", Json::object()));
  // Null arguments do not turn this into "invalid command", because the unknown name is found
  // first.
  queue.put(request("logout", nullptr));
  queue.put(request("get_tasks", Json::object()));                // never taken
  LogCapture log;
  EXPECT_EQ(loop.run(), CommandLoop::End::LOGOUT);
  // `read_all` reads until the write end is closed, so without this it would wait forever.
  out.close_write();
  // Five items are taken but four lines come out, as the empty text has no reply.
  EXPECT_EQ(out.read_all(),
            "{\"code\": 0, \"message\": \"Success\", \"body\": {\"op\": \"delete_task\", \"args\": {\"task_id\": \"é\"}}}\n"
            "{\"code\": -1, \"message\": \"invalid session token\", \"body\": null}\n"
            "{\"code\": 0, \"message\": \"Success\", \"body\": {\"op\": \"get_tasks\", \"args\": {\"filter\": \"active\"}}}\n"
            "{\"code\": -1, \"message\": \"there is no this command\", \"body\": null}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"delete_task", "get_tasks"}));
  std::vector<std::string> lines = log.messages();
  // Three lines for four replies: the request with the wrong token is answered but not logged.
  EXPECT_EQ(lines, (std::vector<std::string>{"handled \"delete_task\" -> 0: Success",
                                             "handled \"get_tasks\" -> 0: Success",
                                             "handled \"logout\" -> -1: there is no this command"}));

  CommandQueue ended;
  ended.put(EndOfInput{});
  // No reply is written for the end marker, so this loop needs no real descriptor.
  CommandLoop loop2(ended, kToken, echo_table(), -1);
  EXPECT_EQ(loop2.run(), CommandLoop::End::END_OF_INPUT);
}

TEST(CommandLoop, TheLogLineOfARequestIsCappedAndShowsNoHexadecimalRun) {
  // A name the table does not hold is answered as sent, and logged capped and masked.
  const std::string name = "get_" + std::string(64, 'a') + "_" + std::string(5000, 'x');
  LogCapture log;
  EXPECT_EQ(reply_to(request(name, Json::object()))["message"], "there is no this command");
  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  // The 64 letters "a" count as a hexadecimal run and become 64 asterisks, while "x" is no
  // hexadecimal digit and stays.
  EXPECT_EQ(lines[0].rfind("handled \"get_" + std::string(64, '*') + "_xxx", 0), 0u) << lines[0].substr(0, 200);
  EXPECT_EQ(lines[0].find(std::string(8, 'a')), std::string::npos);
  // The name alone has 4 + 64 + 1 + 5000 = 5069 characters, so a line below 1100 proves that it
  // was cut.
  EXPECT_LT(lines[0].size(), 1100u);
}

TEST(CommandLoop, TableRefusesNamesOutsideTheProtocol) {
  // logout belongs to the loop itself: `handle` recognises the name, and the table must not offer
  // an operation for it.
  EXPECT_THROW(make_operation_table({{"logout", [](const Json&) { return Json::object(); }}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace tolvo::bridge
