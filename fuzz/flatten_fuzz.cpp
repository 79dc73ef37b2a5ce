// Flattening and unflattening of dotted keys, fed the JSON of states and stored member names
// that clients and engines choose. What must hold: flatten then unflatten gives back an object
// with no dotted keys and no empty objects (outside arrays, which are leaves), and what
// unflatten makes of the input can be copied and written.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tolvo/core/util/flatten.h"

namespace {

using tolvo::core::Json;

// Walks the objects of `value` (not into arrays) without recursion.
void expect_plain_objects(const Json& value) {
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* object = stack.back();
    stack.pop_back();
    for (const auto& [key, member] : object->items()) {
      if (key.find('.') != std::string::npos)
        tolvo::fuzz::fail("flatten then unflatten left a dotted key", tolvo::core::write_json(value));
      if (member.is_object()) {
        if (member.empty())
          tolvo::fuzz::fail("flatten then unflatten left an empty object", tolvo::core::write_json(value));
        stack.push_back(&member);
      }
    }
  }
}

}  // namespace

TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<Json> input = tolvo::fuzz::parse_json(tolvo::fuzz::bytes_text(data, size));
  if (!input) return 0;
  std::string error;
  // Past the depth limit both refuse, with the limit's text.
  if (input->is_object() && tolvo::fuzz::too_deep(*input)) {
    const std::string deep = tolvo::core::json_too_deep_text();
    if (tolvo::core::flatten(*input, &error) || error.find(deep) == std::string::npos)
      tolvo::fuzz::fail("flatten did not refuse a value past the depth limit: " + error);
    if (tolvo::core::unflatten(*input, &error) || error.find(deep) == std::string::npos)
      tolvo::fuzz::fail("unflatten did not refuse a value past the depth limit: " + error);
    return 0;
  }
  if (std::optional<Json> flat = tolvo::core::flatten(*input, &error)) {
    for (const auto& [key, member] : flat->items())
      if (member.is_object()) tolvo::fuzz::fail("flatten left an object as a value", key);
    if (std::optional<Json> nested = tolvo::core::unflatten(*flat, &error)) {
      expect_plain_objects(*nested);
      // The flat form of the nested form is the flat form: the same keys with the same values.
      std::optional<Json> flat_again = tolvo::core::flatten(*nested, &error);
      if (!flat_again) tolvo::fuzz::fail("an unflattened object does not flatten: " + error);
      if (!tolvo::core::flat_difference(*flat, *flat_again).empty() ||
          !tolvo::core::flat_difference(*flat_again, *flat).empty())
        tolvo::fuzz::fail("flatten, unflatten and flatten again changed the keys",
                          tolvo::core::write_json(*flat) + "\n" + tolvo::core::write_json(*flat_again));
    }
  }
  // Member names as the change monitor unflattens them: the result is copied and written.
  if (std::optional<Json> nested = tolvo::core::unflatten(*input, &error)) {
    // Key parts count as levels: what comes out stays within the limit every copy relies on.
    if (tolvo::fuzz::too_deep(*nested)) tolvo::fuzz::fail("unflatten made a value past the depth limit");
    const Json copy = *nested;
    (void)tolvo::core::write_json(copy);
  }
  return 0;
}
