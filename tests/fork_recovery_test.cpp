// Crash recovery of the stores: a forked child is killed with SIGKILL at random moments inside a
// pinned multi-statement update and inside the deletion of a large dataset, and what it leaves is
// checked and mended by the next process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "tests/recovery_test_support.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/model/logging_config.h"

namespace tolvo::recovery_test {
namespace {

using core::DatasetManager;
using core::TolvoDatabaseSqlite;

// Runs `work` in a forked child, which writes one byte to the parent right before it begins and
// exits 0 when it is done. The parent kills it `delay` after that byte (or lets it finish) and
// answers whether the child was killed before it ended.
bool kill_inside(const std::function<void()>& work, std::chrono::microseconds delay) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    char go = 'g';
    if (write(ready[1], &go, 1) != 1) _exit(3);
    try {
      work();
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  close(ready[1]);
  char go = 0;
  const bool began = read(ready[0], &go, 1) == 1;
  close(ready[0]);
  if (began) std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(alive(pid));
  return WIFSIGNALED(status);
}

// The kill moments: spread over the length of one uninterrupted run, and a few past its end.
std::vector<std::chrono::microseconds> kill_moments(std::chrono::microseconds run, int count) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> pick(0, run.count() * 11 / 10);
  std::vector<std::chrono::microseconds> out;
  for (int i = 0; i < count; ++i) out.emplace_back(pick(random));
  return out;
}

std::chrono::microseconds timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

class RecoveryFork : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return (dir.path / name).string(); }
  core::test_support::TempDir dir;
};

// An update of thousands of keys runs as several statements over rows pinned in a temporary
// table, inside one transaction: killed anywhere, it lands for every document or for none.
TEST_F(RecoveryFork, PinnedMultiStatementUpdateLandsAllOrNothing) {
  const std::string db = file("pinned.db");
  constexpr int kDocs = 40, kKeys = 3000;
  {
    TolvoDatabaseSqlite store(db, "docs", std::string(), true);
    std::vector<Json> docs;
    for (int i = 0; i < kDocs; ++i) docs.push_back(Json{{"id", std::to_string(i)}, {"round", 0}});
    ASSERT_TRUE(store.insert_many(docs));
  }
  auto update_to = [&](int round) {
    TolvoDatabaseSqlite store(db, "docs", std::string(), true);
    Json set = Json{{"round", round}};
    for (int k = 0; k < kKeys; ++k) set["k" + std::to_string(k)] = round;
    if (store.update_many(Json::object(), Json{{"$set", set}}) != kDocs) throw std::runtime_error("update failed");
  };
  // The rounds each document shows: one value for all its keys, or a mix.
  auto rounds_seen = [&] {
    TolvoDatabaseSqlite store(db, "docs", std::string(), true);
    std::set<int> seen;
    const std::optional<std::vector<Json>> docs = store.find_many(Json::object());
    EXPECT_TRUE(docs);
    for (const Json& doc : docs.value_or(std::vector<Json>())) {
      const int round = doc["round"].get<int>();
      seen.insert(round);
      for (int k = 0; k < kKeys; k += 97) {
        const std::string key = "k" + std::to_string(k);
        if (round == 0) {
          EXPECT_FALSE(doc.contains(key));
        } else {
          EXPECT_EQ(doc.value(key, -1), round) << "document " << doc["id"] << " is half updated";
        }
      }
    }
    return seen;
  };
  const auto run = timed([&] { update_to(1); });
  int expected = 1, killed = 0;
  for (auto moment : kill_moments(run, 6)) {
    const int round = expected + 1;
    const bool interrupted = kill_inside([&] { update_to(round); }, moment);
    killed += interrupted;
    EXPECT_EQ(integrity(db), "ok");
    const std::set<int> seen = rounds_seen();
    ASSERT_EQ(seen.size(), 1u) << "the documents disagree";
    const int now = *seen.begin();
    EXPECT_TRUE(now == expected || now == round);
    if (!interrupted) {
      EXPECT_EQ(now, round);
    }
    expected = now;
  }
  std::cout << "pinned update: one run " << run.count() / 1000 << " ms, " << killed << " of 6 children killed inside it\n";
}

