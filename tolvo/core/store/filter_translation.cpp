/*
 * Turns a JSON filter into the text of an SQL condition, or into a whole WHERE/LIMIT tail, with
 * operands either spelled as literals or bound as parameters. filter_condition checks the nesting
 * depth first, then condition_of walks the members, recursing for groups and handing operator
 * objects to operator_piece. A null `params` pointer selects literals; otherwise values are
 * appended in the same order as their "?" appears in the text, which positional binding relies on.
 * An empty optional from a helper fails the whole translation, while an empty string means that
 * there is no condition.
 */
#include "tolvo/core/store/filter_translation.h"

#include <cmath>
#include <vector>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/util/json_depth.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

namespace {

// Log lines of the translation carry the name of the operation callers see.
constexpr const char* kFunc = "_filter_to_where";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Text operands are printed bare; everything else as JSON text.
std::string printed(const Json& value) {
  return value.is_string() ? sanitize_utf8(value.get_ref<const std::string&>()) : write_json(value);
}

// The characters of a (sanitised, so well-formed) UTF-8 text, one code point each.
std::vector<std::string> code_points(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    // The cast matters where char is signed: 0xC3 would otherwise be negative, compare below 0x80
    // and count as a one-byte character. As unsigned, 0xC3 >> 5 is 6 and gives two bytes.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// The SQL text of one operand: its literal, or "?" with the value added to `params` when the
// statement binds its operands. Both forms compare alike: texts are sanitised the same way, and
// booleans are the integers their literals spell.
std::optional<std::string> operand_text(const Json& value, std::vector<Json>* params) {
  // The literal is worked out even when binding, because it doubles as the check: a list, a
  // mapping or a non-finite real has none, so it is refused before it can reach `params`.
  std::optional<std::string> lit = sql_literal(value);
  if (!lit || params == nullptr) return lit;
  if (value.is_string()) {
    params->emplace_back(sanitize_utf8(value.get_ref<const std::string&>()));
  } else if (value.is_boolean()) {
    params->emplace_back(value.get<bool>() ? 1 : 0);
  } else {
    params->push_back(value);
  }
  return std::string("?");
}

// Operands bound in one statement at most; a list that would pass it is written as literals.
// SQLite's own limit on parameters is far below what a literal list may hold (a dataset's items
// by id), and a statement with thousands of parameters would be too costly to keep compiled.
constexpr size_t kMaxBoundOperands = 1000;

std::optional<std::string> literal_list(const std::vector<Json>& items, std::vector<Json>* params) {
  std::vector<std::string> literals;
  literals.reserve(items.size());
  // Clearing the local pointer switches this list alone to literals; values bound earlier stay
  // bound. With 998 values present, 2 more items make 1000 and are bound, while 3 make 1001 and
  // are written out.
  if (params != nullptr && params->size() + items.size() > kMaxBoundOperands) params = nullptr;
  for (const Json& item : items) {
    std::optional<std::string> lit = operand_text(item, params);
    if (!lit) return std::nullopt;
    literals.push_back(std::move(*lit));
  }
  return "(" + join(literals, ", ") + ")";
}

// The pieces of one operator over field expression `field`; false when it cannot be translated.
bool operator_piece(const std::string& field, const std::string& op, const Json& operand,
                    std::vector<std::string>& pieces, std::vector<Json>* params) {
  static const std::pair<const char*, const char*> kComparisons[] = {
      {"$eq", "="}, {"$ne", "<>"}, {"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}};
  for (const auto& [name, sign] : kComparisons) {
    if (op == name) {
      std::optional<std::string> lit = operand_text(operand, params);
      if (!lit) return false;
      pieces.push_back(field + " " + sign + " " + *lit);
      return true;
    }
  }
  if (op == "$in") {
    if (!operand.is_array()) {
      TLOG_ERROR_AS(kFunc, "Invalid value for $in: " + printed(operand));
      return false;
    }
    std::optional<std::string> list = literal_list(operand.get<std::vector<Json>>(), params);
    if (!list) return false;
    pieces.push_back(field + " IN " + *list);
    return true;
  }
  // Besides a list, $nin takes a text as its characters and a mapping as its keys: "ab" gives NOT
  // IN ('a', 'b'). Other operands are refused without a log line.
  if (op == "$nin") {
    std::vector<Json> items;
    if (operand.is_array()) {
      items = operand.get<std::vector<Json>>();
    } else if (operand.is_string()) {
      for (std::string& c : code_points(sanitize_utf8(operand.get_ref<const std::string&>()))) {
        items.emplace_back(std::move(c));
      }
    } else if (operand.is_object()) {
      for (auto it = operand.begin(); it != operand.end(); ++it) items.emplace_back(it.key());
    } else {
      return false;
    }
    std::optional<std::string> list = literal_list(items, params);
    if (!list) return false;
    pieces.push_back(field + " NOT IN " + *list);
    return true;
  }
  if (op == "$exists") {
    // json_extract yields NULL both for a missing member and for a stored JSON null, so the two
    // are not told apart here.
    pieces.push_back(field + (json_truth(operand) ? " IS NOT NULL" : " IS NULL"));
    return true;
  }
  TLOG_ERROR_AS(kFunc, "Unsupported operator: " + sanitize_utf8(op));
  return false;
}

}  // namespace

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  // Explicit ASCII ranges keep the answer independent of the locale, and a NUL or a byte of a
  // multi-byte character falls outside them.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string sql_text_literal(std::string_view text) {
  const std::string clean = sanitize_utf8(text);
  std::string out = "'";
  out.reserve(clean.size() + 2);
  for (char c : clean) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\0') {
      // Closes the literal, concatenates the character and opens a new literal: x, NUL, y becomes
      // 'x' || char(0) || 'y'. In SQLite || binds tighter than the comparison operators and IN, so
      // callers need no parentheses.
      out += "' || char(0) || '";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> quoted_member_path(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string clean = sanitize_utf8(key);
  // The key is placed in the path as it is, so dots keep their meaning there: "items.0" gives
  // "$.items.0", which goes through `items` to its member `0`.
  std::string out = "\"$.";
  for (char c : clean) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// `column` is written unquoted, so it must already be a plain identifier; only the key is escaped
// here.
std::optional<std::string> filter_field_expression(std::string_view column, std::string_view key) {
  std::optional<std::string> path = quoted_member_path(key);
  if (!path) return std::nullopt;
  std::string out = "json_extract(";
  out += column;
  out += ", ";
  out += *path;
  out += ')';
  return out;
}

std::optional<std::string> sql_literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return sql_text_literal(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return std::string(value.get<bool>() ? "1" : "0");
    case Json::value_t::null:
      return std::string("NULL");
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Unsigned values have their own case because those above the int64_t range, up to
    // 18446744073709551615, would turn negative through the signed one.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return python_float_text(d);
    }
    default:
      return std::nullopt;
  }
}

bool json_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

namespace {

std::optional<std::string> condition_of(std::string_view column, const Json& filter, std::vector<Json>* params) {
  if (filter.is_null()) return std::string();
  if (!filter.is_object()) return std::nullopt;
  std::vector<std::string> pieces;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "$and" || key == "$or") {
      if (!value.is_array()) return std::nullopt;
      std::vector<std::string> groups;
      for (const Json& sub : value) {
        if (!sub.is_object() && !sub.is_null()) return std::nullopt;
        std::optional<std::string> cond = condition_of(column, sub, params);
        if (!cond) return std::nullopt;
        // A subfilter without a condition is left out, so {"$and": [{}, {"state": 3}]} yields one
        // group. The parentheses keep an OR inside from mixing with an AND around it.
        if (!cond->empty()) groups.push_back("(" + *cond + ")");
      }
      // If no group is left, nothing is added: an empty $or restricts nothing rather than matching
      // nothing.
      if (!groups.empty()) pieces.push_back("(" + join(groups, key == "$and" ? " AND " : " OR ") + ")");
      continue;
    }
    std::optional<std::string> field = filter_field_expression(column, key);
    if (!field) {
      TLOG_ERROR_AS(kFunc, "Unsupported filter key: " + write_json(Json(key)));
      return std::nullopt;
    }
    if (value.is_object()) {
      for (auto op = value.begin(); op != value.end(); ++op) {
        if (!operator_piece(*field, op.key(), op.value(), pieces, params)) return std::nullopt;
      }
    } else {
      std::optional<std::string> lit = operand_text(value, params);
      if (!lit) return std::nullopt;
      pieces.push_back(*field + " = " + *lit);
    }
  }
  return join(pieces, " AND ");
}

}  // namespace

