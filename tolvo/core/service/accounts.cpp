/*
 * Reads the login fields of an account and decides whether they name one: a login with neither an
 * e-mail address nor a phone number becomes the anonymous account.
 */
#include "tolvo/core/service/accounts.h"

#include "tolvo/core/model/field_access.h"

namespace tolvo::core {

const RecordType& AccountLoginInfo::type() {
  static const RecordType t = RecordType::define("AccountLoginInfo")
                                  .field("email", OrNull{String{}}, nullptr)
                                  .field("phone_number", OrNull{String{}}, nullptr)
                                  .required("credentials", String{});
  return t;
}

std::optional<std::string> AccountLoginInfo::email() const { return fields::optional_text(get("email")); }
std::optional<std::string> AccountLoginInfo::phone_number() const {
  return fields::optional_text(get("phone_number"));
}
std::string AccountLoginInfo::credentials() const { return fields::text(get("credentials")); }

bool AccountLoginInfo::names_account() const {
  // value_or folds a null field and an empty text into one case, so an email of "" with a null
  // phone_number names nobody.
  return !email().value_or("").empty() || !phone_number().value_or("").empty();
}

std::string AccountManager::match_account(const std::optional<AccountLoginInfo>& account_login_info) const {
  // The presence test must come first, since it guards the dereference.
  if (!account_login_info || !account_login_info->names_account()) return ANONYMOUS_ACCOUNT_ID;
  return "";
}

}  // namespace tolvo::core
