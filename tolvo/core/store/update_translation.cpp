/*
 * Turns an update document into path/value pairs and then into nested json_set, json_insert and
 * json_remove calls inside UPDATE statements. translate_update hands each known operator's
 * argument to an add_ function, which appends to one shared UpdateOps; compose_update groups the
 * pairs into calls and nests them around the column. The nesting order is fixed, whatever the
 * order in the document: set pairs innermost, then empty arrays for pushed fields, then appended
 * values, then removals. Bound values travel with their pair until nest moves them out in the
 * order of the "?" marks, ready for bind_sql_params.
 */
#include "tolvo/core/store/update_translation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/filter_translation.h"
#include "tolvo/core/store/projection.h"
#include "tolvo/core/store/redaction.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {
namespace {

constexpr const char* kTranslateFunc = "_update_to_json_ops";

// Logs the operator's whole argument, not just the offending field, so the text goes through
// log_text_without_credentials first.
void refuse_format(const std::string& op, const Json& argument) {
  TLOG_ERROR_AS(kTranslateFunc, "wrong format of or unsupported " + op + " request " +
                                    log_text_without_credentials(argument));
}


// The SQL value form of a JSON value: text and numbers as literals or "?", true/false/null
// through json(), containers as json(<their JSON text>). nullopt for a non-finite real.
std::optional<std::string> value_form(const Json& v, ValueBinding binding,
                                      std::vector<Json>& params) {
  // SQL has no JSON boolean, so a plain 1 would be stored as a number; json('true') keeps the
  // kind. Booleans and null add no parameter, even in BOUND mode.
  if (v.is_boolean()) return v.get<bool>() ? "json('true')" : "json('false')";
  if (v.is_null()) return "json('null')";
  if (v.is_number()) {
    // The literal is built in BOUND mode too, because its absence is what reveals a non-finite
    // real before it is bound.
    auto literal = sql_literal(v);
    if (!literal) return std::nullopt;
    if (binding == ValueBinding::LITERAL) return literal;
    params.push_back(v);
    return "?";
  }
  if (v.is_string()) {
    if (binding == ValueBinding::LITERAL) return sql_text_literal(v.get<std::string>());
    // As the literal form does: json_set copies the bytes of bound text into the document, and
    // one ill-formed UTF-8 sequence there would make the stored document unreadable.
    params.push_back(sanitize_utf8(v.get_ref<const std::string&>()));
    return "?";
  }
  // Containers travel as JSON text, and the json() around it makes SQLite store an array or object
  // instead of a string. In BOUND mode [1] becomes json(?) with the text parameter "[1]".
  JsonTextOptions options = JsonTextOptions::python();
  options.ensure_ascii = false;
  const std::string text = write_json(v, options);
  if (binding == ValueBinding::LITERAL) return "json(" + sql_text_literal(text) + ")";
  params.push_back(text);
  return "json(?)";
}

// The JSON path of a field name; empty when it is not supported (the conversion logs it). A
// NUL character could end the path early inside SQLite, so such names are refused here.
std::string field_path(const std::string& field) {
  if (field.find('\0') != std::string::npos) {
    // Only the logged copy is altered: a, NUL, b appears as a?b.
    std::string shown = field;
    std::replace(shown.begin(), shown.end(), '\0', '?');
    TLOG_ERROR_AS("mongodb_field_to_sqlite_field", "Unsupported field name: " + shown);
    return "";
  }
  return mongodb_field_to_sqlite_field(field);
}

// Checks that an operator's argument is a mapping and calls `fn(field, path, value)` for each
// entry with its JSON path; stops at a field name that has none (the conversion logged it).
template <typename Fn>
bool for_each_field(const std::string& op, const Json& argument, Fn&& fn) {
  // An empty mapping passes and adds nothing; any other kind of argument is refused as a whole.
  if (!argument.is_object()) {
    refuse_format(op, argument);
    return false;
  }
  for (const auto& [field, value] : argument.items()) {
    const std::string path = field_path(field);
    // The empty-path test comes first, so fn never receives a path that failed to convert.
    if (path.empty() || !fn(path, value)) return false;
  }
  return true;
}

bool add_set(const std::string& op, const Json& argument, ValueBinding binding, UpdateOps& ops) {
  return for_each_field(op, argument, [&](const std::string& path, const Json& value) {
    // The path is quoted here once and used as SQL text from then on: the field x'y gives
    // '$.x''y'.
    UpdatePair pair{sql_text_literal(path), "", {}, false};
    auto form = value_form(value, binding, pair.params);
    if (!form) {
      refuse_format(op, argument);
      return false;
    }
    pair.value = *form;
    ops.set.push_back(std::move(pair));
    return true;
  });
}

// $inc and $mul: the empty path of an unsupported name is kept, as the statement then reports
// it; operands must be numbers.
bool add_arithmetic(const std::string& op, const char* sign, const Json& argument,
                    ValueBinding binding, UpdateOps& ops) {
  if (!argument.is_object()) {
    refuse_format(op, argument);
    return false;
  }
  for (const auto& [field, value] : argument.items()) {
    // Besides refusing non-finite operands, the sql_literal check guarantees that value_form
    // returns a value where it is dereferenced below.
    if (!value.is_number() || !sql_literal(value)) {
      refuse_format(op, argument);
      return false;
    }
    if (field.find('\0') != std::string::npos) {
      field_path(field);  // logs the refusal
      return false;
    }
    // This calls the conversion directly because for_each_field would stop at an empty path. Such
    // a path ends up as the SQL literal ''.
    const std::string path = mongodb_field_to_sqlite_field(field);
    UpdatePair pair{sql_text_literal(path), "", {}, true};
    pair.value = std::string(sign) + " " + *value_form(value, binding, pair.params);
    ops.set.push_back(std::move(pair));
  }
  return true;
}

bool add_push(const Json& argument, ValueBinding binding, UpdateOps& ops) {
  return for_each_field("$push", argument, [&](const std::string& path, const Json& value) {
    // Pointers into the argument, which outlives this callback, let a single value and the
    // elements of $each share one loop without copying.
    std::vector<const Json*> values;
    if (value.is_object() && value.contains("$each")) {
      const Json& each = value["$each"];
      // $each must stand alone, so a modifier beside it such as $slice refuses the update. An
      // object without $each is itself the value to append.
      if (value.size() != 1 || !each.is_array()) {
        refuse_format("$push", argument);
        return false;
      }
      for (const auto& element : each) values.push_back(&element);
    } else {
      values.push_back(&value);
    }
    if (values.empty()) return true;  // an empty $each appends nothing
    const std::string array_path = sql_text_literal(path);
    // The comparison is on the quoted path, so names that convert to the same path share one
    // empty-array pair.
    const bool known = std::any_of(ops.push_arrays.begin(), ops.push_arrays.end(),
                                   [&](const UpdatePair& p) { return p.path == array_path; });
    if (!known) ops.push_arrays.push_back({array_path, "json('[]')", {}, false});
    // In SQLite "[#]" means the index just past the last element, so json_insert always finds it
    // absent and appends. Every value uses the same path, and pairs apply from left to right,
    // which keeps the order of $each.
    const std::string append_path = sql_text_literal(path + "[#]");
    for (const Json* element : values) {
      UpdatePair pair{append_path, "", {}, false};
      auto form = value_form(*element, binding, pair.params);
      if (!form) {
        refuse_format("$push", argument);
        return false;
      }
      pair.value = *form;
      ops.insert.push_back(std::move(pair));
    }
    return true;
  });
}

bool add_pop(const Json& argument, UpdateOps& ops) {
  return for_each_field("$pop", argument, [&](const std::string& path, const Json& value) {
    // A non-number becomes 0.0 and fails the next test, so true is refused while 1 and 1.0 both
    // pass.
    const double side = value.is_number() ? value.get<double>() : 0.0;
    if (side != 1.0 && side != -1.0) {
      refuse_format("$pop", argument);
      return false;
    }
    // 1 removes the last element through "[#-1]", -1 the first through "[0]". The empty value
    // marks a path-only pair for append_pair_text.
    ops.remove.push_back({sql_text_literal(path + (side == 1.0 ? "[#-1]" : "[0]")), "", {}, false});
    return true;
  });
}

bool add_unset(const Json& argument, UpdateOps& ops) {
  // The operand is ignored: "" and 0 both remove the field.
  return for_each_field("$unset", argument, [&](const std::string& path, const Json&) {
    ops.remove.push_back({sql_text_literal(path), "", {}, false});
    return true;
  });
}

// Wraps `expr` in calls of `function` holding at most `chunk` pairs each, first pairs innermost.
void wrap_calls(const char* function, std::vector<UpdatePair>& pairs, size_t chunk,
                std::vector<std::pair<std::string, std::vector<UpdatePair*>>>& calls) {
  // With 127 paths and a chunk of 126 this adds one call with 126 paths and one with a single
  // path; an empty list adds no call. The groups point into `pairs`, so that vector must not grow
  // or move while `calls` is in use.
  for (size_t start = 0; start < pairs.size(); start += chunk) {
    std::vector<UpdatePair*> group;
    for (size_t i = start; i < std::min(pairs.size(), start + chunk); ++i) group.push_back(&pairs[i]);
    calls.emplace_back(function, std::move(group));
  }
}

// Moves the bound values out of the pairs it writes.
SqlText nest(const std::string& column, const std::string& source,
             const std::vector<std::pair<std::string, std::vector<UpdatePair*>>>& calls,
             size_t begin, size_t end) {
  // Each round puts the text so far in as the first argument of the next call, so later calls work
  // on the result of earlier ones. Inner parameters therefore stand to the left of outer ones,
  // which is the order in which they are collected. As the values are moved out, a call may be
  // nested only once.
  SqlText out{column, {}};
  for (size_t c = begin; c < end; ++c) {
    std::string text = calls[c].first + "(" + out.text + ", ";
    bool first = true;
    for (UpdatePair* pair : calls[c].second) {
      if (!first) text += ",";
      first = false;
      append_pair_text(text, *pair, source);
      for (Json& param : pair->params) out.params.push_back(std::move(param));
    }
    out.text = text + ")";
  }
  return out;
}

}  // namespace

