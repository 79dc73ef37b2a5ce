// The update translation, fed the update JSON that a client sends. What must hold: an update
// that translates gives statements that prepare and run over the collection table, in one
// statement and in the pinned form of several, inside a transaction that is rolled back.
#include <sqlite3.h>

#include "fuzz/store_fuzz_support.h"
#include "tolvo/core/store/update_translation.h"

namespace {

using tolvo::core::SqlText;
using tolvo::core::SqliteConnection;

SqliteConnection* database = nullptr;

// A field name may make a JSON path that SQLite refuses when the statement runs: an unsupported
// name under $inc or $mul keeps its empty path for the statement to report, and a name part
// holding "[" or "$" is written unchanged. The store reports that failure by value (-1 with the
// statement's lines); nothing else may fail.
bool refused_path(const std::string& message) {
  return message.starts_with("JSON path error") || message.starts_with("bad JSON path");
}

// False when SQLite refused a JSON path of the statement.
bool run_sql(SqliteConnection& conn, const SqlText& sql) {
  sqlite3_stmt* stmt = tolvo::fuzz::prepare_one(conn, sql.text);
  tolvo::core::SqliteStatement statement(conn, stmt);
  try {
    tolvo::core::bind_sql_params(statement, sql.params);
    statement.run();
  } catch (const tolvo::core::SqliteError& e) {
    if (refused_path(e.message())) return false;
    tolvo::fuzz::fail("a translated update statement fails: " + e.message(), sql.text);
  }
  return true;
}

void run_plan(SqliteConnection& conn, const tolvo::core::UpdatePlan& plan) {
  conn.execute("BEGIN");
  bool ok = true;
  if (plan.pinned) ok = run_sql(conn, {plan.pin_create, {}}) && run_sql(conn, {plan.pin_rows, {}});
  for (size_t i = 0; ok && i < plan.updates.size(); ++i) ok = run_sql(conn, plan.updates[i]);
  conn.execute("ROLLBACK");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvo::fuzz::drop_log_lines();
  database = new SqliteConnection(tolvo::fuzz::collection_database());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<tolvo::core::Json> update = tolvo::fuzz::parse_json(tolvo::fuzz::bytes_text(data, size));
  if (!update) return 0;
  for (auto binding : {tolvo::core::ValueBinding::BOUND, tolvo::core::ValueBinding::LITERAL}) {
    std::optional<tolvo::core::UpdateOps> ops = tolvo::core::translate_update(*update, binding);
    if (!ops || ops->empty()) continue;
    // The store's plan, and the pinned form that a long update takes (here forced by a small
    // nesting bound), both restricted as a filter restricts them.
    for (size_t nested : {tolvo::core::kMaxNestedCalls, size_t(2)}) {
      const tolvo::core::UpdatePlan plan = tolvo::core::compose_update(
          tolvo::fuzz::kCollection, tolvo::fuzz::kColumn, "WHERE id > 1", *ops, nested);
      run_plan(*database, plan);
    }
  }
  return 0;
}
