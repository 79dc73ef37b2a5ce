#include "tolvo/core/util/flatten.h"

#include <algorithm>
#include <string_view>

#include "tolvo/core/util/json_depth.h"

namespace tolvo::core {
namespace {

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// `top` keeps a top-level member's own name, also when it is empty text.
bool flatten_into(const Json& object, const std::string& prefix, bool top, Json& out,
                  std::string* error) {
  for (const auto& [name, value] : object.items()) {
    std::string key = top ? name : prefix + "." + name;
    if (value.is_object()) {
      if (!flatten_into(value, key, false, out, error)) return false;
      continue;
    }
    if (out.contains(key)) {
      set_error(error, "duplicate flattened key: " + key);
      return false;
    }
    out[key] = value;
  }
  return true;
}

// JSON equality: numbers by value (1 == 1.0), arrays element by element, objects member by
// member whatever their order (ordered_json's own == compares objects in order).
bool json_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.items()) {
      auto it = b.find(name);
      if (it == b.end() || !json_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

std::optional<Json> flatten(const Json& object, std::string* error) {
  if (!object.is_object()) {
    set_error(error, std::string("cannot flatten a value of type ") + object.type_name());
    return std::nullopt;
  }
  // Flattening recurses once per level of nested objects.
  if (!json_depth_within(object)) {
    set_error(error, "cannot flatten a value " + json_too_deep_text());
    return std::nullopt;
  }
  Json out = Json::object();
  if (!flatten_into(object, "", true, out, error)) return std::nullopt;
  return out;
}

std::optional<Json> unflatten(const Json& flat, std::string* error) {
  if (!flat.is_object()) {
    set_error(error, std::string("cannot unflatten a value of type ") + flat.type_name());
    return std::nullopt;
  }
  // A key of n parts nests its value n levels deep: what comes out must stay within the bound
  // that every copy of it relies on.
  for (const auto& [key, value] : flat.items()) {
    const size_t parts = static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1;
    if (parts > kMaxJsonDepth || !json_depth_within(value, kMaxJsonDepth - parts)) {
      set_error(error, "cannot unflatten key " + key.substr(0, 64) + (key.size() > 64 ? "...: " : ": ") +
                           "the value would be " + json_too_deep_text());
      return std::nullopt;
    }
  }
  Json out = Json::object();
  for (const auto& [key, value] : flat.items()) {
    Json* node = &out;
    std::string_view rest = key;
    while (true) {
      const size_t dot = rest.find('.');
      const std::string part(rest.substr(0, dot));
      if (dot == std::string_view::npos) {
        if (node->contains(part)) {
          set_error(error, "key " + key + " collides with another key");
          return std::nullopt;
        }
        (*node)[part] = value;
        break;
      }
      auto it = node->find(part);
      if (it == node->end()) {
        node = &((*node)[part] = Json::object());
      } else if (it->is_object()) {
        node = &*it;
      } else {
        set_error(error, "key " + key + " runs through the value of another key");
        return std::nullopt;
      }
      rest.remove_prefix(dot + 1);
    }
  }
  return out;
}

Json flat_difference(const Json& flat_old, const Json& flat_new) {
  Json diff = Json::object();
  for (const auto& [key, value] : flat_new.items()) {
    auto it = flat_old.find(key);
    if (it == flat_old.end() || !json_equal(*it, value)) diff[key] = value;
  }
  return diff;
}

}  // namespace tolvo::core
