#include "tolvo/core/util/json_depth.h"

#include <exception>
#include <utility>
#include <vector>

#include "tolvo/core/util/parse_error_text.h"

namespace tolvo::core {
namespace {

// Thrown by the parser callback to stop the parse at the first level past the bound.
struct TooDeep {};

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

bool json_depth_within(const Json& value, std::size_t max_depth) {
  // Containers still to look into, each with its own level of nesting.
  std::vector<std::pair<const Json*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > max_depth) return false;
    for (const Json& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

std::string json_too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

std::optional<Json> parse_json(std::string_view text, std::string* error, std::size_t max_depth) {
  // The callback sees the level of the enclosing container at each opening bracket: 0 for the
  // outermost one.
  auto bound = [max_depth](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bound);
  } catch (const TooDeep&) {
    set_error(error, json_too_deep_text(max_depth));
  } catch (const std::exception& e) {
    // Syntax, and numbers beyond the range of doubles; without the input it quotes, which may
    // hold a secret.
    set_error(error, parse_error_text(e.what()));
  }
  return std::nullopt;
}

}  // namespace tolvo::core
