/*
 * Turns an exception into one line of text by testing its dynamic type. Kinds outside the list
 * fall back to "Exception": std::runtime_error("disk full") gives Exception('disk full').
 */
#include "tolvo/core/service/failure_text.h"

#include <filesystem>
#include <stdexcept>

#include "tolvo/core/model/record.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core {

std::string failure_kind(const std::exception& e) {
  // The first match wins, so a derived type must be tested before its base.
  if (dynamic_cast<const ValidationError*>(&e)) return "ValidationError";
  if (dynamic_cast<const RecordTypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const SqliteError*>(&e)) return "SqliteError";
  if (dynamic_cast<const TokenError*>(&e)) return "InvalidToken";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Exception";
}

std::string failure_text(const std::exception& e) {
  // SQLite failures bring their own printed form.
  if (const auto* sql = dynamic_cast<const SqliteError*>(&e)) return sql->printed();
  return failure_kind(e) + "('" + e.what() + "')";
}

std::string current_failure_text() {
  try {
    // Rethrows the exception being handled to regain its type; with none in flight, a bare throw
    // calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return failure_text(e);
  } catch (...) {
    return "Exception('unknown failure')";
  }
}

}  // namespace tolvo::core
