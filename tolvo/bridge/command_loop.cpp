/*
 * Answers the front end's queued items one at a time. `run` takes an item, `handle` turns it into
 * a reply or none, and `run_request` checks the arguments against the parameter list stored with
 * the operation before calling it. Argument errors and exceptions from an operation become replies
 * with code -1, so the loop goes on after them. The table is fixed when the loop is built; only
 * the operations bound through `make_operation_table` can be run.
 */
#include "tolvo/bridge/command_loop.h"

#include <stdexcept>

#include "tolvo/bridge/reply_lines.h"
#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/log_quote.h"
#include "tolvo/core/service/failure_text.h"

namespace tolvo::bridge {

namespace {

// The body is present and null here, unlike the replies in `run_request` that have no body key at
// all. The order of the keys shows in the reply line, which the tests compare as text.
Json failure_reply(std::string message) {
  return Json{{"code", -1}, {"message", std::move(message)}, {"body", nullptr}};
}

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "mapping";
    default: return "value";
  }
}

bool has_kind(const Json& v, ArgKind kind) {
  switch (kind) {
    case ArgKind::TEXT: return v.is_string();
    // No conversion is made between kinds: 1.5 and "0" are not integers, and 1 is not a boolean.
    case ArgKind::INTEGER: return v.is_number_integer();
    case ArgKind::BOOLEAN: return v.is_boolean();
    case ArgKind::MAPPING: return v.is_object();
    case ArgKind::ANY: return true;
  }
  return true;
}

const char* wanted_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::TEXT: return "text";
    case ArgKind::INTEGER: return "an integer";
    case ArgKind::BOOLEAN: return "a boolean";
    case ArgKind::MAPPING: return "a mapping";
    case ArgKind::ANY: return "any value";
  }
  return "";
}

}  // namespace

const std::vector<std::pair<std::string, std::vector<Parameter>>>& operation_parameters() {
  using P = Parameter;
  // A `Json(nullptr)` default is still a default, so `options` may be left out; `std::nullopt` is
  // what makes a parameter required.
  static const std::vector<std::pair<std::string, std::vector<Parameter>>> table = {
      {"create_task", {P{"task", ArgKind::ANY, std::nullopt}}},
      {"delete_task", {P{"task_id", ArgKind::TEXT, std::nullopt}}},
      {"control_task", {P{"control_request", ArgKind::ANY, std::nullopt}}},
      {"get_tasks", {P{"filter", ArgKind::TEXT, Json("active")}}},
      {"get_task_by_id", {P{"task_id", ArgKind::TEXT, std::nullopt}}},
      {"create_dataset", {P{"dataset", ArgKind::ANY, std::nullopt}, P{"options", ArgKind::ANY, Json(nullptr)}}},
      {"update_dataset", {P{"dataset_id", ArgKind::TEXT, std::nullopt}, P{"update", ArgKind::MAPPING, std::nullopt}}},
      {"delete_dataset", {P{"dataset_id", ArgKind::TEXT, std::nullopt}}},
      {"get_all_datasets_meta", {}},
      {"get_dataset_meta", {P{"dataset_id", ArgKind::TEXT, std::nullopt}}},
      {"get_dataset_items",
       {P{"dataset_id", ArgKind::TEXT, std::nullopt}, P{"start", ArgKind::INTEGER, Json(0)},
        P{"count", ArgKind::INTEGER, Json(-1)}, P{"keep_order", ArgKind::BOOLEAN, Json(true)}}},
      {"request_dataset", {P{"request_body", ArgKind::ANY, std::nullopt}}},
  };
  return table;
}

OperationTable make_operation_table(const std::map<std::string, OperationRun>& runs) {
  OperationTable table;
  for (const auto& [name, run] : runs) {
    bool found = false;
    for (const auto& [known, parameters] : operation_parameters()) {
      if (known == name) {
        table.emplace(name, Operation{parameters, run});
        found = true;
      }
    }
    // A misspelt name fails here, when the table is built, instead of leaving an operation that no
    // request can reach.
    if (!found) throw std::invalid_argument("not an operation of the protocol: " + name);
  }
  return table;
}

