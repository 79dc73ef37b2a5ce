/*
 * Maps each command name to a call on the client session: a lambda takes the arguments out of the
 * command's JSON object, converts them where the method needs a plain C++ type and returns the
 * session's reply.
 */
#include "tolvo/bridge/session_commands.h"

namespace tolvo::bridge {

// The lambdas keep a reference to the session, so it must outlive the table.
OperationTable session_operations(client::ClientSession& s) {
  // The const operator[] does not check that the key exists, and get throws on another kind, so
  // both rely on the checks made before the call. The entries capture this helper by copy, as it
  // is gone once the function returns.
  auto text = [](const Json& args, const char* name) { return args[name].get<std::string>(); };
  return make_operation_table({
      {"create_task", [&s](const Json& a) { return s.create_task(a["task"]); }},
      {"delete_task", [&s, text](const Json& a) { return s.delete_task(text(a, "task_id")); }},
      {"control_task", [&s](const Json& a) { return s.control_task(a["control_request"]); }},
      {"get_tasks", [&s, text](const Json& a) { return s.get_tasks(text(a, "filter")); }},
      {"get_task_by_id", [&s, text](const Json& a) { return s.get_task_by_id(text(a, "task_id")); }},
      {"create_dataset", [&s](const Json& a) { return s.create_dataset(a["dataset"], a["options"]); }},
      {"update_dataset", [&s, text](const Json& a) { return s.update_dataset(text(a, "dataset_id"), a["update"]); }},
      {"delete_dataset", [&s, text](const Json& a) { return s.delete_dataset(text(a, "dataset_id")); }},
      {"get_all_datasets_meta", [&s](const Json&) { return s.get_all_datasets_meta(); }},
      {"get_dataset_meta", [&s, text](const Json& a) { return s.get_dataset_meta(text(a, "dataset_id")); }},
      {"get_dataset_items",
       [&s, text](const Json& a) {
         return s.get_dataset_items(text(a, "dataset_id"), a["start"].get<int64_t>(), a["count"].get<int64_t>(),
                                    a["keep_order"].get<bool>());
       }},
      {"request_dataset", [&s](const Json& a) { return s.request_dataset(a["request_body"]); }},
  });
}

}  // namespace tolvo::bridge
