// Writers of one database file taking the write lock in turn, within the busy wait.
#include "tolvo/core/store/write_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core {
namespace {

using testing::TempDir;

int64_t row_count(const std::string& db) {
  SqliteConnection conn = open_connection(db);
  SqliteStatement count = conn.prepare("SELECT count(*) FROM t");
  return count.step() ? count.column_int64(0) : -1;
}

class WriteQueueTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string db = dir.file("a.db");
  void SetUp() override { open_connection(db).execute("CREATE TABLE t (v)"); }
};

// Writers of one process that keep the file busy back to back: each waits its turn, none waits
// out the busy wait while the others take the lock again and again.
TEST_F(WriteQueueTest, WritersKeepingTheFileBusyAllGetTheirTurn) {
  constexpr int kWriters = 8, kWrites = 40;
  std::atomic<int> failed{0};
  std::string first_failure;
  std::mutex failure_mutex;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      SqliteConnection conn = open_connection(db);
      for (int i = 0; i < kWrites; ++i) {
        try {
          conn.execute("BEGIN IMMEDIATE");
          conn.execute("INSERT INTO t VALUES (" + std::to_string(w * kWrites + i) + ")");
          // Work done inside the transaction; together the writers keep the lock all the time.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          conn.commit();
        } catch (const SqliteError& e) {
          conn.rollback();
          if (failed++ == 0) {
            std::lock_guard lock(failure_mutex);
            first_failure = e.message();
          }
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_EQ(row_count(db), kWriters * kWrites - failed.load());
}

// A writer still waiting when the busy wait ends fails as before, and its place in the queue
// goes with it: the writers after it are not held up.
TEST_F(WriteQueueTest, AWriterThatWaitsOutTheWaitFailsAndLeavesTheQueue) {
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    SqliteConnection conn = open_connection(db);
    conn.execute("BEGIN IMMEDIATE");
    conn.execute("INSERT INTO t VALUES ('holder')");
    locked = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conn.commit();
  });
  while (!locked) std::this_thread::yield();
  SqliteConnection waiter = open_connection(db);
  try {
    waiter.execute("INSERT INTO t VALUES ('waiter')");
    ADD_FAILURE() << "wrote while another connection held the write lock";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_EQ(e.message(), "database is locked");
  }
  release = true;
  holder.join();
  // Neither a later writer nor the one that failed waits for the failed writer's turn.
  SqliteConnection later = open_connection(db);
  later.execute("INSERT INTO t VALUES ('later')");
  waiter.execute("INSERT INTO t VALUES ('waiter again')");
  EXPECT_EQ(row_count(db), 3);
}

// A writer let out of the queue whose retry then fails in another way (here the file's header
// is not a database's for a moment) gives its place up: the next writer, even one that read
// first and so gets no busy wait, finds no one ahead of it.
TEST_F(WriteQueueTest, AWriterWhoseRetryFailsOtherwiseGivesUpItsPlace) {
  SqliteConnection holder = open_connection(db);
  holder.execute("BEGIN IMMEDIATE");
  std::atomic<bool> done{false};
  std::atomic<int> queued_result{-1};
  std::thread queued([&] {
    SqliteConnection conn = open_connection(db);
    try {
      conn.execute("INSERT INTO t VALUES ('queued')");
      queued_result = SQLITE_OK;
    } catch (const SqliteError& e) {
      queued_result = e.code();
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // keeps the connection open
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // for the insert to be waiting in the queue
  std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
  char header[100];
  file.read(header, sizeof header);
  const std::string garbage(sizeof header, 'x');
  file.seekp(0);
  file.write(garbage.data(), garbage.size());
  file.flush();
  holder.rollback();
  while (queued_result == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  file.seekp(0);
  file.write(header, sizeof header);
  file.close();
  EXPECT_EQ(queued_result.load(), SQLITE_NOTADB);

  SqliteConnection reader_first = open_connection(db);
  reader_first.execute("BEGIN");
  {
    SqliteStatement count = reader_first.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
  }
  EXPECT_NO_THROW(reader_first.execute("INSERT INTO t VALUES ('after')"));
  reader_first.commit();
  done = true;
  queued.join();
  EXPECT_EQ(row_count(db), 1);
}

// Another process's lock is waited for too (polled, as no signal crosses processes), and a
// forked child takes part with queues of its own.
TEST_F(WriteQueueTest, AWriterWaitsForAnotherProcesssLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int code = 0;
    try {
      SqliteConnection conn = open_connection(db);
      conn.execute("BEGIN IMMEDIATE");
      conn.execute("INSERT INTO t VALUES ('child')");
      if (write(ready[1], "x", 1) != 1) code = 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      conn.commit();
    } catch (const std::exception&) {
      code = 1;
    }
    _exit(code);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  SqliteConnection conn = open_connection(db);
  EXPECT_NO_THROW(conn.execute("INSERT INTO t VALUES ('parent')"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(row_count(db), 2);
}

// A fork never waits on this process's writers. Threads that start programs (each a fork)
// while others write all go on; a fork that waited for the queues' lock could stall for good
// under a checker that stops the other threads around each fork.
TEST_F(WriteQueueTest, ForksBesideBusyWritersAllGoThrough) {
  constexpr int kWriters = 6, kForkers = 3, kForks = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> forks_done{0}, writes{0}, failed{0};
  std::vector<std::thread> writers, forkers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      SqliteConnection conn = open_connection(db);
      conn.execute("PRAGMA synchronous = OFF");
      while (!stop) {
        try {
          conn.execute("BEGIN IMMEDIATE");
          conn.execute("INSERT INTO t VALUES (1)");
          conn.commit();
          ++writes;
        } catch (const SqliteError&) {
          conn.rollback();
          ++failed;
        }
      }
    });
  }
  for (int f = 0; f < kForkers; ++f) {
    forkers.emplace_back([&] {
      for (int i = 0; i < kForks; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid > 0) waitpid(pid, nullptr, 0);
        ++forks_done;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (forks_done < kForkers * kForks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (forks_done < kForkers * kForks) {
    // Stuck threads cannot be joined: report and leave.
    ADD_FAILURE() << "only " << forks_done << " of " << kForkers * kForks << " forks went through in 120 s";
    std::fflush(stdout);
    _exit(1);
  }
  stop = true;
  for (auto& t : forkers) t.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(row_count(db), writes.load());
}

}  // namespace
}  // namespace tolvo::core
