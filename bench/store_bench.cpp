// The document store against the limit beneath it: the same statements through the bare SQLite
// C API, with the same open, commit and close per call, the same JSON parse of every row read
// and the same JSON text of every document written. Prints ours/bare for each operation, and
// what share of the bare cost is JSON parsing or serialisation. A second bare side for find_one
// by id keeps one connection and one prepared statement across calls.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "tolvo/core/store/filter_translation.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"
#include "tolvo/core/util/json_text.h"

namespace {

using tolvo::core::Json;
using tolvo::bench::bare_open;
using tolvo::core::TolvoDatabaseSqlite;

// The bare inserts and both JSON share benchmarks write with these same options, so the text whose
// cost is reported as a share is the text the bare side stores.
const tolvo::core::JsonTextOptions kDocText{", ", ": ", -1, false};

// Depends on i alone, so a document can be found again from its number: make_doc(8) has id "t8",
// state 1 (8 % 7), owner "account_8" and a progress total of 0.75 (0.25 * 3).
Json make_doc(int64_t i) {
  return Json{{"id", "t" + std::to_string(i)},
              {"name", "task number " + std::to_string(i)},
              {"state", i % 7},
              {"owner", "account_" + std::to_string(i % 13)},
              {"engine_id", "engine-1"},
              {"progress", {{"total", 0.25 * static_cast<double>(i % 5)}, {"stages", Json::object()}}},
              {"items", {"i1", "i2", "i3"}}};
}

// The folder is made on the first call and shared by all later ones. main calls this again to
// learn what to delete, so even a run that used no database makes the folder and then removes it.
std::string& bench_dir() {
  static std::string dir = tolvo::bench::make_bench_folder("tolvo_store_bench");
  return dir;
}

// One database file per purpose and size, filled once with `n` documents.
std::string database(const std::string& purpose, int64_t n) {
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count. The map lets those calls, and benchmarks with the same purpose and size, reuse one
  // filled file. As "write" files are shared by both insert benchmarks, each must trim away what
  // it added.
  static std::map<std::string, std::string> made;
  const std::string key = purpose + "_" + std::to_string(n);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  const std::string path = bench_dir() + "/" + key + ".db";
  TolvoDatabaseSqlite store(path, "tasks", std::string(), true);
  std::vector<Json> docs;
  for (int64_t i = 0; i < n; ++i) docs.push_back(make_doc(i));
  if (!store.insert_many(docs)) throw std::runtime_error("fill failed");
  // Recorded only after the fill has succeeded, so a failed fill is not handed out by a later
  // call.
  made[key] = path;
  return path;
}

// ---- the bare side ----------------------------------------------------------------------------

void check(int rc, sqlite3* db) {
  // Takes the result of prepare, exec and step alike: OK comes from the first two, ROW and DONE
  // from step. Anything else throws, with the connection's own message when there is a connection.
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

// Opens, prepares, reads and closes within one call, so the timed work includes the whole life of
// the connection. The statement must yield the JSON text as its first column.
std::vector<Json> bare_select(const std::string& path, const std::string& sql) {
  sqlite3* db = bare_open(path);
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr), db);
  std::vector<Json> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The text is fetched before its length is asked for, because sqlite3_column_text may convert
    // the value and sqlite3_column_bytes then counts the converted form. The pointer holds only
    // until the next step, so the row is parsed at once.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    rows.push_back(Json::parse(text, text + sqlite3_column_bytes(stmt, 0)));
  }
  // The loop stops on any code but ROW; this check tells a normal end (DONE) from a failed step,
  // which would otherwise look like a short result.
  check(rc, db);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return rows;
}

// All documents go through one prepared statement inside one transaction, so a batch of 1000 pays
// for a single commit, as a batch of one does.
void bare_insert(const std::string& path, const std::vector<Json>& docs) {
  sqlite3* db = bare_open(path);
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "INSERT INTO tasks (tasks_data) VALUES (?)";
  check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db);
  // Without an explicit transaction SQLite would commit after each INSERT, and the batch would
  // measure 1000 commits.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (const Json& doc : docs) {
    const std::string text = tolvo::core::write_json(doc, kDocText);
    // SQLITE_TRANSIENT makes SQLite take its own copy: the binding outlives the reset, while text
    // is destroyed at the end of this pass.
    sqlite3_bind_text64(stmt, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    check(sqlite3_step(stmt), db);
    // A stepped statement must be reset before it accepts new bindings for the next document.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
}

