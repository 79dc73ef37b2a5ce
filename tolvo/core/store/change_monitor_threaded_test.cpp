// The change monitor against real SQLite files, with writers on other connections and threads.
#include "tolvo/core/store/change_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <condition_variable>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tolvo::core::testing::create_change_table;
using tolvo::core::testing::execute_sql;
using tolvo::core::testing::LogCapture;
using tolvo::core::testing::query_texts;
using tolvo::core::testing::TempDir;

// These tests run the real worker thread against a temporary SQLite file. Rows reach the change
// table either through the triggers that add_monitor_trigger installs on the store or as plain
// SQL, the worker folds them, and its callback gathers the records for comparison. A test that
// expects one folded list writes its rows before it starts the monitor, so that a single cycle
// reads them together. Destroying the monitor joins the worker, so tests that count log lines or
// check final state do that first.
Json J(const char* text) { return Json::parse(text); }

// Gathers the lists handed to a monitor's callback.
class Collector {
 public:
  // The returned function keeps a pointer to this collector, so the collector must outlive the
  // monitor. It runs on the worker thread, and converts the records before taking the lock to keep
  // the locked part short.
  TolvoDatabaseChangeMonitor::Callback callback() {
    return [this](std::vector<DatabaseRowUpdate> updates) {
      Json list = Json::array();
      for (const DatabaseRowUpdate& u : updates) list.push_back(u.to_json());
      std::lock_guard<std::mutex> lock(_mutex);
      _calls.push_back(std::move(list));
      _changed.notify_all();
    };
  }
  // The calls so far, once at least `n` arrived (or the time ran out).
  std::vector<Json> wait_calls(size_t n, std::chrono::seconds timeout = 20s) {
    // Returns a copy taken under the lock, so the worker may go on adding calls. A timeout is not
    // reported: the list is just shorter than `n`, which is why callers assert its size. With `n`
    // = 0 it returns the current calls at once.
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, timeout, [&] { return _calls.size() >= n; });
    return _calls;
  }
  // Waits until `done` holds for the calls so far.
  template <typename Pred>
  bool wait_until(Pred done, std::chrono::seconds timeout = 120s) {
    // `done` runs with the mutex held, once at the start and again after each wake-up, so it must
    // not call back into the collector, which would lock the same mutex twice. The result is false
    // when the time runs out first.
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return done(_calls); });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls.size();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  // One JSON array per callback, in the order of delivery, so the split into cycles stays visible
  // to the tests.
  std::vector<Json> _calls;
};

// Builds the expected form of one delivered record, to be compared with to_json(); `value` is JSON
// text.
Json record(const char* collection, const char* id, const char* action, const char* value) {
  return Json{{"id", id}, {"action", action}, {"collection", collection}, {"value", J(value)}};
}

// Members are built in declaration order: the file path needs the folder, and the store needs the
// path. Monitors are locals of the test bodies, so they are joined before the collector and the
// folder go away.
class MonitorTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir.file("tolvo_database.db");
  // Must pass the plain identifier check, or the worker would end before reading anything.
  const std::string table = "tmp_update_0123456789abcdef0123456789abcdef";
  TolvoDatabaseSqlite tasks{db, "tasks", std::string(), true};
  Collector collector;

  MonitorTest() {
    // The table has to exist before a trigger writes to it or a monitor polls it; a poll without
    // it logs an error each cycle.
    create_change_table(db, table);
  }
  DatabaseConfig config(const std::string& change_table) {
    return DatabaseConfig(Json{{"name", db}, {"collection", change_table}});
  }
  std::unique_ptr<TolvoDatabaseChangeMonitor> start(double interval = 0.05) {
    return std::make_unique<TolvoDatabaseChangeMonitor>(config(table), collector.callback(), interval);
  }
  // `value_sql` goes into the statement as a raw SQL expression, so callers bring their own
  // quotes. That lets a test store a value that is not text, such as a bare 5. The row id is left
  // to the table.
  void add_row(const std::string& collection, const std::string& action, const std::string& value_sql) {
    execute_sql(db, "INSERT INTO " + table + " (collection, action, value) VALUES ('" + collection +
                        "', '" + action + "', " + value_sql + ")");
  }
};

