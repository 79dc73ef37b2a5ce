#include "tolvo/bridge/login_reply.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "tolvo/bridge/bridge_records.h"
#include "tolvo/bridge/reply_lines.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/service/failure_text.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/util/log_quote.h"

namespace tolvo::bridge {

namespace {

// Orders two times by their value. Numbers compare exactly across their kinds: the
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

// The id a skipped document names, for its log line.
std::string id_text(const Json& item) {
  if (item.is_object() && item.contains("id")) {
    const Json& id = item["id"];
    return core::cap_log_quote(id.is_string() ? id.get_ref<const std::string&>() : core::write_json(id));
  }
  return "(without an id)";
}

// The reply's list of the documents that validate as `Item`, sorted newest first, or nullopt with
// *fatal set when the list itself is missing (a store that could not be read). A document that
// does not validate (one written by hand, or by an older program) is skipped with a warning:
// one bad document must not lock the account out.
template <typename Item>
std::optional<Json> valid_items_newest_first(const Json& reply, const char* what, std::optional<std::string>* fatal) {
  if (!reply.is_object() || !reply.contains("body")) return Json::array();
  const Json& body = reply["body"];
  if (!body.is_array()) {
    *fatal = std::string("the ") + what + " list is " + (body.is_null() ? "null" : "not a list");
    return std::nullopt;
  }
  std::vector<Json> items;
  items.reserve(body.size());
  for (const Json& item : body) {
    try {
      Item checked(item);
    } catch (const std::exception& e) {
      TLOG_WARNING("stored " + std::string(what) + " " + id_text(item) +
                   " does not validate and is left out of the login reply: " + core::cap_log_quote(e.what()));
      continue;
    }
    items.push_back(item);
  }
  // A valid document's time is a number; one without a time counts as the record's default.
  auto time_of = [](const Json& item) { return item.contains("time_created") ? item["time_created"] : Json(0.0); };
  std::stable_sort(items.begin(), items.end(),
                   [&](const Json& a, const Json& b) { return time_less(time_of(b), time_of(a)); });
  return Json(items);
}

}  // namespace

LoginReplyBuild build_login_reply(const std::string& session_id, const std::string& token,
                                  const std::string& account_id, const Json& tasks_reply,
                                  const Json& datasets_reply) {
  LoginReplyBuild out;
  std::optional<Json> tasks = valid_items_newest_first<core::TaskProperties>(tasks_reply, "task", &out.fatal);
  if (!tasks) return out;
  std::optional<Json> datasets = valid_items_newest_first<core::Dataset>(datasets_reply, "dataset", &out.fatal);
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