// Keeps an insert benchmark's collection at its size between iterations.
void trim(const std::string& path, int64_t n) {
  sqlite3* db = bare_open(path);
  // This id is the table's numeric column, not the "id" inside the JSON, which is a string such as
  // "t5". The cut keeps the fill only if its rows hold the ids 1 to n.
  const std::string sql = "DELETE FROM tasks WHERE id > " + std::to_string(n);
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
}

// Gives a quoted SQL string, 't5' for 5. Only a number is ever inserted, so no escaping is needed.
std::string id_literal(int64_t i) { return "'t" + std::to_string(i) + "'"; }

// Both bounds are inclusive, so the numbers run from 0 to n - 1 and match documents the fill
// created. n must be at least 1. A fixed seed repeats the same sequence on each call, and the same
// number can be drawn more than once.
std::vector<int64_t> random_ids(int64_t n, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> pick(0, n - 1);
  std::vector<int64_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(pick(rng));
  return out;
}

// SQLite reads the double-quoted "$" as a string here because it names no column. The trailing
// space matters, since callers append WHERE directly.
const std::string kSelect = "SELECT json_extract(tasks_data, \"$\") FROM tasks ";
const std::string kIdExpr = "json_extract(tasks_data, \"$.id\")";

// ---- benchmarks -------------------------------------------------------------------------------
//
// Each iteration runs both sides once, in alternating order, and times each on its own; the
// ratio is taken of the medians. Load from elsewhere on the machine then falls on both alike.

using tolvo::bench::run_alternating;

// Filled by position, so the order of the fields matters to the callers. after may be null when a
// run leaves nothing to undo.
struct Pair {
  std::function<void(int64_t)> ours;   // argument: the iteration number
  std::function<void(int64_t)> bare;
  std::function<void()> after;         // untimed clean-up after each side's run
};

// The side names become part of the counter names: print_ratios looks for "ours_us" and "bare_us",
// so renaming a side here would empty its table.
void run_pair(benchmark::State& state, const Pair& pair) {
  run_alternating(state, {"ours", pair.ours}, {"bare", pair.bare}, nullptr, pair.after);
}

// The numbers {4, 9} become {"id": {"$in": ["t4", "t9"]}}, the filter that in_sql spells out as
// SQL for the bare side.
Json in_filter(const std::vector<int64_t>& ids) {
  Json list = Json::array();
  for (int64_t i : ids) list.push_back("t" + std::to_string(i));
  return Json{{"id", {{"$in", list}}}};
}

std::string in_sql(const std::vector<int64_t>& ids) {
  std::string sql = kSelect + "WHERE " + kIdExpr + " IN (";
  // The separator is skipped for the first item, so {4, 9} yields IN ('t4', 't9').
  for (size_t i = 0; i < ids.size(); ++i) sql += (i ? ", " : "") + id_literal(ids[i]);
  return sql + ") ";
}

// The fixed 1000 documents also limit the JSON benchmarks, which index into a batch by their
// argument.
std::vector<Json> batch(int64_t from) {
  std::vector<Json> docs;
  for (int64_t i = 0; i < 1000; ++i) docs.push_back(make_doc(from + i));
  return docs;
}

void find_one_by_id(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string path = database("read", n);
  TolvoDatabaseSqlite store(path, "tasks");
  const std::vector<int64_t> ids = random_ids(n, 1024, 1);
  // Both sides pick the id by iteration number, so they look up the same document in a pair; k =
  // 1030 wraps round to ids[6]. A miss throws, so that a lookup finding nothing is never counted
  // as a fast one.
  run_pair(state, {[&](int64_t k) {
                     auto doc = store.find_one(Json{{"id", "t" + std::to_string(ids[k % ids.size()])}});
                     if (!doc) throw std::runtime_error("not found");
                     benchmark::DoNotOptimize(doc);
                   },
                   [&](int64_t k) {
                     const std::string sql = kSelect + "WHERE " + kIdExpr + " = " +
                                             id_literal(ids[k % ids.size()]) + " LIMIT 1 ";
                     auto rows = bare_select(path, sql);
                     if (rows.empty()) throw std::runtime_error("not found");
                     benchmark::DoNotOptimize(rows);
                   },
                   nullptr});
}