// All or nothing: the first refused operator discards the pairs already collected. An update that
// is no mapping is refused without a log line, and an empty mapping gives empty ops.
std::optional<UpdateOps> translate_update(const Json& update, ValueBinding binding) {
  UpdateOps ops;
  if (!update.is_object()) return std::nullopt;
  for (const auto& [op, argument] : update.items()) {
    bool ok = false;
    if (op == "$set") {
      ok = add_set(op, argument, binding, ops);
    } else if (op == "$inc") {
      ok = add_arithmetic(op, "+", argument, binding, ops);
    } else if (op == "$mul") {
      ok = add_arithmetic(op, "*", argument, binding, ops);
    } else if (op == "$push") {
      ok = add_push(argument, binding, ops);
    } else if (op == "$pop") {
      ok = add_pop(argument, ops);
    } else if (op == "$unset") {
      ok = add_unset(argument, ops);
    } else {
      // $pull included: reporting success for a request that is not carried out would hide it.
      TLOG_ERROR_AS(kTranslateFunc, "Unsupported operator: " + op);
    }
    if (!ok) return std::nullopt;
  }
  return ops;
}

// A set pair reads like '$.count', json_extract(records_data, '$.count') + 3, with the path
// written twice; a remove pair is its path alone.
void append_pair_text(std::string& out, const UpdatePair& pair, const std::string& source) {
  out += pair.path;
  if (pair.value.empty()) return;
  out += ", ";
  if (pair.arithmetic) {
    out += "json_extract(";
    out += source;
    out += ", ";
    out += pair.path;
    out += ") ";
  }
  out += pair.value;
}

