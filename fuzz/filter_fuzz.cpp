// The filter translation, fed the filter JSON that a client sends with a query. What must hold:
// a filter that translates gives a clause that makes one SELECT statement which SQLite prepares
// (and runs) over the collection table, and one that does not translate is refused by value.
#include <sqlite3.h>

#include "fuzz/store_fuzz_support.h"
#include "tolvo/core/store/filter_translation.h"

namespace {

tolvo::core::SqliteConnection* database = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvo::fuzz::drop_log_lines();
  database = new tolvo::core::SqliteConnection(tolvo::fuzz::collection_database());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<tolvo::core::Json> filter = tolvo::fuzz::parse_json(tolvo::fuzz::bytes_text(data, size));
  if (!filter) return 0;
  // The limit comes from the input too: find_one and the views pass 1 and 0.
  const int64_t limit = static_cast<int64_t>(size % 3);
  std::optional<std::string> clause = tolvo::core::_filter_to_where(tolvo::fuzz::kColumn, *filter, limit);
  if (clause && tolvo::fuzz::too_deep(*filter)) tolvo::fuzz::fail("a filter past the depth limit translated", *clause);
  if (!clause) return 0;
  const std::string sql = std::string("SELECT id, ") + tolvo::fuzz::kColumn + " FROM " +
                          tolvo::fuzz::kCollection + " " + *clause;
  sqlite3_stmt* stmt = tolvo::fuzz::prepare_one(*database, sql);
  // Running it may fail on a value the documents hold (a path SQLite refuses, say); the store
  // reports that by value. Only the form of the statement is the translation's promise.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
  return 0;
}