TEST_F(MonitorTest, FoldsTheChangesOfOneCycle) {
  // Documents stored before the triggers exist.
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t2", "progress": {"total": 0, "done": false}, "n": 1})")));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t3", "n": 1})")));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t4", "list": [1, 2, 3]})")));
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t5", "n": 1, "items": [1], "source": {"credentials": "pw1"}})")));
  // Installed after the four inserts above, so those leave no rows; t2 therefore arrives as an
  // update and not as an insert.
  ASSERT_TRUE(tasks.add_monitor_trigger(table, {"items"}));

  auto one = [&](const char* id, const char* update) {
    ASSERT_EQ(tasks.update_one(Json{{"id", id}}, J(update)), 1) << update;
  };
  // Folding traced: the insert is pending with total 0, the update below reduces to {"id": "t1",
  // "progress": {"total": 5}}, and merging it changes total alone. The record stays an insert.
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1", "progress": {"total": 0, "stages": {"s": 1}}, "state": 1})")));
  one("t1", R"({"$set": {"progress.total": 5}})");
  one("t2", R"({"$set": {"progress.total": 5}})");
  one("t2", R"({"$set": {"progress.done": true}})");
  one("t3", R"({"$set": {"n": 2}})");
  // Turns the pending update of t3 into a delete, and its value shrinks from {"id", "n": 2} to the
  // id.
  ASSERT_EQ(tasks.delete_one(J(R"({"id": "t3"})")), 1);
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t6"})")));
  // An insert and a delete within one cycle do not cancel out: the pending insert becomes a delete
  // record, which the receiver still gets.
  ASSERT_EQ(tasks.delete_one(J(R"({"id": "t6"})")), 1);
  // Only index 1 changes, but the receiver is expected to get the whole list [1, 9, 3], since
  // merging replaces lists instead of combining them.
  one("t4", R"({"$set": {"list.1": 9}})");
  one("t5", R"({"$push": {"items": 2}})");  // only an ignored field
  // The difference holds new or changed members only, so a removed one leaves it empty; the row is
  // logged and dropped, and t5 has no record.
  one("t5", R"({"$unset": {"n": 1}})");     // only a removal

  LogCapture log;
  // The count of rows read is logged at debug level. The level is set back after the worker is
  // joined, because other tests count lines at the usual level.
  logger().set_level(DEBUG);
  auto monitor = start();
  auto calls = collector.wait_calls(1);
  monitor.reset();
  logger().set_level(WARNING);
  ASSERT_EQ(calls.size(), 1u);
  // A record keeps the place of the first change that created it: t3 comes before t6 although its
  // delete was folded in later, and t4 is last because its only row is.
  EXPECT_THAT(calls[0], ElementsAre(
      // The inserted document keeps the nested members the update did not touch.
      record("tasks", "t1", "insert", R"({"id": "t1", "progress": {"total": 5, "stages": {"s": 1}}, "state": 1})"),
      // Two updates of one nested mapping: both members reach the receiver.
      record("tasks", "t2", "update", R"({"id": "t2", "progress": {"total": 5, "done": true}})"),
      record("tasks", "t3", "delete", R"({"id": "t3"})"),
      record("tasks", "t6", "delete", R"({"id": "t6"})"),
      record("tasks", "t4", "update", R"({"id": "t4", "list": [1, 9, 3]})")));

  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "get 11 updates");
  EXPECT_THAT(lines[1], StartsWith("somewhere write identical content twice. no diff in {\"id\": \"t5\""));
  EXPECT_THAT(lines[1], HasSubstr(R"("source.credentials": "***")"));
  EXPECT_THAT(lines[2], StartsWith("somewhere write identical content twice. no diff in "));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("pw1")));
  // The rows are deleted and committed before the callback runs, so the table is already empty
  // once a call has arrived.
  EXPECT_THAT(query_texts(db, "SELECT count(*) FROM " + table), ElementsAre("0"));
}

// The delete finds nothing pending and adds a record, and the insert always adds another. The
// update then searches from the newest record backwards, so it lands in the insert; searching from
// the front would merge it into the delete.
TEST_F(MonitorTest, ChangesAfterADeleteAndReinsertBelongToTheNewDocument) {
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1", "n": 1})")));
  ASSERT_TRUE(tasks.add_monitor_trigger(table));
  ASSERT_EQ(tasks.delete_one(J(R"({"id": "t1"})")), 1);
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1", "n": 2, "m": {"a": 1}})")));
  ASSERT_EQ(tasks.update_one(J(R"({"id": "t1"})"), J(R"({"$set": {"m.b": 2}})")), 1);
  auto monitor = start();
  auto calls = collector.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre(record("tasks", "t1", "delete", R"({"id": "t1"})"),
                                    record("tasks", "t1", "insert", R"({"id": "t1", "n": 2, "m": {"a": 1, "b": 2}})")));
}

