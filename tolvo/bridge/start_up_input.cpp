/*
 * Decodes the two Base64 arguments of the start, the configuration and the login, and picks the
 * log file. Both go through the same steps (ASCII, Base64, UTF-8, then JSON with bounded nesting)
 * but treat failures differently. A configuration that is missing or is not JSON leaves the
 * defaults in place, and its other failures give an error text. A login has no default, so each
 * failure becomes an error reply for the front end.
 */
#include "tolvo/bridge/start_up_input.h"

#include <filesystem>

#include "tolvo/bridge/byte_text.h"
#include "tolvo/bridge/json_input.h"
#include "tolvo/bridge/reply_lines.h"
#include "tolvo/core/model/record.h"
#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/json_text.h"
#include "tolvo/core/service/failure_text.h"

namespace tolvo::bridge {

namespace {

// Each failure has its own value because the two callers word them differently.
enum class DecodeStep { OK, NOT_ASCII, NOT_BASE64, NOT_UTF8 };

// Base64 as the start-up reads it: ASCII characters outside the alphabet are skipped, any other
// character fails, and what remains must have a Base64 length and padding; then UTF-8.
DecodeStep decode_base64_text(const std::string& value, std::string* text) {
  // The unsigned type matters: as a signed char, a byte above 0x7f would be negative and pass the
  // test.
  for (unsigned char c : value) {
    if (c > 0x7f) return DecodeStep::NOT_ASCII;
  }
  std::optional<std::string> bytes = core::base64_decode_lenient(value);
  if (!bytes) return DecodeStep::NOT_BASE64;
  // Checked before *text is set, so the caller's text changes only on OK.
  if (!core::valid_utf8(*bytes)) return DecodeStep::NOT_UTF8;
  *text = std::move(*bytes);
  return DecodeStep::OK;
}

// Python's truth of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Integers are compared as doubles too, so 0 and 0.0 are both false.
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace

// These defaults ask for no log file: stream is neither file nor all, and there is no log_dir.
Json default_client_config() {
  return Json{{"verbose", Json{{"level", "info"}, {"file", ""}, {"stream", "ignore"}}}};
}

ConfigDecoding decode_client_config(const std::optional<std::string>& value) {
  // Starts from the defaults, so the early returns below still carry a complete configuration.
  ConfigDecoding result{default_client_config(), std::nullopt};
  if (!value || value->empty()) return result;
  std::string text;
  switch (decode_base64_text(*value, &text)) {
    case DecodeStep::NOT_ASCII:
      result.error = "invalid --config: a character outside ASCII";
      return result;
    case DecodeStep::NOT_BASE64:
      result.error = "invalid --config: not valid Base64 (length or padding)";
      return result;
    case DecodeStep::NOT_UTF8:
      result.error = "invalid --config: the decoded bytes are not UTF-8";
      return result;
    case DecodeStep::OK:
      break;
  }
  std::string error;
  JsonInputStatus status = JsonInputStatus::OK;
  std::optional<Json> parsed = parse_json_input(text, &error, &status);
  // Has to come before the test of parsed, which is empty for both failures: text that is not JSON
  // is accepted silently, while text nested too deep is an error.
  if (status == JsonInputStatus::INVALID) return result;  // not JSON: the defaults stay
  if (!parsed) {
    result.error = "invalid --config: " + error;
    return result;
  }
  // Merged as key-value pairs: a mapping, or a list of [key, value] pairs with text keys.
  if (parsed->is_object()) {
    // Replaces whole top-level values and does not merge inside them: {"verbose": {"stream":
    // "file"}} drops the default level and file.
    for (auto& [k, v] : parsed->items()) result.config[k] = v;
  } else if (parsed->is_array() || (parsed->is_string() && parsed->get_ref<const std::string&>().empty())) {
    // An empty text merges nothing, like an empty list. (Iterating a JSON text would visit the
    // text itself, once.)
    Json merged = result.config;
    // The pairs go into a copy, so a bad item halfway through leaves the configuration unchanged.
    // For a repeated key the last pair wins.
    const Json pairs = parsed->is_array() ? std::move(*parsed) : Json::array();
    for (const Json& pair : pairs) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
        result.error = "invalid --config: a list item is not a [key, value] pair with a text key";
        return result;
      }
      merged[pair[0].get<std::string>()] = pair[1];
    }
    result.config = std::move(merged);
  } else {
    // Reached by numbers, booleans, null and non-empty texts.
    result.error = "invalid --config: the value cannot be merged as key-value pairs";
  }
  return result;
}

