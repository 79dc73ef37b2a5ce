#include "tolvo/bridge/json_input.h"

#include "tolvo/core/util/json_depth.h"

namespace tolvo::bridge {

std::optional<Json> parse_json_input(std::string_view text, std::string* error,
                                     JsonInputStatus* status, size_t max_depth) {
  std::string why;
  std::optional<Json> value = core::parse_json(text, &why, max_depth);
  if (value) {
    if (status) *status = JsonInputStatus::OK;
    return value;
  }
  // The shared parser refuses deep text with its own reason, told apart from a parse error.
  if (status) *status = why == core::json_too_deep_text(max_depth) ? JsonInputStatus::TOO_DEEP : JsonInputStatus::INVALID;
  if (error) *error = std::move(why);
  return std::nullopt;
}

}  // namespace tolvo::bridge
