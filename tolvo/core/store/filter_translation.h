#pragma once
// Filters (a small query language over the members of stored JSON documents) to the tail of an
// SQL statement over json_extract of a collection's JSON column, and the safe forms every
// statement of the store builds on: identifier checks, SQL text literals and quoted JSON paths.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

// SQL text with "?" placeholders and the values they stand for, in order.
struct SqlText {
  std::string text;
  std::vector<Json> params;  // texts, integers, reals or nulls
};

// Plain SQL identifier: ASCII letters, digits and underscore, not starting with a digit.
// Collection, view, change-table and trigger names are written into SQL unquoted, so only such
// names may reach a statement.
bool is_plain_identifier(std::string_view name);

// SQL text literal: single quotes, each single quote inside doubled. Invalid UTF-8 becomes
// U+FFFD (as in stored documents) and NUL characters are written as char(0) pieces, so the
// literal can never end the statement early.
std::string sql_text_literal(std::string_view text);

// A double-quoted token holding the JSON path "$." + key, every '"' inside doubled (SQLite reads
// it as a text literal). Empty optional for a key holding a NUL character.
std::optional<std::string> quoted_member_path(std::string_view key);

// The field expression of a filter key: json_extract(<column>, "$.<key>"). Empty optional for a
// key holding a NUL character.
std::optional<std::string> filter_field_expression(std::string_view column, std::string_view key);

// SQL literal of a filter operand: text quoted, integers and reals in decimal, true/false as
// 1/0, null as NULL. Lists, mappings and non-finite reals have none.
std::optional<std::string> sql_literal(const Json& value);

// Truth of an operand or flag: false, 0, 0.0, "", [], {} and null are false.
bool json_truth(const Json& value);

// The condition of a filter without "WHERE ": empty text when the filter gives no condition,
// empty optional when it cannot be translated (the cause is logged as "_filter_to_where"), a
// filter nested deeper than kMaxJsonDepth included.
// With `params`, every operand is written as "?" and its value added to `params` instead.
std::optional<std::string> filter_condition(std::string_view column, const Json& filter,
                                            std::vector<Json>* params = nullptr);

// The clause: "WHERE <condition>", "LIMIT <n>", both joined by one blank, or the empty text.
// Empty optional when the filter cannot be translated.
std::optional<std::string> _filter_to_where(std::string_view column, const Json& filter,
                                            int64_t limit = 0);
// The same clause with its operands bound: the statements of one filter shape share one text,
// so a connection compiles them (and every change trigger they fire) once.
std::optional<SqlText> bound_filter_to_where(std::string_view column, const Json& filter, int64_t limit = 0);

}  // namespace tolvo::core