// Rows get ids 1 to 9, and only the first and last are good. Rows 3, 6 and 8 log two lines each
// and rows 2, 4, 5 and 7 one each, which makes the 10 lines expected below.
TEST_F(MonitorTest, BadRowsAreSkippedAndTheRestProcessed) {
  add_row("tasks", "insert", R"('{"id": "a"}')");
  add_row("tasks", "bogus", R"('{"id": "b"}')");
  add_row("tasks", "insert", "'{not json'");
  // An update must carry both "old" and "new"; without them no difference can be formed.
  add_row("tasks", "update", R"('{"id": "c"}')");
  add_row("tasks", "insert", "'[1]'");
  // Unquoted, so the column holds a number and not text; the log line shows the value as null.
  add_row("tasks", "insert", "5");
  // The id is present but empty, which counts as missing.
  add_row("tasks", "insert", R"('{"id": ""}')");
  // This text cannot be parsed, so the credentials cannot be cut out of it; the log line withholds
  // the whole text instead.
  add_row("tasks", "insert", R"('{"credentials": "pw2", broken')");
  add_row("datasets", "insert", R"('{"id": "d", "source": {"credentials": "pw3"}}')");
  LogCapture log;
  auto monitor = start();
  auto calls = collector.wait_calls(1);
  monitor.reset();
  ASSERT_EQ(calls.size(), 1u);
  // Redaction applies to log lines only: the receiver gets the credentials of the last row
  // unchanged.
  EXPECT_THAT(calls[0], ElementsAre(record("tasks", "a", "insert", R"({"id": "a"})"),
                                    record("datasets", "d", "insert", R"({"id": "d", "source": {"credentials": "pw3"}})")));
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], R"(wrong action or id: [2, "tasks", "bogus", "{\"id\": \"b\"}"])");
  EXPECT_EQ(lines[1], "Failed to parse {not json to json");
  EXPECT_THAT(lines[2], HasSubstr("parse error"));
  EXPECT_EQ(lines[3], R"(no old or new in {"id": "c"})");
  EXPECT_EQ(lines[4], R"(wrong action or id: [5, "tasks", "insert", "[1]"])");
  EXPECT_EQ(lines[5], R"(wrong row format: [6, "tasks", "insert", null])");
  EXPECT_EQ(lines[6], "the value is not text");
  EXPECT_EQ(lines[7], R"(wrong action or id: [7, "tasks", "insert", "{\"id\": \"\"}"])");
  EXPECT_EQ(lines[8], "Failed to parse <withheld: holds credentials> to json");
  EXPECT_THAT(lines[9], HasSubstr("parse error"));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("pw2")));
}

// Folding looks at the id alone. The second row reduces to {"id": "x", "m": 2} and merges into the
// pending insert, which keeps its own collection, "tasks".
TEST_F(MonitorTest, SameIdInAnotherCollectionFoldsIntoTheEarlierRecord) {
  add_row("tasks", "insert", R"('{"id": "x", "n": 1}')");
  add_row("datasets", "update", R"('{"id": "x", "old": {"id": "x", "m": 1}, "new": {"id": "x", "m": 2}}')");
  auto monitor = start();
  auto calls = collector.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre(record("tasks", "x", "insert", R"({"id": "x", "n": 1, "m": 2})")));
}

TEST_F(MonitorTest, QuietTableGivesNoCallbackAndNoLine) {
  LogCapture log;
  // Debug level makes the check stricter: even the row count line must not appear when a cycle
  // reads nothing.
  logger().set_level(DEBUG);
  auto monitor = start(0.01);
  std::this_thread::sleep_for(200ms);
  monitor.reset();
  logger().set_level(WARNING);
  EXPECT_EQ(collector.count(), 0u);
  EXPECT_THAT(log.messages(), IsEmpty());
}

// A failing read does not end the worker. Each cycle logs the statement and then the error, so six
// lines show at least three cycles.
TEST_F(MonitorTest, MissingChangeTableIsLoggedEveryCycle) {
  LogCapture log;
  auto monitor = std::make_unique<TolvoDatabaseChangeMonitor>(config("tmp_missing"), collector.callback(), 0.01);
  for (int i = 0; i < 2000 && log.messages().size() < 6; ++i) std::this_thread::sleep_for(5ms);
  monitor.reset();
  auto lines = log.messages();
  ASSERT_GE(lines.size(), 6u);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "'SELECT * FROM tmp_missing ORDER BY id ASC'");
    EXPECT_EQ(lines[i + 1], "OperationalError('no such table: tmp_missing')");
  }
  EXPECT_EQ(collector.count(), 0u);
}