LogFileChoice choose_log_file(const Json& config) {
  LogFileChoice choice;
  // The defaults contain verbose, so after decode_client_config this fails only if the argument
  // replaced it with something that is no mapping.
  const Json& verbose = config.contains("verbose") ? config["verbose"] : Json(nullptr);
  if (!verbose.is_object()) {
    choice.error = "invalid configuration: verbose is not a mapping";
    return choice;
  }
  const Json stream = verbose.value("stream", Json("ignore"));
  const Json log_dir = verbose.value("log_dir", Json(""));
  // Compared as JSON values, so a stream of another kind, such as 3, is simply unequal and means
  // no file.
  const bool wants_file = stream == Json("file") || stream == Json("all");
  // An empty, null, false or zero log_dir means no file. The kind is checked only after this, so
  // true or 5 is an error, and only when a file is wanted.
  if (!wants_file || !truthy(log_dir)) return choice;
  if (!log_dir.is_string()) {
    choice.error = "invalid configuration: verbose.log_dir is not text";
    return choice;
  }
  choice.path = (std::filesystem::path(log_dir.get<std::string>()) / "tolvo_client.log").string();
  return choice;
}

LoginDecoding decode_login(const std::optional<std::string>& value,
                           const std::function<void(const Json&)>& validate) {
  LoginDecoding result;
  // Fills the shared result and returns a copy of it, so each failure below is a single return.
  auto fail = [&](std::string_view message, std::string_view detail) {
    result.error_reply = error_reply(message, detail);
    return result;
  };
  if (!value || value->empty()) return fail("no login info", "no login info");
  try {
    std::string text;
    switch (decode_base64_text(*value, &text)) {
      case DecodeStep::NOT_ASCII:
        return fail("invalid login info, type error",
                    "ValueError: string argument should contain only ASCII characters");
      case DecodeStep::NOT_BASE64:
        return fail("invalid login info", "Error: Incorrect padding or length of Base64 text");
      case DecodeStep::NOT_UTF8:
        return fail("invalid login info", "UnicodeDecodeError: the decoded bytes are not UTF-8");
      case DecodeStep::OK:
        break;
    }
    std::string error;
    JsonInputStatus status = JsonInputStatus::OK;
    std::optional<Json> parsed = parse_json_input(text, &error, &status);
    // As with the configuration, the status separates the two failures; what is left for the next
    // line is text nested too deep.
    if (status == JsonInputStatus::INVALID) return fail("failed to parse login info", "JSONDecodeError: " + error);
    if (!parsed) return fail("unknown error", "RecursionError: " + error);
    if (!parsed->is_object()) {
      return fail("invalid login info, type error", "TypeError: the login info is not a JSON object");
    }
    // Only a RecordError counts as a type error of the login; other exceptions from validate reach
    // the outer catch and become an unknown error.
    try {
      validate(*parsed);
    } catch (const core::RecordError& e) {
      return fail("invalid login info, type error", core::failure_text(e));
    }
    // Moved only after validate has accepted it, so a failed login leaves result.login untouched.
    result.login = std::move(*parsed);
    return result;
  } catch (...) {
    return fail("unknown error", core::current_failure_text());
  }
}

}  // namespace tolvo::bridge