std::string pair_text(const UpdatePair& pair, const std::string& source) {
  std::string out;
  append_pair_text(out, pair, source);
  return out;
}

UpdatePlan compose_update(const std::string& collection, const std::string& column,
                          const std::string& where, UpdateOps ops, size_t max_nested) {
  return compose_update(collection, column, SqlText{where, {}}, std::move(ops), max_nested);
}

// Takes `ops` by value because the calls point into its lists and nest empties the parameters of
// its pairs.
UpdatePlan compose_update(const std::string& collection, const std::string& column,
                          const SqlText& bound_where, UpdateOps ops, size_t max_nested) {
  const std::string& where = bound_where.text;
  std::vector<std::pair<std::string, std::vector<UpdatePair*>>> calls;
  wrap_calls("json_set", ops.set, kMaxSetPairs, calls);
  wrap_calls("json_insert", ops.push_arrays, kMaxSetPairs, calls);
  wrap_calls("json_insert", ops.insert, kMaxInsertPairs, calls);
  wrap_calls("json_remove", ops.remove, kMaxRemovePaths, calls);

  UpdatePlan plan;
  const std::string head = "UPDATE " + collection + " SET " + column + " = ";
  // In a single statement arithmetic can read the column itself, since SQLite evaluates the
  // right-hand side against the row as it was before the UPDATE.
  if (calls.size() <= max_nested) {
    SqlText expr = nest(column, column, calls, 0, calls.size());
    // The filter's operands follow the values: the WHERE comes after the SET in the text.
    expr.params.insert(expr.params.end(), bound_where.params.begin(), bound_where.params.end());
    plan.updates.push_back({head + expr.text + " " + where, std::move(expr.params)});
    return plan;
  }
  // With several statements, an earlier one may change fields that the filter or the arithmetic
  // reads. The matching ids and original texts are therefore copied before the first change.
  plan.pinned = true;
  plan.pin_create = std::string("CREATE TEMP TABLE ") + kUpdatePinTable +
                    " (rid INTEGER PRIMARY KEY, doc TEXT)";
  plan.pin_rows = std::string("INSERT INTO ") + kUpdatePinTable + " (rid, doc) SELECT id, " +
                  column + " FROM " + collection + " " + where;
  // Only pin_rows contains the filter here; the later statements select by pinned id and carry
  // just their own values.
  plan.pin_rows_params = bound_where.params;
  plan.pin_drop = std::string("DROP TABLE temp.") + kUpdatePinTable;
  // The subquery is evaluated for each updated row, and the collection name qualifies the outer id
  // so that it picks that row's copy.
  const std::string source = std::string("(SELECT doc FROM ") + kUpdatePinTable +
                             " WHERE rid = " + collection + ".id)";
  const std::string pinned_where =
      std::string("WHERE id IN (SELECT rid FROM ") + kUpdatePinTable + ")";
  // With 60 calls and a limit of 25 the ranges are 0-25, 25-50 and 50-60. Each statement starts
  // from the column as the one before left it, so they must run in order. max_nested must be at
  // least 1 for the loop to advance.
  for (size_t begin = 0; begin < calls.size(); begin += max_nested) {
    SqlText expr = nest(column, source, calls, begin, std::min(calls.size(), begin + max_nested));
    plan.updates.push_back({head + expr.text + " " + pinned_where, std::move(expr.params)});
  }
  return plan;
}

void bind_sql_params(SqliteStatement& stmt, const std::vector<Json>& params) {
  // SQLite numbers its parameters from 1.
  int index = 1;
  for (const Json& p : params) {
    if (p.is_null()) {
      stmt.bind_null(index);
    } else if (p.is_boolean()) {
      stmt.bind(index, static_cast<int64_t>(p.get<bool>() ? 1 : 0));
    } else if (p.is_string()) {
      stmt.bind(index, std::string_view(p.get_ref<const std::string&>()));
    } else if (p.is_number_unsigned() && p.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      stmt.bind(index, p.get<double>());
    } else if (p.is_number_integer()) {
      stmt.bind(index, p.get<int64_t>());
    } else {
      // Reals end here. Containers from value_form do not, as it has already turned them into
      // text.
      stmt.bind(index, p.get<double>());
    }
    ++index;
  }
}

}  // namespace tolvo::core