// Row ids of a change table start again once the monitor has emptied it: the rows written
// after that are still read, once each and in the order written.
TEST_F(MonitorTest, ATableEmptiedAndWrittenAgainLosesAndRepeatsNothing) {
  ASSERT_TRUE(tasks.add_monitor_trigger(table));
  auto monitor = start(0.01);
  std::vector<std::string> written;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string id = "r" + std::to_string(round) + "_" + std::to_string(i);
      ASSERT_TRUE(tasks.insert_one(Json{{"id", id}}));
      written.push_back(id);
    }
    // Wait until the monitor has read and deleted this round's rows.
    ASSERT_TRUE(collector.wait_until([&](const std::vector<Json>& calls) {
      // A round may be spread over several calls, so records are summed over all of them. The test
      // for equality also catches repeats: one record too many and the wait times out.
      size_t n = 0;
      for (const Json& list : calls) n += list.size();
      return n == written.size();
    }, 20s));
    ASSERT_TRUE(query_texts(db, "SELECT id FROM " + table).empty());
  }
  monitor.reset();
  std::vector<std::string> seen;
  for (const Json& list : collector.wait_calls(0)) {
    for (const Json& r : list) seen.push_back(r["id"].get<std::string>());
  }
  // Compares order as well as content, across the rounds in which row ids may have started again.
  EXPECT_EQ(seen, written);
}

TEST_F(MonitorTest, NoChangeIsLostUnderConcurrentWriters) {
  ASSERT_TRUE(tasks.add_monitor_trigger(table));
  auto monitor = start(0.005);
  constexpr int kWriters = 3, kDocs = 100;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Seeded with the writer's number, so each writer draws the same pauses on every run.
      std::mt19937 random(w);
      TolvoDatabaseSqlite store(db, "tasks");  // each writer its own store and connections
      for (int i = 0; i < kDocs; ++i) {
        const std::string id = "w" + std::to_string(w) + "_" + std::to_string(i);
        EXPECT_TRUE(store.insert_one(Json{{"id", id}, {"n", 0}}));
        EXPECT_EQ(store.update_one(Json{{"id", id}}, J(R"({"$inc": {"n": 1}})")), 1);
        // Pauses of 0 to 2999 microseconds spread the writes over the polls, so an insert and its
        // increment may be read in one cycle or in two.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Every document must arrive as one insert, and its increment either folded into that insert
  // or as an update record of its own.
  struct Seen {
    int inserts = 0;
    bool incremented = false;
  };
  auto seen = [](const std::vector<Json>& calls) {
    std::map<std::string, Seen> docs;
    for (const Json& list : calls) {
      for (const Json& r : list) {
        Seen& s = docs[r["id"].get<std::string>()];
        if (r["action"] == "insert") ++s.inserts;
        // An insert read without its increment carries n = 0. Seeing 1 means the increment
        // arrived, folded or on its own; a record without n counts as 0.
        if (r["value"].value("n", 0) == 1) s.incremented = true;
      }
    }
    return docs;
  };
  // Says only that nothing is still missing. Duplicate inserts do not hold it up; they are checked
  // after the monitor has stopped.
  auto complete = [&](const std::vector<Json>& calls) {
    auto docs = seen(calls);
    if (docs.size() < static_cast<size_t>(kWriters * kDocs)) return false;
    for (const auto& [id, s] : docs) {
      if (s.inserts == 0 || !s.incremented) return false;
    }
    return true;
  };
  ASSERT_TRUE(collector.wait_until(complete));
  monitor.reset();
  const auto docs = seen(collector.wait_calls(0));
  EXPECT_EQ(docs.size(), static_cast<size_t>(kWriters * kDocs));
  for (const auto& [id, s] : docs) EXPECT_EQ(s.inserts, 1) << id;
  EXPECT_THAT(query_texts(db, "SELECT count(*) FROM " + table), ElementsAre("0"));
}

TEST_F(MonitorTest, SplitUpdateFoldsIntoOneRecord) {
  ASSERT_TRUE(tasks.insert_one(J(R"({"id": "t1"})")));
  ASSERT_TRUE(tasks.add_monitor_trigger(table));
  Json set = Json::object();
  for (int i = 0; i < 2000; ++i) set["k" + std::to_string(i)] = i;
  ASSERT_EQ(tasks.update_one(J(R"({"id": "t1"})"), Json{{"$set", set}}), 1);
  // Makes sure the large update really was written as several rows, since otherwise the test would
  // not exercise the folding.
  EXPECT_GT(std::stoi(query_texts(db, "SELECT count(*) FROM " + table).front()), 1);
  auto monitor = start();
  auto calls = collector.wait_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  // The parts must add up to the id and all 2000 new members in a single value.
  Json expected = Json{{"id", "t1"}};
  expected.update(set);
  EXPECT_EQ(calls[0][0]["value"], expected);
}

TEST_F(MonitorTest, FailedCallbackGetsItsRecordsAgain) {
  std::atomic<int> calls{0};
  std::vector<Json> second;
  std::mutex mutex;
  std::condition_variable done;
  auto callback = [&](std::vector<DatabaseRowUpdate> updates) {
    // fetch_add returns the count before the call, so only the first delivery throws.
    if (calls.fetch_add(1) == 0) throw std::runtime_error("receiver failed");
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& u : updates) second.push_back(u.to_json());
    done.notify_all();
  };
  add_row("tasks", "insert", R"('{"id": "a"}')");
  LogCapture log;
  TolvoDatabaseChangeMonitor monitor(config(table), callback, 0.01);
  for (int i = 0; i < 2000 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The failed record is no longer in the table, only in the worker's pending list, and the
  // callback runs only in a cycle that reads rows. Without this second row, "a" would never be
  // delivered again.
  add_row("tasks", "insert", R"('{"id": "b"}')");
  // Declared after the monitor, so it is released before the monitor's destructor joins the
  // worker; a callback waiting for this mutex could otherwise block the join.
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return !second.empty(); }));
  EXPECT_THAT(second, ElementsAre(record("tasks", "a", "insert", R"({"id": "a"})"),
                                  record("tasks", "b", "insert", R"({"id": "b"})")));
  EXPECT_THAT(log.messages(), Contains("receiver failed"));
}

