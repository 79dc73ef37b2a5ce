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
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core {
// Parameters of the tests below name their dataset kind in words.
void PrintTo(DatasetType type, std::ostream* os) {
  const std::string* name = enum_descriptor<DatasetType>().member_name(static_cast<int64_t>(type));
  *os << (name != nullptr ? *name : std::to_string(static_cast<int>(type)));
}
}  // namespace tolvo::core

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
  if (pid < 0) {
    // Never a kill below: kill(-1) would reach every process the user may signal.
    close(ready[0]);
    close(ready[1]);
    ADD_FAILURE() << "fork failed";
    return false;
  }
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

// Deletions of a dataset of 50,000 items and a full folder, killed at random moments: a plain
// dataset, an image set (whose items must not go before the DELETING mark) and a map group whose
// members hold the items (deleted by its cascade after the mark). Every kill leaves the dataset
// whole with its state as before, DELETING (finished by the next manager with slave false, or by
// a deletion asked again, cascade included), or gone.
class RecoveryForkDeletion : public RecoveryFork, public ::testing::WithParamInterface<core::DatasetType> {};

TEST_P(RecoveryForkDeletion, IsWholeMarkedOrGoneAfterAKill) {
  const core::DatasetType kind = GetParam();
  const std::string db = file("tolvo_database.db");
  const std::string work = file("datasets");
  constexpr size_t kItems = 50000;
  constexpr int kFiles = 2000;
  auto stores = [&] {
    return DatasetManager::StorePair{std::make_shared<TolvoDatabaseSqlite>(db, "datasets", std::string(), true),
                                     std::make_shared<TolvoDatabaseSqlite>(db, "data_items", std::string(), true)};
  };
  DatasetManager manager(stores(), work, true);
  auto create = [&](core::DatasetType type, Json fields = Json::object()) {
    fields["type"] = static_cast<int>(type);
    std::optional<core::Dataset> made = manager.create_dataset(core::DatasetNew(fields));
    EXPECT_TRUE(made);
    return made ? made->id() : std::string();
  };
  auto fill = [&](const std::string& id, size_t items, int files) {
    for (size_t at = 0; at < items; at += 5000) {
      std::vector<core::DataItem> batch;
      for (size_t i = at; i < std::min(items, at + 5000); ++i)
        batch.push_back(core::DataItemNew(Json{{"name", "item" + std::to_string(i)}, {"type", 0}}));
      EXPECT_TRUE(manager.append_dataset_items(id, batch));
    }
    for (int f = 0; f < files; ++f) std::ofstream(fs::path(work) / id / ("file" + std::to_string(f))) << f;
  };
  struct Made {
    std::string id;
    std::vector<std::string> members;
    int state = 0;  // as stored before the deletion
  };
  auto make_dataset = [&] {
    Made made;
    if (kind == core::DatasetType::MAP_GROUP) {
      for (int m = 0; m < 4; ++m) {
        made.members.push_back(create(core::DatasetType::DUMMY));
        fill(made.members.back(), kItems / 4, kFiles / 4);
      }
      made.id = create(kind, {{"dom_id", made.members[0]}, {"dsm_id", made.members[1]},
                              {"point_cloud_id", made.members[2]}, {"model3d_id", made.members[3]}});
    } else {
      made.id = create(kind);
      fill(made.id, kItems, kFiles);
    }
    // An image set's builder (no source) completes at once; its worker is gone before any fork.
    EXPECT_TRUE(eventually([&] {
      for (const auto& b : manager.dataset_builders())
        if (!b->finished()) return false;
      return true;
    }));
    made.state = (*manager.get_dataset_meta(made.id))["state"].get<int>();
    return made;
  };
  auto item_count = [&] {
    core::SqliteConnection conn = core::open_connection(db);
    core::SqliteStatement stmt = conn.prepare("SELECT count(*) FROM data_items");
    return stmt.step() ? std::stoul(stmt.column_text(0)) : 0ul;
  };
  auto files_in = [&](const std::string& id) {
    std::error_code ec;
    return std::distance(fs::directory_iterator(fs::path(work) / id, ec), fs::directory_iterator());
  };
  auto gone = [&](const Made& made) {
    EXPECT_FALSE(manager.get_dataset_meta(made.id));
    EXPECT_FALSE(fs::exists(fs::path(work) / made.id));
    for (const std::string& m : made.members) {
      EXPECT_FALSE(manager.get_dataset_meta(m)) << "member " << m;
      EXPECT_FALSE(fs::exists(fs::path(work) / m));
    }
    EXPECT_EQ(item_count(), 0u);
  };
  auto delete_in_child = [&](const std::string& id) {
    DatasetManager child(stores(), work, true);  // any process with a dataset manager may delete
    if (child.delete_dataset(id) != 1) throw std::runtime_error("not deleted");
  };

  const Made first = make_dataset();
  const auto run = timed([&] { delete_in_child(first.id); });
  gone(first);
  int index = 0;
  std::map<std::string, int> outcomes;
  for (auto moment : kill_moments(run, 5)) {
    const Made made = make_dataset();
    const bool interrupted = kill_inside([&] { delete_in_child(made.id); }, moment);
    EXPECT_EQ(integrity(db), "ok");
    const std::optional<Json> meta = manager.get_dataset_meta(made.id);
    std::string outcome;
    if (!meta) {
      outcome = "deleted";
      gone(made);
    } else if ((*meta)["state"] == static_cast<int>(core::DatasetState::DELETING)) {
      outcome = "left DELETING";
      if (index++ % 2 == 0) {
        core::testing::LogCapture errors(core::ERROR);
        DatasetManager service(stores(), work, false);  // the service's next start
        // Members the killed run had deleted are passed over, not reported missing.
        for (const std::string& line : errors.messages()) EXPECT_EQ(line.find("failed to get dataset meta"), std::string::npos) << line;
      } else {
        EXPECT_EQ(manager.delete_dataset(made.id), 1);
      }
      gone(made);
    } else {
      // Not marked yet: nothing was removed, and the state is the one it had.
      outcome = "whole";
      EXPECT_TRUE(interrupted);
      EXPECT_EQ((*meta)["state"], made.state);
      EXPECT_EQ(item_count(), kItems);
      EXPECT_EQ(files_in(made.id), made.members.empty() ? kFiles : 0);
      for (const std::string& m : made.members) {
        ASSERT_TRUE(manager.get_dataset_meta(m)) << "member " << m;
        EXPECT_EQ(files_in(m), kFiles / 4);
      }
      EXPECT_EQ(manager.delete_dataset(made.id), 1);
      gone(made);
    }
    ++outcomes[outcome];
    EXPECT_EQ(integrity(db), "ok");
  }
  std::cout << "deletion of " << *core::enum_descriptor<core::DatasetType>().member_name(static_cast<int64_t>(kind))
            << ": one run " << run.count() / 1000 << " ms;";
  for (const auto& [what, n] : outcomes) std::cout << " " << what << " " << n;
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecoveryForkDeletion,
                         ::testing::Values(core::DatasetType::DUMMY, core::DatasetType::IMAGE_SET,
                                           core::DatasetType::MAP_GROUP),
                         [](const auto& info) {
                           return *core::enum_descriptor<core::DatasetType>().member_name(static_cast<int64_t>(info.param));
                         });

}  // namespace
}  // namespace tolvo::recovery_test
