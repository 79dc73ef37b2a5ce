#pragma once
// Table-driven checks of record types: each case builds one record from a mapping and compares
// its full and null-free JSON, or expects a validation error on one field path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tolvo/core/model/record.h"

namespace tolvo::core::testing_records {

struct RecordCase {
  const char* name;
  std::function<Record(const Json&)> build;
  Json input;
  std::string full = {};       // compact full form; not compared when empty
  std::string null_free = {};  // compact null-free form; not compared when empty
  const char* error = nullptr;      // a field path the validation error must name
  const char* reason = nullptr;     // text the validation error must contain
  // Top-level fields that must hold a fresh 32-digit id; replaced by "<fresh>" before comparing.
  std::vector<std::string> fresh = {};
};

template <typename R>
Record build(const Json& input) {
  return R(input);
}

// A random version-4 UUID as 32 lowercase hexadecimal digits: version digit 4, variant 8 to b.
inline bool is_fresh_id(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != 32) return false;
  const std::string& s = v.get_ref<const std::string&>();
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return s[12] == '4' && std::string("89ab").find(s[16]) != std::string::npos;
}

// The member names of a stored form, in their order.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

inline void check_case(const RecordCase& c) {
  SCOPED_TRACE(c.name);
  if (c.error) {
    try {
      c.build(c.input);
      ADD_FAILURE() << "accepted " << c.input.dump();
    } catch (const ValidationError& e) {
      bool named = false;
      for (const auto& entry : e.errors()) named = named || entry.path == c.error;
      EXPECT_TRUE(named) << e.what();
      if (c.reason) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
      }
    }
    return;
  }
  try {
    Record r = c.build(c.input);
    Json full = r.to_json();
    Json null_free = r.to_json(true);
    for (const auto& f : c.fresh) {
      EXPECT_TRUE(is_fresh_id(full[f])) << f << " = " << full[f].dump();
      full[f] = "<fresh>";
      if (null_free.contains(f)) null_free[f] = "<fresh>";
    }
    if (!c.full.empty()) {
      EXPECT_EQ(full.dump(), c.full);
    }
    if (!c.null_free.empty()) {
      EXPECT_EQ(null_free.dump(), c.null_free);
    }
  } catch (const RecordError& e) {
    ADD_FAILURE() << e.what();
  }
}

inline void check_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) check_case(c);
}

}  // namespace tolvo::core::testing_records