TEST_F(MonitorTest, ThirdFailedDeliveryInARowDropsThePendingRecords) {
  std::mutex mutex;
  std::condition_variable changed;
  int failures = 0;
  std::vector<Json> delivered;
  auto callback = [&](std::vector<DatabaseRowUpdate> updates) {
    std::lock_guard<std::mutex> lock(mutex);
    // Notifying before the state changes works because the mutex is held until the callback
    // returns or throws; a woken waiter checks its condition only after that.
    changed.notify_all();
    for (const auto& u : updates) {
      // Failed records stay at the front of the pending list, so "bad" makes every delivery fail
      // until the list is dropped.
      if (u.id() == "bad") {
        ++failures;
        throw std::runtime_error("receiver refuses bad");
      }
    }
    for (const auto& u : updates) delivered.push_back(u.to_json());
  };
  LogCapture log;
  TolvoDatabaseChangeMonitor monitor(config(table), callback, 0.01);
  // One row per cycle: each is added once the cycle before it has failed.
  int expected_failures = 0;
  // The deliveries are [bad], then [bad, x1], then [bad, x1, x2]. Waiting for each failure keeps
  // two rows from being read in one cycle, which would give fewer failures than rows.
  for (const char* id : {"bad", "x1", "x2"}) {
    add_row("tasks", "insert", "'{\"id\": \"" + std::string(id) + "\"}'");
    ++expected_failures;
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return failures >= expected_failures; })) << id;
  }
  // Can be added right after the third failure: the worker drops the pending list before it polls
  // again, so this row is delivered alone.
  add_row("tasks", "insert", R"('{"id": "later"}')");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !delivered.empty(); }));
    EXPECT_THAT(delivered, ElementsAre(record("tasks", "later", "insert", R"({"id": "later"})")));
    EXPECT_EQ(failures, 3);
  }
  const auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "receiver refuses bad"), 3);
  EXPECT_THAT(lines, Contains(R"(dropped 3 pending changes after 3 failed deliveries in a row: ["bad", "x1", "x2"])"));
}

// The stop flag is set under the mutex the pause waits on, so the wake-up is not lost even if the
// worker has delivered but not yet begun to wait.
TEST_F(MonitorTest, StopCutsTheLongPauseShort) {
  add_row("tasks", "insert", R"('{"id": "a"}')");
  auto monitor = start(600);
  ASSERT_EQ(collector.wait_calls(1).size(), 1u);
  const auto before = std::chrono::steady_clock::now();
  monitor.reset();
  // Well below the interval: the stop wakes the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
}

