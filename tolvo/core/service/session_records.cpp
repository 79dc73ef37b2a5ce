/*
 * Declares the schema of each session record and reads its fields back through typed accessors.
 * Each type() builds its field table on the first call and hands out that same table afterwards;
 * the accessors fetch a value by key with get() and turn it into a C++ value with a helper from
 * `fields`. The keys are plain text written in both places, so a key changed in a table must
 * change in its accessor too. The records nest: a notification holds a data update, which holds
 * the changed rows.
 */
#include "tolvo/core/service/session_records.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

// A field typed without OrNull but defaulting to null is null when absent and refuses an
// explicit null.
const RecordType& ClientLoginInfo::type() {
  // Both {} and {"client": null} leave client() without a value, but {"peer": null} is refused
  // where {} is accepted. A sender with no peer to report must leave the key out.
  static const RecordType t = RecordType::define("ClientLoginInfo")
                                  .field("account", RecordOf<AccountLoginInfo>{}, nullptr)
                                  .field("client", OrNull{String{}}, nullptr)
                                  .field("peer", String{}, nullptr)
                                  .field("peer_port", Integer{}, nullptr)
                                  .field("peer_hw_info", String{}, nullptr);
  return t;
}

std::optional<AccountLoginInfo> ClientLoginInfo::account() const {
  return fields::optional_record<AccountLoginInfo>(get("account"));
}
std::optional<std::string> ClientLoginInfo::client() const { return fields::optional_text(get("client")); }
std::optional<std::string> ClientLoginInfo::peer() const { return fields::optional_text(get("peer")); }
std::optional<int64_t> ClientLoginInfo::peer_port() const { return fields::optional_integer(get("peer_port")); }
std::optional<std::string> ClientLoginInfo::peer_hw_info() const {
  return fields::optional_text(get("peer_hw_info"));
}

const RecordType& ClientLoginReply::type() {
  // C++ runs the initializer of a function-local static once even when several threads arrive
  // together, so parallel logins need no lock here.
  static const RecordType t = RecordType::define("ClientLoginReply")
                                  .required("session_id", String{})
                                  .required("session_token", String{})
                                  .required("account_id", String{})
                                  .required("client_id", String{})
                                  .required("service_code", String{});
  return t;
}

std::string ClientLoginReply::session_id() const { return fields::text(get("session_id")); }
std::string ClientLoginReply::session_token() const { return fields::text(get("session_token")); }
std::string ClientLoginReply::account_id() const { return fields::text(get("account_id")); }
std::string ClientLoginReply::client_id() const { return fields::text(get("client_id")); }
std::string ClientLoginReply::service_code() const { return fields::text(get("service_code")); }

const RecordType& ServerDataUpdate::type() {
  static const RecordType t = RecordType::define("ServerDataUpdate")
                                  .required("category", OneOf{"data_update"})
                                  .required("update", ListOf{RecordOf<DatabaseRowUpdate>{}});
  return t;
}

std::string ServerDataUpdate::category() const { return fields::text(get("category")); }
std::vector<DatabaseRowUpdate> ServerDataUpdate::update() const {
  return fields::records<DatabaseRowUpdate>(get("update"));
}

const RecordType& ServerNotification::type() {
  // A whole notification reads {"type": "update", "body": {"category": "data_update", "update":
  // [...]}}.
  static const RecordType t = RecordType::define("ServerNotification")
                                  .required("type", OneOf{"update"})
                                  .required("body", RecordOf<ServerDataUpdate>{});
  return t;
}

// It cannot be called type(): the static type() takes no parameters either, and C++ does not
// overload the two. The key is still "type".
std::string ServerNotification::notification_type() const { return fields::text(get("type")); }
std::optional<ServerDataUpdate> ServerNotification::body() const {
  return fields::optional_record<ServerDataUpdate>(get("body"));
}

}  // namespace tolvo::core
