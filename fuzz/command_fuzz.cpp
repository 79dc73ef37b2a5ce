// The bridge's command loop, fed the JSON payload of a frame: read as the frame reader reads it
// (bounded parse, then the request record), then handled by the loop over every operation of the
// protocol. The operations stand in for the client session: each takes its arguments as the
// session's bindings do and answers them back. What must hold: the loop never throws; every
// reply is a mapping with an integer code and a text message, written as one line that reads
// back the same; another token runs nothing; an operation runs only with exactly its parameters,
// each of its kind; only a logout request of the session ends the loop.
#include <map>
#include <string>

#include "fuzz/bridge_fuzz_support.h"
#include "tolvo/bridge/command_loop.h"
#include "tolvo/bridge/json_input.h"

namespace {

using tolvo::bridge::ArgKind;
using tolvo::bridge::CommandItem;
using tolvo::bridge::CommandLoop;
using tolvo::bridge::CommandQueue;
using tolvo::bridge::Parameter;
using tolvo::bridge::RpcRequest;
using tolvo::core::Json;

const std::string kToken = "tok";

// Takes each argument as the session's bindings take it; a kind the loop should have refused
// fails the run.
Json take_arguments(const std::string& name, const std::vector<Parameter>& parameters, const Json& args) {
  if (!args.is_object() || args.size() != parameters.size())
    tolvo::fuzz::fail(name + ": run with other arguments than its parameters", tolvo::core::write_json(args));
  for (const Parameter& p : parameters) {
    if (!args.contains(p.name)) tolvo::fuzz::fail(name + ": run without its argument " + p.name);
    const Json& v = args[p.name];
    bool fits = true;
    switch (p.kind) {
      case ArgKind::TEXT: fits = v.is_string(); break;
      case ArgKind::INTEGER: fits = v.is_number_integer(); break;
      case ArgKind::BOOLEAN: fits = v.is_boolean(); break;
      case ArgKind::MAPPING: fits = v.is_object(); break;
      case ArgKind::ANY: break;
    }
    if (!fits) tolvo::fuzz::fail(name + ": argument " + p.name + " of another kind", tolvo::core::write_json(args));
  }
  return Json{{"code", 0}, {"message", "Success"}, {"body", args}};
}

CommandLoop& loop() {
  static CommandQueue queue;
  static CommandLoop instance = [] {
    std::map<std::string, tolvo::bridge::OperationRun> runs;
    for (const auto& [name, parameters] : tolvo::bridge::operation_parameters()) {
      runs[name] = [name = name, parameters = parameters](const Json& args) {
        if (name == "get_task_by_id" && args["task_id"] == "throw") throw std::runtime_error("thrown");
        if (name == "delete_task" && args["task_id"] == "list") return Json::array();
        return take_arguments(name, parameters, args);
      };
    }
    return CommandLoop(queue, kToken, tolvo::bridge::make_operation_table(runs), -1);
  }();
  return instance;
}

Json handle(const CommandItem& item, bool* quit, const std::string& shown) {
  try {
    std::optional<Json> reply = loop().handle(item, quit);
    if (!reply) {
      const std::string* text = std::get_if<std::string>(&item);
      if (!text || !text->empty()) tolvo::fuzz::fail("an item without a reply", shown);
      return nullptr;
    }
    tolvo::fuzz::expect_reply_form("command reply", *reply);
    return *reply;
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(std::string("the loop threw: ") + e.what(), shown);
  }
}

}  // namespace

TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tolvo::fuzz::bytes_text(data, size);
  const std::string shown(text.substr(0, 2000));
  bool quit = false;
  // A failure text of the reader gets the invalid-message reply.
  if (tolvo::core::valid_utf8(text)) {
    const Json reply = handle(CommandItem(std::string(text)), &quit, shown);
    if (quit) tolvo::fuzz::fail("a failure text ended the loop", shown);
    if (!text.empty() && reply["code"] != -1) tolvo::fuzz::fail("a failure text got a successful reply", shown);
  }

  std::optional<Json> value = tolvo::bridge::parse_json_input(text, nullptr, nullptr);
  if (!value || !value->is_object()) return 0;
  std::optional<RpcRequest> request;
  try {
    request.emplace(*value);
  } catch (const tolvo::core::RecordError&) {
    return 0;
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(std::string("the request record threw another exception: ") + e.what(), shown);
  }
  const Json reply = handle(CommandItem(*request), &quit, shown);
  const bool ours = request->session_token() == kToken;
  if (!ours) {
    tolvo::fuzz::expect_same_json("a request with another token",
                                  Json{{"code", -1}, {"message", "invalid session token"}, {"body", nullptr}}, reply);
  }
  if (quit != (ours && request->request() == "logout")) tolvo::fuzz::fail("the loop ended on another request", shown);
  // A successful reply answers the arguments: the given ones, and the defaults for the rest.
  if (reply["code"] == 0) {
    const Json& args = request->args();
    for (const auto& [key, given] : args.items()) {
      if (!reply["body"].contains(key)) tolvo::fuzz::fail("a given argument was not handed on", shown);
      tolvo::fuzz::expect_same_json("a given argument", given, reply["body"][key]);
    }
  }
  return 0;
}
