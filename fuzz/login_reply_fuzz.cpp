// The bridge's login reply, built from the session service's replies to get_tasks and
// get_all_datasets_meta. The input is JSON: a list [tasks reply, datasets reply], or one value
// taken as the tasks reply beside an empty datasets list. What must hold: nothing throws; the
// build ends in exactly one of the reply, the plain error and the fatal end; a reply's body
// builds again as the login reply record to the same JSON, its lists newest first and counted,
// and both replies are written as one line that reads back the same.
#include <string>

#include "fuzz/bridge_fuzz_support.h"
#include "tolvo/bridge/bridge_records.h"
#include "tolvo/bridge/login_reply.h"

namespace {

using tolvo::core::Json;

Json time_of(const Json& item) { return item.is_object() ? item.value("time_created", Json()) : Json(); }

// Numbers stay numbers through the records, so a list whose times were all numbers must come out
// newest first (text times may be read as numbers, which orders them otherwise).
bool all_number_times(const Json& reply) {
  if (!reply.is_object() || !reply.contains("body") || !reply["body"].is_array()) return false;
  for (const Json& item : reply["body"]) {
    if (!time_of(item).is_number()) return false;
  }
  return true;
}

void expect_listed(const Json& list, size_t count, bool ordered, const std::string& shown) {
  if (!list.is_array() || list.size() != count) tolvo::fuzz::fail("a listed count differs from its list", shown);
  if (!ordered) return;
  for (size_t i = 1; i < list.size(); ++i) {
    if (time_of(list[i - 1]).get<double>() < time_of(list[i]).get<double>())
      tolvo::fuzz::fail("a list that is not newest first", shown);
  }
}

}  // namespace

TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Json> input = tolvo::fuzz::parse_json(tolvo::fuzz::bytes_text(data, size));
  if (!input) return 0;
  const std::string shown = tolvo::core::write_json(*input).substr(0, 2000);
  const Json empty = Json{{"code", 0}, {"message", "Success"}, {"body", Json::array()}};
  const bool pair = input->is_array() && input->size() == 2;
  const Json& tasks = pair ? (*input)[0] : *input;
  const Json& datasets = pair ? (*input)[1] : empty;

  tolvo::bridge::LoginReplyBuild built;
  try {
    built = tolvo::bridge::build_login_reply("sid", "tok", "acc", tasks, datasets);
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(std::string("building the login reply threw: ") + e.what(), shown);
  }
  if (int(built.reply.has_value()) + int(built.plain_error.has_value()) + int(built.fatal.has_value()) != 1)
    tolvo::fuzz::fail("not exactly one outcome", shown);
  if (built.plain_error) tolvo::fuzz::expect_reply_form("the plain error", *built.plain_error);
  if (!built.reply) return 0;

  tolvo::fuzz::expect_reply_form("the login reply", *built.reply);
  const Json& body = (*built.reply)["body"];
  try {
    const tolvo::bridge::ClientLoginReply again(body);
    tolvo::fuzz::expect_same_json("the login reply built again", body, again.to_json(true));
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(std::string("the login reply does not build again: ") + e.what(), shown);
  }
  expect_listed(body["active_tasks"], built.task_count, all_number_times(tasks), shown);
  expect_listed(body["datasets"], built.dataset_count, all_number_times(datasets), shown);
  return 0;
}
