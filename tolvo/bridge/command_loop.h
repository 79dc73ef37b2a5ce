#pragma once
// The command loop: takes the queue's items one by one on the main thread, checks the session
// token, runs the named operation with the request's arguments, and answers every item but the
// end marker with one reply line. A logout request or the end of input ends it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/bridge/command_queue.h"

namespace tolvo::bridge {

enum class ArgKind {
  TEXT,
  INTEGER,
  BOOLEAN,
  MAPPING,  // another kind is an argument error of the request ("invalid command")
  ANY,      // handed on as given: the operation answers what it cannot use
};

struct Parameter {
  std::string name;
  ArgKind kind;
  std::optional<Json> default_value;  // nullopt: required
};

// An operation receives its arguments as one mapping, defaults filled in and kinds checked.
using OperationRun = std::function<Json(const Json& args)>;

struct Operation {
  std::vector<Parameter> parameters;
  OperationRun run;
};

using OperationTable = std::map<std::string, Operation, std::less<>>;

// The operations a request can name, with their parameters, in the front end's protocol.
const std::vector<std::pair<std::string, std::vector<Parameter>>>& operation_parameters();

// The table of the protocol's operations bound to `runs` (one per name; a name without a run
// is not offered). Throws std::invalid_argument for a run whose name is not in the protocol.
OperationTable make_operation_table(const std::map<std::string, OperationRun>& runs);

class CommandLoop {
 public:
  enum class End { LOGOUT, END_OF_INPUT };

  CommandLoop(CommandQueue& queue, std::string token, OperationTable table, int reply_fd);

  // Runs until a logout request (answered first) or the end marker.
  End run();

  // The reply to one item (nullopt: none is written); sets *quit after a logout request.
  std::optional<Json> handle(const CommandItem& item, bool* quit);

 private:
  Json run_request(const RpcRequest& request);

  CommandQueue& _queue;
  const std::string _token;
  const OperationTable _table;
  const int _reply_fd;
};

}  // namespace tolvo::bridge
