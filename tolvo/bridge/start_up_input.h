#pragma once
// What the start-up reads from its two options: the client configuration (Base64 of a JSON
// object merged over the defaults), the log file it asks for, and the login (Base64 of a JSON
// object, validated by the caller's record).
#include <functional>
#include <optional>
#include <string>

#include "tolvo/core/util/json.h"

namespace tolvo::bridge {

using core::Json;

// {"verbose": {"level": "info", "file": "", "stream": "ignore"}}
Json default_client_config();

struct ConfigDecoding {
  Json config;                       // the defaults with the decoded entries merged over them
  std::optional<std::string> error;  // set: the process ends with status 1
};

// An absent or empty value gives the defaults; text that is not JSON is ignored. A value with a
// character outside ASCII, bad Base64, bytes that are not UTF-8, JSON nested too deep, or a
// value that is no mapping nor a list of key-value pairs is an error. Each top-level entry
// replaces the default of the same name.
ConfigDecoding decode_client_config(const std::optional<std::string>& value);

struct LogFileChoice {
  std::string path;                  // "" for no log file
  std::optional<std::string> error;  // set: the process ends with status 1
};

// "tolvo_client.log" in verbose.log_dir when verbose.stream is "file" or "all" and log_dir is
// not empty. A verbose entry that is not a mapping, or a log_dir that is not text while a log
// file is asked for, is an error.
LogFileChoice choose_log_file(const Json& config);

struct LoginDecoding {
  Json login;                     // the login object, when no error reply was made
  std::optional<Json> error_reply;  // the start's framed error reply
};

// `validate` builds the login record from the object; it throws core::RecordError for a value
// that does not validate ("invalid login info, type error"), anything else for any other
// failure ("unknown error").
LoginDecoding decode_login(const std::optional<std::string>& value,
                           const std::function<void(const Json&)>& validate);

}  // namespace tolvo::bridge
