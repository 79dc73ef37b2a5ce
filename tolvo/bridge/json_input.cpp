#include "tolvo/bridge/json_input.h"

namespace tolvo::bridge {

namespace {

// The deepest nesting of brackets outside strings, stopping once past `limit`.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<Json> parse_json_input(std::string_view text, std::string* error,
                                     JsonInputStatus* status, size_t max_depth) {
  auto fail = [&](JsonInputStatus s, std::string why) -> std::optional<Json> {
    if (status) *status = s;
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (nesting_depth(text, max_depth) > max_depth) {
    return fail(JsonInputStatus::TOO_DEEP,
                "JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    Json value = Json::parse(text.begin(), text.end());
    if (status) *status = JsonInputStatus::OK;
    return value;
  } catch (const std::exception& e) {
    return fail(JsonInputStatus::INVALID, e.what());
  }
}

}  // namespace tolvo::bridge
