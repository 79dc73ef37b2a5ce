#pragma once
// Translation of update documents ($set, $inc, $mul, $push with $each, $pop, $unset) into
// UPDATE statements over SQLite's JSON functions. Text work (no connection, no state) and the
// binding of its parameters to a prepared statement; the refusals are logged here.
//
// Paths are SQL text literals with their single quotes doubled (field names hold no NUL), so a
// key can never change the statement. Values are either written as literals or, in BOUND mode,
// passed as bound parameters, which also keeps them out of a logged statement.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/store/filter_translation.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

class SqliteStatement;

// SQL text with the values bound to its "?" parameters, in order.

// Binds the `params` of an SqlText (update values, filter operands) to its statement, in order
// (integers above the 64-bit signed range as reals, booleans as 1 and 0).
void bind_sql_params(SqliteStatement& stmt, const std::vector<Json>& params);

enum class ValueBinding { LITERAL, BOUND };

// One path/value pair of a json_set or json_insert call, or one path of json_remove.
struct UpdatePair {
  std::string path;          // the path as an SQL text literal
  std::string value;         // SQL value form; empty for a remove path
  std::vector<Json> params;  // bound values of `value`
  // The value reads the stored field: "json_extract(<source>, <path>) " + value ("+ 3").
  bool arithmetic = false;
};

struct UpdateOps {
  std::vector<UpdatePair> set;     // $set, $inc, $mul
  std::vector<UpdatePair> insert;  // $push: path + "[#]" and one value each
  std::vector<UpdatePair> remove;  // $pop, $unset
  // Paths of the $push fields, each once in order of first use: json_insert(expr, path,
  // json('[]')) gives an absent member its empty array first (SQLite 3.40 does not create a
  // missing array on "[#]") and leaves a present member, array or not, as it is.
  std::vector<UpdatePair> push_arrays;

  bool empty() const { return set.empty() && insert.empty() && remove.empty(); }
};

// Largest number of insert pairs in one json_insert call (appends keep their order across calls).
constexpr size_t kMaxInsertPairs = 50;
// SQLite takes at most 127 arguments per function call: 63 pairs or 126 remove paths.
constexpr size_t kMaxSetPairs = 63;
constexpr size_t kMaxRemovePaths = 126;
// SQLite's parser overflows at about 29 nested calls; longer updates run as several statements.
constexpr size_t kMaxNestedCalls = 25;

// Translates an update document; nullopt when it is refused (the cause logged at error level:
// "Unsupported operator: ", "wrong format of or unsupported <op> request ", or the field-name
// line of the path conversion). The "Invalid update operation: " line is the caller's.
std::optional<UpdateOps> translate_update(const Json& update, ValueBinding binding);

// The text of one pair with arithmetic values reading `source`.
std::string pair_text(const UpdatePair& pair, const std::string& source);
void append_pair_text(std::string& out, const UpdatePair& pair, const std::string& source);

// The statements of one update.
struct UpdatePlan {
  // Set when the update is too long for one statement: copy the rowid and stored text of every
  // matching row into a TEMP table first (run `pin_create`, then `pin_rows`, whose change count
  // is the result); each statement of `updates` then changes exactly those rows, and arithmetic
  // reads the copied text; `pin_drop` ends it, since the connection outlives the call. All of
  // it in one BEGIN IMMEDIATE transaction.
  bool pinned = false;
  std::string pin_create;
  std::string pin_rows;
  std::vector<Json> pin_rows_params;  // the filter's operands, when they are bound
  std::string pin_drop;
  std::vector<SqlText> updates;
};

// Quoted and with a character that no collection name holds, so it never meets a collection.
constexpr const char* kUpdatePinTable = "\"tolvo-update-pin\"";

// Composes the statements for `ops` (not empty) over `collection`/`column` restricted by the
// WHERE text of the filter translation (may be empty). `max_nested` bounds the nesting of one
// statement (tests lower it to exercise the pinned form on small updates).
UpdatePlan compose_update(const std::string& collection, const std::string& column,
                          const std::string& where, UpdateOps ops,
                          size_t max_nested = kMaxNestedCalls);
// The same with the filter's operands bound (bound_filter_to_where): they are appended to the
// parameters of each statement that holds the WHERE text.
UpdatePlan compose_update(const std::string& collection, const std::string& column,
                          const SqlText& where, UpdateOps ops, size_t max_nested = kMaxNestedCalls);

}  // namespace tolvo::core