// The same lookup against a connection kept open with one prepared statement: bind the id, step,
// parse the row. What a store that keeps its connections could come down to.
void find_one_by_id_kept(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string path = database("read", n);
  TolvoDatabaseSqlite store(path, "tasks");
  const std::vector<int64_t> ids = random_ids(n, 1024, 1);
  // Declared before the statement, so it is destroyed after it: the statement is finalised first
  // and the connection closed last, also when something throws.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(bare_open(path), &sqlite3_close_v2);
  const std::string sql = kSelect + "WHERE " + kIdExpr + " = ? LIMIT 1";
  sqlite3_stmt* raw = nullptr;
  // Prepared once, ahead of the loop, so the kept side's time holds only bind, step, parse and
  // reset.
  check(sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr), db.get());
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  run_alternating(state,
                  {"ours", [&](int64_t k) {
                     auto doc = store.find_one(Json{{"id", "t" + std::to_string(ids[k % ids.size()])}});
                     if (!doc) throw std::runtime_error("not found");
                     benchmark::DoNotOptimize(doc);
                   }},
                  {"kept", [&](int64_t k) {
                     const std::string id = "t" + std::to_string(ids[k % ids.size()]);
                     sqlite3_bind_text(stmt.get(), 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
                     const int rc = sqlite3_step(stmt.get());
                     if (rc != SQLITE_ROW) throw std::runtime_error("not found");
                     const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
                     // Must come before the reset, which ends the life of the text pointer. The
                     // reset in turn lets the next call bind a new id.
                     Json doc = Json::parse(text, text + sqlite3_column_bytes(stmt.get(), 0));
                     sqlite3_reset(stmt.get());
                     benchmark::DoNotOptimize(doc);
                   }});
}

// Our lookup by id at 100,000 documents against the same at 1,000, in one loop with the sides
// alternating: separate runs of the two sizes swing with the machine's load.
void find_one_100k_vs_1k(benchmark::State& state) {
  // The returned side outlives this lambda call, so it owns what it uses: the store through a
  // shared pointer, which keeps the closure copyable for std::function, and the ids by value.
  auto side = [](const char* name, int64_t n, uint32_t seed) {
    auto store = std::make_shared<TolvoDatabaseSqlite>(database("read", n), "tasks");
    const std::vector<int64_t> ids = random_ids(n, 1024, seed);
    return tolvo::bench::Side{name, [store, ids](int64_t k) {
                                auto doc = store->find_one(Json{{"id", "t" + std::to_string(ids[k % ids.size()])}});
                                if (!doc) throw std::runtime_error("not found");
                                benchmark::DoNotOptimize(doc);
                              }};
  };
  run_alternating(state, side("large", 100000, 3), side("small", 1000, 4));
}

void find_many_in_100(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string path = database("read", n);
  TolvoDatabaseSqlite store(path, "tasks");
  // Repeated draws are possible, and IN returns a matching row once, so a read may give fewer than
  // 100 documents. Both sides use the same list, so the effect is equal.
  const std::vector<int64_t> ids = random_ids(n, 100, 2);
  run_pair(state, {[&](int64_t) {
                     auto docs = store.find_many(in_filter(ids));
                     benchmark::DoNotOptimize(docs);
                   },
                   [&](int64_t) {
                     auto rows = bare_select(path, in_sql(ids));
                     benchmark::DoNotOptimize(rows);
                   },
                   nullptr});
}

void insert_one(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string path = database("write", n);
  TolvoDatabaseSqlite store(path, "tasks");
  // The sides take alternate numbers beyond the fill, so their ids never clash: with n = 1000 and
  // k = 3, ours inserts "t1006" and bare "t1007".
  run_pair(state, {[&](int64_t k) {
                     if (!store.insert_one(make_doc(n + 2 * k))) throw std::runtime_error("insert failed");
                   },
                   [&](int64_t k) { bare_insert(path, {make_doc(n + 2 * k + 1)}); },
                   nullptr});
  // Trimming happens once, after the loop, so the collection grows by two documents per iteration
  // until then. The next user of this file finds it back at n.
  trim(path, n);
}

void insert_many_1000(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string path = database("write", n);
  TolvoDatabaseSqlite store(path, "tasks");
  const std::vector<Json> docs = batch(n);
  // The clean-up after each side removes the 1000 new rows, so both sides insert the same batch
  // into a collection of n documents.
  run_pair(state, {[&](int64_t) {
                     if (!store.insert_many(docs)) throw std::runtime_error("insert failed");
                   },
                   [&](int64_t) { bare_insert(path, docs); },
                   [&] { trim(path, n); }});
}