// Values are appended to whatever `params` already holds, and a failure can leave some of them
// behind, so the contents are of use only when a condition is returned.
std::optional<std::string> filter_condition(std::string_view column, const Json& filter,
                                            std::vector<Json>* params) {
  // "$and" and "$or" recurse once per group, and list operands are copied: both are bounded
  // here, before any of it runs.
  if (!json_depth_within(filter)) {
    TLOG_ERROR_AS(kFunc, "Invalid filter: " + json_too_deep_text());
    return std::nullopt;
  }
  return condition_of(column, filter, params);
}

namespace {

// A limit of zero or less means no LIMIT: an empty condition with -3 gives the empty text, with 1
// it gives "LIMIT 1".
std::string clause_of(const std::string& cond, int64_t limit) {
  std::string clause;
  if (!cond.empty()) clause = "WHERE " + cond;
  if (limit > 0) {
    if (!clause.empty()) clause += ' ';
    clause += "LIMIT " + std::to_string(limit);
  }
  return clause;
}

}  // namespace

std::optional<std::string> _filter_to_where(std::string_view column, const Json& filter,
                                            int64_t limit) {
  std::optional<std::string> cond = filter_condition(column, filter);
  if (!cond) return std::nullopt;
  return clause_of(*cond, limit);
}

// The limit is written into the text rather than bound, so the same filter with limits 1 and 2
// gives two statement texts. On failure the partly filled `out` is discarded.
std::optional<SqlText> bound_filter_to_where(std::string_view column, const Json& filter, int64_t limit) {
  SqlText out;
  std::optional<std::string> cond = filter_condition(column, filter, &out.params);
  if (!cond) return std::nullopt;
  out.text = clause_of(*cond, limit);
  return out;
}

}  // namespace tolvo::core