TEST_F(MonitorTest, EndlessIntervalPausesAndStillStops) {
  // The first cycle must find a row, as the next one would be a day away. This row serves the
  // first interval; the "c" left unread by that round serves the second.
  add_row("tasks", "insert", R"('{"id": "a"}')");
  for (double interval : {std::numeric_limits<double>::infinity(), 1e300}) {
    // A collector for each interval, so the count starts at zero, declared before the monitor so
    // that it outlives it.
    Collector calls;
    auto monitor = std::make_unique<TolvoDatabaseChangeMonitor>(config(table), calls.callback(), interval);
    add_row("tasks", "insert", R"('{"id": "b"}')");
    ASSERT_EQ(calls.wait_calls(1).size(), 1u);
    add_row("tasks", "insert", R"('{"id": "c"}')");
    // Gives a wrongly short pause time to show: a worker that polled again would read "c" and
    // raise the count to 2.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.count(), 1u) << interval << ": the pause must not be cut short";
    monitor.reset();
  }
}

TEST_F(MonitorTest, DestructionWaitsForTheRunningCallback) {
  std::atomic<bool> entered{false}, finished{false};
  auto callback = [&](std::vector<DatabaseRowUpdate>) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  };
  add_row("tasks", "insert", R"('{"id": "a"}')");
  auto monitor = std::make_unique<TolvoDatabaseChangeMonitor>(config(table), callback, 0.01);
  // Stopping before the callback has begun would prove nothing, so the test waits up to 20 seconds
  // for it to start.
  for (int i = 0; i < 4000 && !entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);
  monitor.reset();
  // Set only after the 300 ms sleep, so it is true here only if the destructor waited for the
  // callback.
  EXPECT_TRUE(finished);
}

TEST_F(MonitorTest, UnopenableDatabaseEndsTheWorker) {
  LogCapture log;
  // The parent folders do not exist, so opening fails. That ends the worker after one line, unlike
  // a failed read, which is tried again each cycle.
  DatabaseConfig missing(Json{{"name", dir.file("no/such/folder.db")}, {"collection", table}});
  { TolvoDatabaseChangeMonitor monitor(missing, collector.callback(), 0.01); }
  EXPECT_EQ(collector.count(), 0u);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_THAT(log.messages()[0], StartsWith("Cannot open the change database"));
}

TEST_F(MonitorTest, ChangeTableNameMustBePlain) {
  LogCapture log;
  const std::string other = dir.file("other.db");
  // The name is pasted unquoted into the SELECT and DELETE statements, so the spaces in this one
  // must stop the worker before it builds them.
  DatabaseConfig bad(Json{{"name", other}, {"collection", table + " WHERE 1 OR id"}});
  { TolvoDatabaseChangeMonitor monitor(bad, collector.callback(), 0.01); }
  EXPECT_EQ(collector.count(), 0u);
  EXPECT_THAT(log.messages(), ElementsAre("Invalid change table name " + table +
                                          " WHERE 1 OR id: not a plain identifier"));
  EXPECT_FALSE(std::filesystem::exists(other));  // no connection was opened
}

using MonitorDeathTest = MonitorTest;

TEST_F(MonitorDeathTest, DestructionFromTheCallbackFailsLoudly) {
  // This style starts the test binary anew for the child and runs the test from its beginning
  // there, instead of only forking a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add_row("tasks", "insert", R"('{"id": "a"}')");
  // The callback waits for `ready`, so the pointer is assigned before it is reset; otherwise the
  // reset could meet an empty pointer and destroy nothing. The long sleep keeps the main thread
  // from destroying the monitor first. The text to match is what the destructor writes to stderr
  // before it aborts.
  EXPECT_DEATH(
      {
        std::unique_ptr<TolvoDatabaseChangeMonitor> monitor;
        std::atomic<bool> ready{false};
        monitor = std::make_unique<TolvoDatabaseChangeMonitor>(
            config(table),
            [&](std::vector<DatabaseRowUpdate>) {
              while (!ready) std::this_thread::yield();
              // The dying child process never runs the fixture's clean-up: remove its own
              // folder (the parent's is another one) before it aborts.
              std::error_code ec;
              std::filesystem::remove_all(dir.path(), ec);
              // Runs the destructor on the worker thread itself, where joining would wait for
              // ever; the process aborts here.
              monitor.reset();
            },
            0.01);
        ready = true;
        std::this_thread::sleep_for(20s);
      },
      "destroyed from inside its own callback");
}

}  // namespace
}  // namespace tolvo::core
