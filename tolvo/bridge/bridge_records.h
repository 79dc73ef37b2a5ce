#pragma once
// The bridge's own records: a request of the front end, and the login reply that the bridge
// answers the front end with (not the session service's record of the same name).
#include <string>

#include "tolvo/core/model/record.h"

namespace tolvo::bridge {

using core::Json;

// One request read from a frame: `session_token` and `request` are required text, `args` a
// mapping or null. Undeclared keys are dropped.
class RpcRequest : public core::Record {
  TOLVO_RECORD_CLASS(RpcRequest, core::Record)
  std::string session_token() const;
  std::string request() const;
  const Json& args() const;  // null or a mapping
};

// The bridge's login reply: the session's identity and the account's tasks and datasets, each
// item validated as TaskProperties or Dataset. The two profile fields accept nothing but null,
// so the serialised reply never holds them.
class ClientLoginReply : public core::Record {
  TOLVO_RECORD_CLASS(ClientLoginReply, core::Record)
};

}  // namespace tolvo::bridge
