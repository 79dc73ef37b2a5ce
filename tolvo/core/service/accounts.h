#pragma once
// Account matching: the record in which a client names its account at login, and the matcher
// that gives a login its account id. No register of accounts exists, so the only account a
// login can match is the anonymous one.
#include <optional>
#include <string>

#include "tolvo/core/model/record.h"

namespace tolvo::core {

// The account id of every anonymous session. Stored data depends on it: the anonymous account's
// views are named after it and tasks of anonymous sessions carry it as their owner.
inline constexpr const char* ANONYMOUS_ACCOUNT_ID = "aec0080068fd4fa79656b1336abec67a";

class AccountLoginInfo : public Record {
  TOLVO_RECORD_CLASS(AccountLoginInfo, Record)
  std::optional<std::string> email() const;
  std::optional<std::string> phone_number() const;
  std::string credentials() const;
  // True when an e-mail address or a phone number names an account (empty text counts as none).
  bool names_account() const;
};

class AccountManager {
 public:
  AccountManager() = default;
  // ANONYMOUS_ACCOUNT_ID for no account or one that names none; else the empty text (nothing
  // matched). Credentials are never read.
  std::string match_account(const std::optional<AccountLoginInfo>& account_login_info) const;
};

}  // namespace tolvo::core
