#pragma once
// An engine's config.json and the access record it carries sealed as a token. The registering
// service writes the file once; the engine reads it at every start. None of these records keeps
// undeclared fields: unknown keys at any level of the file are dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/model/record.h"
#include "tolvo/core/util/token.h"

namespace tolvo::core {

// One store of the access record: the database file as the service opened it and a collection.
class EmDatabaseConfig : public Record {
  TOLVO_RECORD_CLASS(EmDatabaseConfig, Record)
  std::string name() const;
  std::string collection() const;
};

// The stores and the dataset folder an engine may use; only ever written sealed.
class EngineAccess : public Record {
  TOLVO_RECORD_CLASS(EngineAccess, Record)
  EmDatabaseConfig task_db() const;
  EmDatabaseConfig dataset_db() const;
  EmDatabaseConfig item_db() const;
  std::string dm_work_dir() const;
};

// Who the engine is and where it logs in. `credential` is a byte string held as text; it is a
// secret and never goes into a log line or an error text.
class EngineRegistrationInfo : public Record {
  TOLVO_RECORD_CLASS(EngineRegistrationInfo, Record)
  std::string server_addr() const;
  int64_t server_port() const;
  std::optional<std::string> credential() const;
  std::string assigned_id() const;
};

// The whole content of config.json.
class EngineConfiguration : public Record {
  TOLVO_RECORD_CLASS(EngineConfiguration, Record)
  std::optional<EngineRegistrationInfo> registration() const;
  std::string work_dir() const;  // null reads as empty
  std::string access() const;
  // None when the file has no task_schemas key (or a null one).
  std::optional<std::vector<std::string>> task_schemas() const;
};

// The file text as the registering service writes it: the null-free form, four blanks per
// level, plain ASCII (non-ASCII as \u escapes).
std::string engine_configuration_text(const EngineConfiguration& config);

// Seals the access record for an engine: compact JSON in field order with non-ASCII written as
// it is, as a token under the key derived from the engine id. The token text, or the token
// layer's reason when none could be made.
//
// SAFETY: the key derives from the engine id, which sits in the same file as the token (see the
// SAFETY note in tolvo/core/util/token.h): the token keeps nobody out who can read the file.
TokenResult seal_access(const EngineAccess& access, const std::string& engine_id);

// The outcome of opening an access token. A token that does not open (wrong id, altered,
// malformed, empty) is TOKEN with the token layer's reason unchanged; a plaintext that is not
// UTF-8 JSON, not an object, or not a valid EngineAccess is CONTENT with the reason. Reasons
// never quote the plaintext.
struct OpenedAccess {
  enum class Failure { NONE, TOKEN, CONTENT };
  std::optional<EngineAccess> access;
  Failure failure = Failure::NONE;
  std::string error;
  explicit operator bool() const { return access.has_value(); }
};

OpenedAccess open_access(const std::string& token, const std::string& engine_id);

}  // namespace tolvo::core
