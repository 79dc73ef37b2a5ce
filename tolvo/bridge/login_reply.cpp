#include "tolvo/bridge/login_reply.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "tolvo/bridge/bridge_records.h"
#include "tolvo/bridge/reply_lines.h"
#include "tolvo/core/service/failure_text.h"

namespace tolvo::bridge {

namespace {

// Orders two times of one kind by their value. Numbers compare exactly across their kinds: the
// JSON library's own order casts an integer past the signed range to a negative one, which
// breaks the order the sort needs (and misplaces such times). A long double holds every 64-bit
// integer and every double exactly.
static_assert(std::numeric_limits<long double>::digits >= 64);

bool time_less(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    auto value = [](const Json& v) -> long double {
      if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
      if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
      return static_cast<long double>(v.get<double>());
    };
    return value(a) < value(b);
  }
  return a < b;
}

// The reply's list sorted newest first, or nullopt with *fatal set.
std::optional<Json> sorted_list(const Json& reply, const char* what, std::optional<std::string>* fatal) {
  if (!reply.is_object() || !reply.contains("body")) return Json::array();
  const Json& body = reply["body"];
  if (!body.is_array()) {
    *fatal = std::string("the ") + what + " list is " + (body.is_null() ? "null" : "not a list");
    return std::nullopt;
  }
  for (const Json& item : body) {
    if (!item.is_object() || !item.contains("time_created")) {
      *fatal = std::string("an item of the ") + what + " list has no time_created";
      return std::nullopt;
    }
  }
  if (body.size() > 1) {
    // Times compare only with times of their own kind: numbers with numbers, text with text.
    const Json& first = body[0]["time_created"];
    for (const Json& item : body) {
      const Json& t = item["time_created"];
      const bool comparable = (t.is_number() && first.is_number()) || (t.is_string() && first.is_string());
      if (!comparable) {
        *fatal = std::string("the time_created values of the ") + what + " list cannot be compared";
        return std::nullopt;
      }
    }
  }
  std::vector<Json> items(body.begin(), body.end());
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return time_less(b["time_created"], a["time_created"]);
  });
  return Json(items);
}

}  // namespace

LoginReplyBuild build_login_reply(const std::string& session_id, const std::string& token,
                                  const std::string& account_id, const Json& tasks_reply,
                                  const Json& datasets_reply) {
  LoginReplyBuild out;
  std::optional<Json> tasks = sorted_list(tasks_reply, "task", &out.fatal);
  if (!tasks) return out;
  std::optional<Json> datasets = sorted_list(datasets_reply, "dataset", &out.fatal);
  if (!datasets) return out;
  try {
    ClientLoginReply record(Json{{"session_id", session_id},
                                 {"token", token},
                                 {"account_id", account_id},
                                 {"active_tasks", *tasks},
                                 {"datasets", *datasets}});
    out.task_count = tasks->size();
    out.dataset_count = datasets->size();
    out.reply = Json{{"code", 0}, {"message", "Success"}, {"body", record.to_json(true)}};
  } catch (const std::exception& e) {
    out.plain_error = error_reply("failed to create session", core::failure_text(e));
  }
  return out;
}

}  // namespace tolvo::bridge
