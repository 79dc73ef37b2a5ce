// Replacing views and cleaning up change objects while other connections write: SQLite refuses
// every write that fires a trigger naming a missing view or change table, so no writer may ever
// meet such a gap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using tolvo::core::testing::create_change_table;
using tolvo::core::testing::execute_sql;
using tolvo::core::testing::kChangeTableColumns;
using tolvo::core::testing::LogCapture;
using tolvo::core::testing::query_texts;
using tolvo::core::testing::TempDir;

class GaplessTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string db = dir.file("tolvo_database.db");
  TolvoDatabaseSqlite tasks{db, "tasks", std::string(), true};

  // Writes through its own store until `stop`; counts the writes that failed.
  void write_until(const std::atomic<bool>& stop, std::atomic<int>& failed, std::atomic<int>& done) {
    TolvoDatabaseSqlite store(db, "tasks");
    for (int i = 0; !stop; ++i) {
      const std::string id = "w" + std::to_string(i);
      if (!store.insert_one(Json{{"id", id}, {"owner", "A"}})) ++failed;
      if (store.update_one(Json{{"id", id}}, Json{{"$set", {{"n", i}}}}) != 1) ++failed;
      ++done;
      // A writer that never pauses starves the other connection's busy wait on a loaded machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(GaplessTest, ViewReplacementNeverStopsWrites) {
  ASSERT_TRUE(tasks.create_view("A_task", Json::parse(R"([{"owner": "A"}])")));
  create_change_table(db, "tmp_update_s1");
  TolvoDatabaseSqlite viewed(db, "tasks", std::string("A_task"));
  ASSERT_TRUE(viewed.add_monitor_trigger("tmp_update_s1"));

  LogCapture log;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, done{0};
  std::thread writer([&] { write_until(stop, failed, done); });
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(tasks.create_view("A_task", Json::parse(i % 2 ? R"([{"owner": "A"}])" : R"([{"$match": {"owner": "A"}}])")));
  }
  while (done < 20) std::this_thread::yield();
  stop = true;
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(log.messages().empty());
  // Every write was visible through the view, so each insert and update left a row.
  EXPECT_EQ(query_texts(db, "SELECT count(*) FROM tmp_update_s1").front(), std::to_string(2 * done));
}

TEST_F(GaplessTest, CleanupNeverStopsWrites) {
  LogCapture log;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, done{0};
  std::thread writer([&] { write_until(stop, failed, done); });
  for (int i = 0; i < 20; ++i) {
    execute_sql(db, std::string("CREATE TABLE IF NOT EXISTS tmp_update_s1") + kChangeTableColumns);
    ASSERT_TRUE(tasks.add_monitor_trigger("tmp_update_s1"));
    TolvoDatabaseSqlite::CleanupDatabase(db);
  }
  while (done < 20) std::this_thread::yield();
  stop = true;
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(log.messages().empty());
}

// One store object serves several threads; its record of triggers is the one shared value.
TEST_F(GaplessTest, TriggerRecordIsSharedSafely) {
  constexpr int kThreads = 4, kRounds = 10;
  for (int t = 0; t < kThreads; ++t) {
    create_change_table(db, "tmp_update_t" + std::to_string(t));
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string table = "tmp_update_t" + std::to_string(t);
      for (int r = 0; r < kRounds; ++r) {
        if (!tasks.add_monitor_trigger(table)) ++failed;
        if (tasks.triggers().empty()) ++failed;
        if (r % 2 == 1 && tasks.remove_monitor_trigger(table) != true) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(tasks.triggers().size(), static_cast<size_t>(kThreads * kRounds / 2));
  // Each thread's last step removed its triggers from the file (its name stays listed once
  // for every add that had no removal).
  EXPECT_EQ(query_texts(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger'").front(), "0");
}

}  // namespace
}  // namespace tolvo::core
