/*
 * Declares the fields of the engine's configuration records and turns those records into file text
 * or a sealed token and back. Each type() builds its definition once, and the accessors look up a
 * stored field by name and convert it on every call, so a name must match in both places. The
 * access record is written as JSON and sealed under a key derived from the engine id; seal_access
 * and open_access therefore need the same id.
 */
#include "tolvo/core/model/engine_configuration.h"

#include "tolvo/core/model/field_access.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

// The local static is built on the first call, and later calls return a reference to the same
// object. The language makes that first build safe across threads.
const RecordType& EmDatabaseConfig::type() {
  static const RecordType t =
      RecordType::define("EmDatabaseConfig").required("name", String{}).required("collection", String{});
  return t;
}

std::string EmDatabaseConfig::name() const { return fields::text(get("name")); }
std::string EmDatabaseConfig::collection() const { return fields::text(get("collection")); }

const RecordType& EngineAccess::type() {
  static const RecordType t = RecordType::define("EngineAccess")
                                  .required("task_db", RecordOf<EmDatabaseConfig>{})
                                  .required("dataset_db", RecordOf<EmDatabaseConfig>{})
                                  .required("item_db", RecordOf<EmDatabaseConfig>{})
                                  .required("dm_work_dir", String{});
  return t;
}

// Each call makes a new record from the nested value and returns it by value.
EmDatabaseConfig EngineAccess::task_db() const { return EmDatabaseConfig::from_stored(get("task_db")); }
EmDatabaseConfig EngineAccess::dataset_db() const { return EmDatabaseConfig::from_stored(get("dataset_db")); }
EmDatabaseConfig EngineAccess::item_db() const { return EmDatabaseConfig::from_stored(get("item_db")); }
std::string EngineAccess::dm_work_dir() const { return fields::text(get("dm_work_dir")); }

// The credential is the one field that may be left out; it then holds null, which its accessor
// returns as no value.
const RecordType& EngineRegistrationInfo::type() {
  static const RecordType t = RecordType::define("EngineRegistrationInfo")
                                  .required("server_addr", String{})
                                  .required("server_port", Integer{})
                                  .field("credential", OrNull{Bytes{}}, nullptr)
                                  .required("assigned_id", String{});
  return t;
}

std::string EngineRegistrationInfo::server_addr() const { return fields::text(get("server_addr")); }
int64_t EngineRegistrationInfo::server_port() const { return fields::integer(get("server_port"), 0); }
std::optional<std::string> EngineRegistrationInfo::credential() const {
  return fields::optional_text(get("credential"));
}
std::string EngineRegistrationInfo::assigned_id() const { return fields::text(get("assigned_id")); }

// Only access must be given. A work_dir left out becomes an empty string, while the other two
// become null.
const RecordType& EngineConfiguration::type() {
  static const RecordType t = RecordType::define("EngineConfiguration")
                                  .field("registration", OrNull{RecordOf<EngineRegistrationInfo>{}}, nullptr)
                                  .field("work_dir", OrNull{String{}}, "")
                                  .required("access", String{})
                                  .field("task_schemas", OrNull{ListOf{String{}}}, nullptr);
  return t;
}

std::optional<EngineRegistrationInfo> EngineConfiguration::registration() const {
  return fields::optional_record<EngineRegistrationInfo>(get("registration"));
}
std::string EngineConfiguration::work_dir() const { return fields::text(get("work_dir")); }
std::string EngineConfiguration::access() const { return fields::text(get("access")); }
std::optional<std::vector<std::string>> EngineConfiguration::task_schemas() const {
  const Json& v = get("task_schemas");
  // Keeps a missing list apart from an empty one: null gives no value, and [] gives an empty
  // vector.
  if (!v.is_array()) return std::nullopt;
  return fields::texts(v);
}

std::string engine_configuration_text(const EngineConfiguration& config) {
  // A null left out here is read back as the same null default, so the shorter text loses nothing.
  return write_json(config.to_json(true), JsonTextOptions::indented(4));
}

namespace {

JsonTextOptions plaintext_options() {
  JsonTextOptions options = JsonTextOptions::compact();
  options.ensure_ascii = false;
  return options;
}

}  // namespace

TokenResult seal_access(const EngineAccess& access, const std::string& engine_id) {
  // SAFETY: see tolvo/core/util/token.h; the key derives from an id stored beside the token.
  return make_token(derive_token_key(engine_id), write_json(access.to_json(), plaintext_options()));
}

// Opens the token, parses the plaintext and builds the record, in that order. The first step to
// fail sets failure and error and leaves access empty.
OpenedAccess open_access(const std::string& token, const std::string& engine_id) {
  OpenedAccess out;
  // SAFETY: see tolvo/core/util/token.h; the key derives from an id stored beside the token.
  TokenResult opened = open_token(derive_token_key(engine_id), token);
  if (!opened) {
    out.failure = OpenedAccess::Failure::TOKEN;
    out.error = opened.error;
    return out;
  }
  // The parser refuses text that is not UTF-8, so decoding and parsing fail together.
  std::optional<Json> plain = parse_json(*opened.value, &out.error);
  // The parser has already put its reason in out.error, so just the kind of failure is set.
  if (!plain) {
    out.failure = OpenedAccess::Failure::CONTENT;
    return out;
  }
  try {
    // The constructor throws before the assignment takes place, so access stays empty on a
    // RecordError. Other exceptions pass on to the caller.
    out.access = EngineAccess(*plain);
  } catch (const RecordError& e) {
    out.failure = OpenedAccess::Failure::CONTENT;
    out.error = e.what();
  }
  return out;
}

}  // namespace tolvo::core
