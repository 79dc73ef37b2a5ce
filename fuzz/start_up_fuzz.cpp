// The bridge's start-up options: the --config value (Base64 of a JSON mapping merged over the
// defaults, then the log file chosen from it) and the --login value (Base64 of the login object,
// validated as the login record). The first byte picks the form: odd, the rest is JSON text that
// the target encodes; even, the rest is the option's value itself. What must hold: nothing
// throws; each outcome is either its value or its error; an error reply is the start's form and
// reads back from its line; a configuration that decodes keeps every merged entry, and one with
// nothing to merge keeps the defaults; JSON past the depth limit is refused by both.
#include <string>

#include "fuzz/bridge_fuzz_support.h"
#include "tolvo/bridge/start_up_input.h"
#include "tolvo/core/service/session_records.h"
#include "tolvo/core/util/base64.h"

namespace {

using tolvo::core::Json;

}  // namespace

TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = tolvo::fuzz::bytes_text(data + 1, size - 1);
  const bool encoded = (data[0] & 1) != 0;
  const std::string value = encoded ? tolvo::core::base64_encode(rest) : std::string(rest);
  const std::string shown = tolvo::core::sanitize_utf8(rest.substr(0, 2000));
  // The JSON the value carries, when the target encoded it.
  std::optional<Json> carried;
  if (encoded && tolvo::core::valid_utf8(rest)) carried = tolvo::fuzz::parse_json(rest);
  const bool deep = carried && tolvo::fuzz::too_deep(*carried);

  try {
    const tolvo::bridge::ConfigDecoding config = tolvo::bridge::decode_client_config(value);
    if (!config.config.is_object()) tolvo::fuzz::fail("a configuration that is no mapping", shown);
    // Nothing to merge (an empty list or text) keeps the defaults.
    if (carried && (*carried == Json::array() || *carried == Json(""))) {
      if (config.error) tolvo::fuzz::fail("nothing to merge gave an error: " + *config.error, shown);
      tolvo::fuzz::expect_same_json("nothing merged", tolvo::bridge::default_client_config(), config.config);
    }
    if (config.error) {
      if (!config.error->starts_with("invalid --config: ")) tolvo::fuzz::fail("a configuration error of another form", shown);
    } else {
      if (deep) tolvo::fuzz::fail("a configuration past the depth limit was taken", shown);
      if (carried && carried->is_object()) {
        for (const auto& [key, entry] : carried->items()) {
          if (!config.config.contains(key)) tolvo::fuzz::fail("a configuration entry was not merged", shown);
          tolvo::fuzz::expect_same_json("a merged configuration entry", entry, config.config[key]);
        }
      }
      const tolvo::bridge::LogFileChoice choice = tolvo::bridge::choose_log_file(config.config);
      if (choice.error && !choice.path.empty()) tolvo::fuzz::fail("a log file chosen beside an error", shown);
      if (!choice.path.empty() && !choice.path.ends_with("/tolvo_client.log"))
        tolvo::fuzz::fail("a log file of another name", choice.path);
    }

    const tolvo::bridge::LoginDecoding login = tolvo::bridge::decode_login(
        value, [](const Json& object) { tolvo::core::ClientLoginInfo info(object); });
    if (login.error_reply) {
      const Json& reply = *login.error_reply;
      tolvo::fuzz::expect_reply_form("the login error reply", reply);
      if (reply["code"] != -1 || !reply["body"].is_object() || reply["body"].size() != 1 ||
          !reply["body"]["detail"].is_string())
        tolvo::fuzz::fail("a login error reply of another form", tolvo::core::write_json(reply));
      if (deep && reply["message"] != "unknown error")
        tolvo::fuzz::fail("a login past the depth limit got another reply", tolvo::core::write_json(reply));
    } else {
      if (!login.login.is_object()) tolvo::fuzz::fail("a login that is no mapping", shown);
      if (deep) tolvo::fuzz::fail("a login past the depth limit was taken", shown);
      if (carried) tolvo::fuzz::expect_same_json("the decoded login", *carried, login.login);
    }
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(std::string("the start-up input threw: ") + e.what(), shown);
  }
  return 0;
}