// A deletion of a dataset of 50,000 items and a full folder, killed at random moments: the next
// manager with slave false finishes what a kill left DELETING, and a deletion asked again
// completes it too. A kill before the DELETING mark leaves the dataset whole.
TEST_F(RecoveryFork, DeletionOfALargeDatasetIsFinishedAfterAKill) {
  const std::string db = file("tolvo_database.db");
  const std::string work = file("datasets");
  constexpr size_t kItems = 50000;
  constexpr int kFiles = 2000;
  auto stores = [&] {
    return DatasetManager::StorePair{std::make_shared<TolvoDatabaseSqlite>(db, "datasets", std::string(), true),
                                     std::make_shared<TolvoDatabaseSqlite>(db, "data_items", std::string(), true)};
  };
  DatasetManager manager(stores(), work, true);
  auto make_dataset = [&] {
    std::optional<core::Dataset> made =
        manager.create_dataset(core::DatasetNew(Json{{"type", static_cast<int>(core::DatasetType::DUMMY)}}));
    EXPECT_TRUE(made);
    const std::string id = made ? made->id() : std::string();
    for (size_t at = 0; at < kItems; at += 5000) {
      std::vector<core::DataItem> items;
      for (size_t i = at; i < at + 5000; ++i)
        items.push_back(core::DataItemNew(Json{{"name", "item" + std::to_string(i)}, {"type", 0}}));
      EXPECT_TRUE(manager.append_dataset_items(id, items));
    }
    for (int f = 0; f < kFiles; ++f) std::ofstream(fs::path(work) / id / ("file" + std::to_string(f))) << f;
    return id;
  };
  auto item_count = [&] {
    core::SqliteConnection conn = core::open_connection(db);
    core::SqliteStatement stmt = conn.prepare("SELECT count(*) FROM data_items");
    return stmt.step() ? std::stoul(stmt.column_text(0)) : 0ul;
  };
  auto delete_in_child = [&](const std::string& id) {
    DatasetManager child(stores(), work, true);  // any process with a dataset manager may delete
    if (child.delete_dataset(id) != 1) throw std::runtime_error("not deleted");
  };

  const std::string first = make_dataset();
  const auto run = timed([&] { delete_in_child(first); });
  ASSERT_FALSE(manager.get_dataset_meta(first));
  int index = 0;
  std::map<std::string, int> outcomes;
  for (auto moment : kill_moments(run, 5)) {
    const std::string id = make_dataset();
    const bool interrupted = kill_inside([&] { delete_in_child(id); }, moment);
    EXPECT_EQ(integrity(db), "ok");
    const std::optional<Json> meta = manager.get_dataset_meta(id);
    const fs::path folder = fs::path(work) / id;
    std::string outcome;
    if (!meta) {
      outcome = "deleted";
      EXPECT_FALSE(fs::exists(folder));
    } else if ((*meta)["state"] == static_cast<int>(core::DatasetState::DELETING)) {
      outcome = "left DELETING";
      if (index++ % 2 == 0) {
        DatasetManager service(stores(), work, false);  // the service's next start
      } else {
        EXPECT_EQ(manager.delete_dataset(id), 1);
      }
      EXPECT_FALSE(manager.get_dataset_meta(id));
      EXPECT_FALSE(fs::exists(folder));
    } else {
      // Not marked yet: nothing was removed.
      outcome = "whole";
      EXPECT_TRUE(interrupted);
      EXPECT_EQ(item_count(), kItems);
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), kFiles);
      EXPECT_EQ(manager.delete_dataset(id), 1);
    }
    ++outcomes[outcome];
    EXPECT_EQ(item_count(), 0u);
    EXPECT_EQ(integrity(db), "ok");
  }
  std::cout << "deletion: one run " << run.count() / 1000 << " ms;";
  for (const auto& [what, n] : outcomes) std::cout << " " << what << " " << n;
  std::cout << "\n";
}

}  // namespace
}  // namespace tolvo::recovery_test