// The queue is held by reference and has to outlive the loop. The loop does not close `reply_fd`.
CommandLoop::CommandLoop(CommandQueue& queue, std::string token, OperationTable table, int reply_fd)
    : _queue(queue), _token(std::move(token)), _table(std::move(table)), _reply_fd(reply_fd) {}

CommandLoop::End CommandLoop::run() {
  bool quit = false;
  while (!quit) {
    CommandItem item = _queue.get();
    if (std::holds_alternative<EndOfInput>(item)) return End::END_OF_INPUT;
    std::optional<Json> reply = handle(item, &quit);
    // Written before `quit` is tested again, so a logout gets its answer before the loop ends.
    if (reply) write_reply_line(_reply_fd, *reply);
  }
  return End::LOGOUT;
}

std::optional<Json> CommandLoop::handle(const CommandItem& item, bool* quit) {
  if (std::holds_alternative<EndOfInput>(item)) return std::nullopt;
  if (const std::string* text = std::get_if<std::string>(&item)) {
    // An empty text item is dropped without a reply, so a front end that counts replies gets none
    // for it.
    if (text->empty()) return std::nullopt;
    return failure_reply("invalid message: " + *text);
  }
  const RpcRequest& request = std::get<RpcRequest>(item);
  // A request with another token runs nothing, is not logged and never ends the loop.
  if (request.session_token() != _token) return failure_reply("invalid session token");
  Json reply = run_request(request);
  const std::string name = request.request();
  // Set whatever the reply says: logout is not in the protocol's table, so it is answered "there
  // is no this command" and still ends the loop.
  if (name == "logout") *quit = true;
  // Both the name and an operation's message can quote what the front end sent.
  TLOG_DEBUG_AS("command_loop", core::cap_log_quote("handled \"" + core::mask_hex_runs(name) + "\" -> " +
                                                    json_line_text(reply.value("code", Json(nullptr))) + ": " +
                                                    core::mask_hex_runs(reply.value("message", std::string()))));
  return reply;
}

Json CommandLoop::run_request(const RpcRequest& request) {
  // The name is looked up before the arguments are examined, so an unknown command gets the same
  // answer whatever its `args` hold.
  auto found = _table.find(request.request());
  if (found == _table.end()) return failure_reply("there is no this command");
  const Operation& operation = found->second;
  const Json& given = request.args();
  // This also holds for operations without parameters: get_all_datasets_meta needs an empty
  // mapping, not null.
  if (!given.is_object()) return error_reply("invalid command", "no arguments given: args is missing or null");

  Json args = Json::object();
  // Unknown keys are refused before missing ones are looked for: delete_task with only {"force":
  // true} is told of the unexpected `force`, not of the missing `task_id`.
  for (const auto& [key, value] : given.items()) {
    bool known = false;
    for (const Parameter& p : operation.parameters) known = known || p.name == key;
    if (!known) return error_reply("invalid command", "unexpected argument: " + key);
  }
  for (const Parameter& p : operation.parameters) {
    auto it = given.find(p.name);
    if (it == given.end()) {
      // Tests whether a default exists, not its value, so a null default is filled in like any
      // other.
      if (!p.default_value) return error_reply("invalid command", "missing argument: " + p.name);
      args[p.name] = *p.default_value;
      continue;
    }
    // A null that was sent is not the same as an absent key: {"filter": null} fails as text, while
    // {} gets the default "active".
    if (!has_kind(*it, p.kind)) {
      const std::string what = "argument " + p.name + " must be " + wanted_name(p.kind) + ", not " + kind_name(*it);
      // The two branches differ in shape: a wrong mapping gives "invalid command" with the detail
      // in the body, any other wrong kind gives the detail in the message and no body.
      if (p.kind == ArgKind::MAPPING) return error_reply("invalid command", what);
      return Json{{"code", -1}, {"message", "invalid argument: " + what}};
    }
    args[p.name] = *it;
  }
  try {
    Json reply = operation.run(args);
    // `handle` reads the code and message by key, so a result that is not a mapping is replaced
    // here.
    if (reply.is_object()) return reply;
    return Json{{"code", -1}, {"message", "invalid reply of the operation: not a mapping"}};
  } catch (...) {
    return Json{{"code", -1}, {"message", core::current_failure_text()}};
  }
}

}  // namespace tolvo::bridge
