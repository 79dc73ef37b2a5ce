#pragma once
// Reading stored field values for typed record accessors. A record's fields may have been
// assigned after construction without checks, so each reader tolerates a value of the wrong kind
// and gives its fallback (or nothing) instead of throwing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/model/record.h"

namespace tolvo::core::fields {

inline std::string text(const Json& v, const std::string& fallback = std::string()) {
  return v.is_string() ? v.get<std::string>() : fallback;
}

inline std::optional<std::string> optional_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

inline int64_t integer(const Json& v, int64_t fallback) { return integer_value(v).value_or(fallback); }

inline std::optional<int64_t> optional_integer(const Json& v) { return integer_value(v); }

inline double number(const Json& v, double fallback) {
  return v.is_number() ? v.get<double>() : fallback;
}

inline std::optional<double> optional_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

inline bool boolean(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

// The strings of a list; null (or any non-list) reads as an empty list.
inline std::vector<std::string> texts(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A mapping from strings to strings; entries whose value is not text are skipped.
inline std::vector<std::pair<std::string, std::string>> text_map(const Json& v) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!v.is_object()) return out;
  for (const auto& [k, e] : v.items())
    if (e.is_string()) out.emplace_back(k, e.get<std::string>());
  return out;
}

template <typename E>
std::optional<E> optional_member(const Json& v) {
  auto i = integer_value(v);
  if (!i || !enum_descriptor<E>().member_name(*i)) return std::nullopt;
  return static_cast<E>(*i);
}

template <typename E>
E member(const Json& v, E fallback) {
  return optional_member<E>(v).value_or(fallback);
}

template <typename E>
std::vector<E> members(const Json& v) {
  std::vector<E> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (auto m = optional_member<E>(e)) out.push_back(*m);
  return out;
}

template <typename R>
std::optional<R> optional_record(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  return R::from_stored(v);
}

template <typename R>
std::vector<R> records(const Json& v) {
  std::vector<R> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_object()) out.push_back(R::from_stored(e));
  return out;
}

// A mapping from strings to records, in stored order; null reads as empty.
template <typename R>
std::vector<std::pair<std::string, R>> record_map(const Json& v) {
  std::vector<std::pair<std::string, R>> out;
  if (!v.is_object()) return out;
  for (const auto& [k, e] : v.items())
    if (e.is_object()) out.emplace_back(k, R::from_stored(e));
  return out;
}

// Values for typed setters.
inline Json json_texts(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& s : values) out.push_back(s);
  return out;
}

template <typename T>
Json json_optional(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename E>
Json json_member(E value) {
  return static_cast<int64_t>(value);
}

}  // namespace tolvo::core::fields
