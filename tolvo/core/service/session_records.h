#pragma once
// The records that cross between the session service and the client side: a client's login, the
// service's login reply, and the two records of a change notification. None keeps undeclared
// fields: unknown keys are dropped without error.
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/model/record.h"
#include "tolvo/core/service/accounts.h"
#include "tolvo/core/store/database_records.h"

namespace tolvo::core {

// Every field is optional; an explicit null is accepted for `client` alone (the others are null
// only when absent). Only `account` is read.
class ClientLoginInfo : public Record {
  TOLVO_RECORD_CLASS(ClientLoginInfo, Record)
  std::optional<AccountLoginInfo> account() const;
  std::optional<std::string> client() const;
  std::optional<std::string> peer() const;
  std::optional<int64_t> peer_port() const;
  std::optional<std::string> peer_hw_info() const;
};

// The session service's reply to a login; all five fields are required (empty text is valid).
class ClientLoginReply : public Record {
  TOLVO_RECORD_CLASS(ClientLoginReply, Record)
  std::string session_id() const;
  std::string session_token() const;
  std::string account_id() const;
  std::string client_id() const;
  std::string service_code() const;
};

// `category` is the one text "data_update".
class ServerDataUpdate : public Record {
  TOLVO_RECORD_CLASS(ServerDataUpdate, Record)
  std::string category() const;
  std::vector<DatabaseRowUpdate> update() const;
};

// `type` is the one text "update".
class ServerNotification : public Record {
  TOLVO_RECORD_CLASS(ServerNotification, Record)
  std::string notification_type() const;
  std::optional<ServerDataUpdate> body() const;
};

}  // namespace tolvo::core
