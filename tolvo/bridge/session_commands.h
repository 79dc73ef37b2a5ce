#pragma once
// The command loop's operations bound to the client session.
#include "tolvo/bridge/command_loop.h"
#include "tolvo/client/client_session.h"

namespace tolvo::bridge {

// Arguments arrive with their kinds checked and their defaults filled in (command_loop.h).
OperationTable session_operations(client::ClientSession& session);

}  // namespace tolvo::bridge
