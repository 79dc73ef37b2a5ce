// Connections of several threads on one database file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tolvo/core/store/kept_connection.h"
#include "tolvo/core/store/store_test_support.h"
#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {
namespace {

using testing::TempDir;

// Runs several SQLite connections from several threads against one database file. One thread holds
// the write lock while another inserts, a worker uses two stores and then ends, and four threads
// share a single store object. The checks look at results, captured log lines and the process's
// open file descriptors. Worker threads are joined before their effects are compared, since the
// counters and documents are final only then.
TEST(StoreThreads, AWriteWaitsForAnotherConnectionsLock) {
  TempDir dir;
  const std::string db = dir.file("a.db");
  TolvoDatabaseSqlite store(db, "tasks", std::string(), true);
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    SqliteConnection conn = open_connection(db);
    conn.execute("BEGIN IMMEDIATE");
    conn.execute(R"(INSERT INTO tasks (tasks_data) VALUES ('{"id": "first"}'))");
    // Set only after the insert, when this connection surely holds the write lock; otherwise the
    // main thread could insert first.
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
  // The order shows that the waiting insert landed after the holder's commit.
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second"}));
}

// The iterator's own descriptor is counted too, but equally in each call, so comparisons hold.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(StoreThreads, AThreadsConnectionsCloseWhenItEnds) {
  TempDir dir;
  TolvoDatabaseSqlite a(dir.file("a.db"), "tasks", std::string(), true);
  TolvoDatabaseSqlite b(dir.file("b.db"), "tasks", std::string(), true);
  const size_t before = open_descriptors();
  size_t kept_inside = 0;
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(a.insert_one(Json{{"id", std::to_string(i)}}));
      EXPECT_TRUE(b.find_many());
    }
    // Counted inside the worker: five rounds over two files must leave two connections, not ten.
    kept_inside = kept_connection_count();
  });
  worker.join();
  EXPECT_EQ(kept_inside, 2u);
  EXPECT_EQ(open_descriptors(), before);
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
      // Deletes only this thread's first document, so the count must be 1.
      if (store.delete_many(Json{{"t", t}, {"id", {{"$in", {std::to_string(t) + "-0"}}}}}) != 1) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 * (25 - 1) = 96 documents remain.
  EXPECT_EQ(store.find_many()->size(), static_cast<size_t>(kThreads * (kDocs - 1)));
}

}  // namespace
}  // namespace tolvo::core
