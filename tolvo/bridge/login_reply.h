#pragma once
// The bridge's answer to a successful login: the session's identity and the account's tasks and
// datasets, newest first, as the bridge's ClientLoginReply.
#include <optional>
#include <string>

#include "tolvo/core/util/json.h"

namespace tolvo::bridge {

using core::Json;

struct LoginReplyBuild {
  std::optional<Json> reply;        // {"code": 0, "message": "Success", "body": the record}
  std::optional<Json> plain_error;  // "failed to create session", written as a plain line
  std::optional<std::string> fatal; // the process ends with status 1
  size_t task_count = 0;
  size_t dataset_count = 0;
};

// `tasks_reply` and `datasets_reply` are the replies of get_tasks and get_all_datasets_meta: a
// reply without `body` gives an empty list; a null body or one that is not a list is fatal. An
// item that does not validate as its record (TaskProperties, Dataset) is left out and logged
// at warning level with its id. Each list is sorted by `time_created` (the record's default 0.0
// where an item has none), largest first, keeping the listed order of equal times.
LoginReplyBuild build_login_reply(const std::string& session_id, const std::string& token,
                                  const std::string& account_id, const Json& tasks_reply,
                                  const Json& datasets_reply);

}  // namespace tolvo::bridge