// The shares: parsing the rows a read returns, and writing the documents an insert stores.
void parse_rows(benchmark::State& state) {
  const std::vector<Json> docs = batch(0);
  std::vector<std::string> texts;
  // The texts are made before the timed loop, which then measures parsing alone. The argument is
  // the number of rows parsed per iteration, 1 or 100 to match the two reads.
  for (int64_t i = 0; i < state.range(0); ++i) texts.push_back(tolvo::core::write_json(docs[i], kDocText));
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(Json::parse(t));
  }
}

void serialise_docs(benchmark::State& state) {
  const std::vector<Json> docs = batch(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(tolvo::core::write_json(docs[i], kDocText));
    }
  }
}

void print_ratios(const tolvo::bench::FiguresReporter& f) {
  struct Op {
    const char* name;
    const char* share;  // benchmark giving the JSON part of the work
    const char* share_kind;
  };
  // The share names include the argument, so they must match the registrations in main: inserting
  // 1000 documents is set against serialising 1000.
  const Op ops[] = {{"find_one_by_id", "json/parse_rows/1", "parse"},
                    {"find_many_in_100", "json/parse_rows/100", "parse"},
                    {"insert_one", "json/serialise_docs/1", "serialise"},
                    {"insert_many_1000", "json/serialise_docs/1000", "serialise"}};
  std::printf("\n%-18s %9s %11s %11s %9s %22s\n", "operation", "documents", "ours (us)", "bare (us)",
              "ours/bare", "JSON share of bare");
  for (const Op& op : ops) {
    for (int n : {1000, 100000}) {
      const std::string name = std::string(op.name) + "/" + std::to_string(n);
      const double ours = f.counter(name, "ours_us");
      const double bare = f.counter(name, "bare_us");
      // An operation without positive figures for both sides gets no row, which also keeps the
      // divisions below from a zero.
      if (ours <= 0 || bare <= 0) continue;
      // The share is JSON time over bare time: 30 us of parsing in a 120 us read prints 25.0%.
      // Both must be in microseconds for this to hold.
      std::printf("%-18s %9d %11.1f %11.1f %9.3f %10s %10.1f%%\n", op.name, n, ours, bare, ours / bare,
                  op.share_kind, 100.0 * f.time(op.share) / bare);
    }
  }
  std::printf("\n%-18s %9s %11s %16s %14s\n", "operation", "documents", "ours (us)", "kept bare (us)",
              "ours/kept bare");
  for (int n : {1000, 100000}) {
    const std::string name = "find_one_by_id_kept/" + std::to_string(n);
    const double ours = f.counter(name, "ours_us");
    const double kept = f.counter(name, "kept_us");
    if (ours <= 0 || kept <= 0) continue;
    std::printf("%-18s %9d %11.1f %16.1f %14.3f\n", "find_one_by_id", n, ours, kept, ours / kept);
  }
  // Registered without an argument, so its name carries no "/size" suffix, unlike the others.
  const double ratio = f.counter("find_one_100k_vs_1k", "ratio");
  if (ratio > 0) {
    std::printf("\nfind_one by id, 100000 vs 1000 documents (one loop, sizes alternating): %.3fx "
                "(%.1f us vs %.1f us)\n",
                ratio, f.counter("find_one_100k_vs_1k", "large_us"), f.counter("find_one_100k_vs_1k", "small_us"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The first element spells out its type so that the list's type can be deduced; the rest are
  // plain braces converted to it.
  for (const auto& [name, fn] : {std::pair<const char*, void (*)(benchmark::State&)>{"find_one_by_id", find_one_by_id},
                                  {"find_one_by_id_kept", find_one_by_id_kept},
                                  {"find_many_in_100", find_many_in_100},
                                  {"insert_one", insert_one},
                                  {"insert_many_1000", insert_many_1000}}) {
    // Each argument becomes a suffix of the benchmark's name, such as "insert_one/1000", which is
    // how print_ratios finds the figures.
    benchmark::RegisterBenchmark(name, fn)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("find_one_100k_vs_1k", find_one_100k_vs_1k)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("json/parse_rows", parse_rows)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("json/serialise_docs", serialise_docs)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  tolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after the benchmarks, since it needs figures from several of them at once: the store's,
  // the bare side's and the JSON ones.
  print_ratios(reporter);
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, so leftover files do not
  // fail a finished run.
  std::filesystem::remove_all(bench_dir(), ec);
  benchmark::Shutdown();
  return 0;
}
