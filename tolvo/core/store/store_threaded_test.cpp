// Connections of several threads on one database file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using testing::TempDir;

TEST(StoreThreads, AWriteWaitsForAnotherConnectionsLock) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    SqliteConnection conn = open_connection(db);
    conn.execute("BEGIN IMMEDIATE");
    conn.execute(R"(INSERT INTO tasks (tasks_data) VALUES ('{"id": "first"}'))");
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    conn.commit();
  });
  while (!locked) std::this_thread::yield();
  // Without the busy wait this insert would fail at once with "database is locked".
  testing::LogCapture log;
  EXPECT_TRUE(store.insert_one(Json{{"id", "second"}}));
  holder.join();
  EXPECT_TRUE(log.lines().empty());
  std::vector<std::string> ids;
  const std::vector<Json> docs = store.find_many(nullptr, nullptr, true).value();
  for (const Json& d : docs) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second"}));
}

TEST(StoreThreads, OneStoreServesSeveralThreads) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  constexpr int kThreads = 4;
  constexpr int kDocs = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDocs; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!store.insert_one(Json{{"id", id}, {"t", t}})) ++failures;
        if (!store.find_one(Json{{"id", id}})) ++failures;
      }
      if (store.delete_many(Json{{"t", t}, {"id", {{"$in", {std::to_string(t) + "-0"}}}}}) != 1) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.find_many()->size(), static_cast<size_t>(kThreads * (kDocs - 1)));
}

}  // namespace
}  // namespace tolvo::core
