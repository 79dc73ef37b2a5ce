// The builder base on its worker thread, with a scripted concrete builder, against real SQLite
// files: end states, batches, abort, failures, the constructor check, and the builders' life
// inside the manager (deletion and destruction during a build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "tolvo/core/dataset/dataset_builder.h"
#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/dataset/dataset_test_support.h"

namespace tolvo::core::testing {
namespace {

using namespace std::chrono_literals;

// Waits (polling) until `pred` holds; false after 20 seconds.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ScriptedBuilder;

struct Script {
  std::vector<size_t> batches;  // the sizes of the batches the iterator produces
  int64_t total = -1;           // set when the iterator starts; -1: the sum of the batches
  bool no_iterator = false;
  Json customized = Json::object();
  // The item names of batch i are <prefix i><i>_<k>; the default prefix is "b".
  std::vector<std::string> prefixes;
  // Runs on the worker before batch `index` is produced (may block, throw, abort, delete).
  std::function<void(ScriptedBuilder&, size_t index)> before_batch;
};

class ScriptedBuilder : public DatasetBuilder {
 public:
  ScriptedBuilder(DatasetManager& dm, const std::string& ds_id, Script script,
                  bool on_creation = true)
      : DatasetBuilder(dm, ds_id, std::nullopt, on_creation), _script(std::move(script)) {
    _customized_fields = _script.customized;
  }

  bool is_aborted() const { return aborted(); }
  void mark_failed(const std::string& cause) { fail_build(cause); }
  DatasetManager& manager() { return _dm; }
  std::atomic<int> batches_asked{0};

 protected:
  std::unique_ptr<BatchIterator> _item_iter() override {
    if (_script.no_iterator) return nullptr;
    int64_t sum = 0;
    for (size_t n : _script.batches) sum += static_cast<int64_t>(n);
    set_total(_script.total >= 0 ? _script.total : sum);
    return std::make_unique<FunctionBatchIterator>([this, index = size_t{0}]() mutable
                                                   -> std::optional<DataItemBatch> {
      if (index >= _script.batches.size()) return std::nullopt;
      const size_t i = index++;
      ++batches_asked;
      if (_script.before_batch) _script.before_batch(*this, i);
      DataItemBatch batch;
      for (size_t k = 0; k < _script.batches[i]; ++k) {
        batch.push_back(DataItemNew(Json{
            {"name", (i < _script.prefixes.size() ? _script.prefixes[i] : std::string("b")) +
                         std::to_string(i) + "_" + std::to_string(k)},
            {"type", 0}}));
      }
      return batch;
    });
  }

 private:
  Script _script;
};

// A concrete builder whose own constructor fails after the base's state check.
class FailingConstruction : public DatasetBuilder {
 public:
  FailingConstruction(DatasetManager& dm, const std::string& ds_id)
      : DatasetBuilder(dm, ds_id, std::nullopt, false) {
    throw std::runtime_error("concrete part failed");
  }

 protected:
  std::unique_ptr<BatchIterator> _item_iter() override { return nullptr; }
};

// A gate the worker waits at; it also opens when the builder is aborted.
struct Gate {
  std::atomic<bool> reached{false};
  std::atomic<bool> open{false};
  void pass(const ScriptedBuilder& b) {
    reached = true;
    while (!open && !b.is_aborted()) std::this_thread::sleep_for(1ms);
  }
};

// A script of `batches` whose worker waits at `gate` before batch `index`.
Script gated(std::vector<size_t> batches, Gate& gate, size_t index = 1) {
  Script s;
  s.batches = std::move(batches);
  s.before_batch = [&gate, index](ScriptedBuilder& b, size_t i) {
    if (i == index) gate.pass(b);
  };
  return s;
}

class DatasetBuilderTest : public DatasetStoreFixture {
 public:
  std::shared_ptr<ScriptedBuilder> start(const std::string& id, Script script,
                                         bool on_creation = true) {
    auto b = DatasetBuilder::launch<ScriptedBuilder>(*dm, id, std::move(script), on_creation);
    dm->add_dataset_builder(b);
    return b;
  }
  int64_t stored_state(const std::string& id) {
    Json doc = stored(id);
    return doc.is_object() ? doc["state"].get<int64_t>() : -1;
  }
  // Names of the stored items of a dataset, in list order.
  std::vector<std::string> item_names(const std::string& id) {
    std::vector<std::string> out;
    auto docs = dm->get_dataset_items(id, 0, 0);
    for (const Json& d : *docs) out.push_back(d["name"].get<std::string>());
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Builds that complete

TEST_F(DatasetBuilderTest, BuildGoesBuildingThenCompleteWithItsCustomisedFields) {
  VerboseLogCapture log;
  const std::string id = create(Json{{"meta", {{"x", 0}, {"y", 5}}}});
  Gate gate;
  Script script = gated({200, 200, 50}, gate);
  script.customized = Json{{"camera_configs", {{{"make", "A"}}, {{"make", "B"}}}},
                           {"meta", {{"x", 1}}}};
  auto b = start(id, script);
  ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
  EXPECT_EQ(stored_state(id), 10);
  EXPECT_EQ(b->state(), DatasetState::BUILDING);
  EXPECT_EQ(b->total(), 450);
  EXPECT_EQ(b->done_cnt(), 200);
  EXPECT_FALSE(stored(id).contains("camera_configs"));
  gate.open = true;
  b->join();

  EXPECT_EQ(b->done_cnt(), 450);
  EXPECT_EQ(b->state(), DatasetState::COMPLETE);
  EXPECT_TRUE(b->finished());
  Json doc = stored(id);
  EXPECT_EQ(doc["state"], 12);
  EXPECT_EQ(doc["count"], 450);
  EXPECT_EQ(doc["camera_configs"], script.customized["camera_configs"]);
  EXPECT_EQ(doc["meta"], (Json{{"x", 1}, {"y", 5}}));  // a mapping changes only what it names
  const std::vector<std::string> names = item_names(id);
  ASSERT_EQ(names.size(), 450u);
  EXPECT_EQ(names.front(), "b0_0");
  EXPECT_EQ(names[200], "b1_0");
  EXPECT_EQ(names.back(), "b2_49");

  const auto messages = log.messages();
  EXPECT_TRUE(contains_message(messages, "dataset builder started - 0"));
  EXPECT_TRUE(contains_message(messages, "dataset builder finished - 450 in "));
  EXPECT_TRUE(contains_message(messages, "update dataset---------------------------------------------> " +
                                             id + " with {\"state\": 12, \"camera_configs\""));
  b->join();  // returns at once after the end
}

TEST_F(DatasetBuilderTest, BuildWithoutIteratorOrWithEmptyBatchesCompletes) {
  VerboseLogCapture log;
  const std::string a = create();
  Script none;
  none.no_iterator = true;
  none.customized = Json{{"tag", "t"}, {"state", 15}};  // an entry named state replaces it
  auto b = start(a, none);
  b->join();
  EXPECT_EQ(stored(a)["tag"], "t");
  EXPECT_EQ(stored_state(a), 15);
  EXPECT_EQ(b->done_cnt(), 0);
  EXPECT_TRUE(contains_message(log.messages(), "dataset builder finished - 0 in "));

  // Empty batches are normal: nothing appended, no warning, the build completes.
  const std::string c = create();
  Script empty;
  empty.batches = {0, 2, 0};
  empty.customized = Json{{"tag", "e"}};
  log.clear();
  auto e = start(c, empty);
  e->join();
  EXPECT_EQ(stored_state(c), 12);
  EXPECT_EQ(stored(c)["count"], 2);
  EXPECT_FALSE(contains_message(log.messages(), "failed to create data items"));
}

// ---------------------------------------------------------------------------------------------
// Builds that end CORRUPTED: no customised fields, the cause logged

TEST_F(DatasetBuilderTest, FailedBuildsEndCorrupted) {
  struct Case {
    const char* name;
    std::function<void(DatasetBuilderTest&, Script&)> arrange;
    int64_t count;       // items appended before the end
    const char* cause;   // in the error line
  };
  const std::vector<Case> cases = {
      {"error in the iterator",
       [](DatasetBuilderTest&, Script& s) {
         s.batches = {3, 3, 3};
         s.before_batch = [](ScriptedBuilder&, size_t i) {
           if (i == 1) throw std::runtime_error("scripted failure");
         };
       },
       3, "scripted failure"},
      {"batch not appended",
       [](DatasetBuilderTest& t, Script& s) {
         // Inserts of items named bad... fail with an operational error (malformed JSON, at
         // run time); the build goes on.
         execute_sql(t.db, "CREATE TRIGGER bad_items BEFORE INSERT ON items "
                           "WHEN json_extract(NEW.items_data, '$.name') LIKE 'bad%' "
                           "BEGIN SELECT json('{'); END;");
         s.batches = {2, 3, 4};
         s.prefixes = {"b", "bad", "b"};
       },
       6, "failed to create data items for 3 items"},
      {"marked failed by the concrete builder",
       [](DatasetBuilderTest&, Script& s) {
         s.batches = {2};
         s.before_batch = [](ScriptedBuilder& b, size_t) { b.mark_failed("source unreadable"); };
       },
       2, "source unreadable"},
      {"items expected, none appended",
       [](DatasetBuilderTest&, Script& s) {
         s.batches = {0, 0};
         s.total = 5;
       },
       0, "no item appended of 5 expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerboseLogCapture log;
    const std::string id = create();
    Script script;
    script.customized = Json{{"camera_configs", Json::array({Json{{"make", "A"}}})}};
    c.arrange(*this, script);
    std::shared_ptr<ScriptedBuilder> b;
    b = start(id, script);
    b->join();
    EXPECT_EQ(stored_state(id), 13);
    EXPECT_EQ(b->state(), DatasetState::CORRUPTED);
    EXPECT_FALSE(stored(id).contains("camera_configs"));
    EXPECT_EQ(stored(id)["count"], c.count);
    EXPECT_TRUE(contains_message(log.messages(), c.cause)) << ::testing::PrintToString(log.messages());
  }
}

TEST_F(DatasetBuilderTest, AbortedBuildsEndCorrupted) {
  // Abort before the first batch: no batch is appended.
  {
    VerboseLogCapture log;
    const std::string id = create();
    Gate gate;
    Script script = gated({5, 5}, gate, 0);
    script.customized = Json{{"tag", "t"}};
    auto b = start(id, script);
    ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
    b->abort();
    b->join();
    EXPECT_EQ(b->done_cnt(), 0);
    EXPECT_EQ(stored(id)["count"], 0);
    EXPECT_EQ(stored_state(id), 13);
    EXPECT_FALSE(stored(id).contains("tag"));
    EXPECT_TRUE(contains_message(log.messages(), "build aborted"));
  }
  // Abort while a batch is in hand: that batch was appended, the next one is dropped and no
  // further batch is asked for.
  {
    const std::string id = create();
    Script script;
    script.batches = {4, 4, 4};
    script.before_batch = [](ScriptedBuilder& b, size_t i) {
      if (i == 1) b.abort();
    };
    auto b = start(id, script);
    b->join();
    EXPECT_EQ(b->done_cnt(), 4);
    EXPECT_EQ(b->batches_asked, 2);
    EXPECT_EQ(stored(id)["count"], 4);
    EXPECT_EQ(stored_state(id), 13);
  }
}

TEST_F(DatasetBuilderTest, ConstructorChecksThatAnExistingDatasetIsComplete) {
  const std::string id = create();
  Script script;
  script.batches = {3};
  for (int64_t state : {0, 10, 13}) {
    ASSERT_EQ(dm->update_dataset(id, Json{{"state", state}}), 1);
    try {
      ScriptedBuilder refused(*dm, id, script, false);
      ADD_FAILURE() << "constructed for state " << state;
    } catch (const DatasetBuilderError& e) {
      EXPECT_STREQ(e.what(), "dataset is not in complete state");
    }
    EXPECT_EQ(stored_state(id), state);
  }
  EXPECT_THROW(DatasetBuilder::launch<ScriptedBuilder>(*dm, "unknown", script, false),
               DatasetBuilderError);

  // A complete dataset is BUILDING once the constructor returns, before any worker runs.
  ASSERT_TRUE(dm->append_dataset_items(id, new_items(2, "old")));
  ASSERT_EQ(dm->update_dataset(id, Json{{"state", 12}}), 1);
  {
    ScriptedBuilder unstarted(*dm, id, script, false);
    EXPECT_EQ(stored_state(id), 10);
  }
  // A builder that never started leaves the dataset complete, as it found it; so does one whose
  // concrete constructor fails after the check.
  EXPECT_EQ(stored_state(id), 12);
  EXPECT_THROW(DatasetBuilder::launch<FailingConstruction>(*dm, id), std::runtime_error);
  EXPECT_EQ(stored_state(id), 12);
  auto b = start(id, script, false);
  b->join();
  EXPECT_EQ(stored_state(id), 12);
  EXPECT_EQ(item_names(id), (std::vector<std::string>{"old0", "old1", "b0_0", "b0_1", "b0_2"}));
}

// ---------------------------------------------------------------------------------------------
// Builders inside the manager

TEST_F(DatasetBuilderTest, DeletionAbortsAndJoinsTheDatasetsBuilders) {
  VerboseLogCapture log;
  const std::string id = create();
  const std::string other = create();
  Gate gate;
  Script script = gated({3, 3}, gate);
  auto b = start(id, script);
  Gate other_gate;
  Script other_script;
  other_script.batches = {1};
  other_script.before_batch = [&](ScriptedBuilder& ob, size_t) { other_gate.pass(ob); };
  auto ob = start(other, other_script);
  ASSERT_TRUE(eventually([&] { return gate.reached.load() && other_gate.reached.load(); }));

  EXPECT_EQ(dm->delete_dataset(id), 1);
  EXPECT_TRUE(b->finished());
  EXPECT_TRUE(stored(id).is_null());
  EXPECT_EQ(item_documents(), 0u);  // the batch appended before the deletion went too
  EXPECT_FALSE(contains_message(log.messages(), "dataset build failed"));
  for (const auto& listed : dm->dataset_builders()) EXPECT_NE(listed.get(), b.get());

  // The other dataset's builder was not touched.
  EXPECT_FALSE(ob->is_aborted());
  other_gate.open = true;
  ob->join();
  EXPECT_EQ(stored_state(other), 12);
}

TEST_F(DatasetBuilderTest, BuilderDeletingItsOwnDatasetEndsWithoutJoiningItself) {
  const std::string id = create();
  std::atomic<int64_t> deleted{-1};
  Script script;
  script.batches = {2, 2, 2};
  script.before_batch = [&](ScriptedBuilder& b, size_t i) {
    if (i == 1) deleted = b.manager().delete_dataset(b.ds_id());
  };
  auto b = start(id, script);
  ASSERT_TRUE(eventually([&] { return b->finished(); }));
  b->join();
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(stored(id).is_null());
  EXPECT_EQ(b->done_cnt(), 2);
}

TEST_F(DatasetBuilderTest, BuildersDeletingEachOthersDatasetsDoNotWaitForEachOther) {
  const std::string a = create();
  const std::string b = create();
  std::atomic<int> arrived{0};
  std::atomic<int64_t> deleted_by_a{-1};
  std::atomic<int64_t> deleted_by_b{-1};
  auto script_for = [&](const std::string& other, std::atomic<int64_t>& result) {
    Script s;
    s.batches = {2, 2};
    s.before_batch = [&, other](ScriptedBuilder& self, size_t i) {
      if (i != 1) return;
      // Both builders are running when either deletes the other's dataset.
      ++arrived;
      while (arrived.load() < 2) std::this_thread::sleep_for(1ms);
      result = self.manager().delete_dataset(other);
    };
    return s;
  };
  auto ba = start(a, script_for(b, deleted_by_a));
  auto bb = start(b, script_for(a, deleted_by_b));
  if (!eventually([&] { return ba->finished() && bb->finished(); })) {
    // Two workers joining each other never end: report it instead of hanging in the teardown.
    std::fprintf(stderr, "builders deleting each other's datasets wait for each other\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  EXPECT_EQ(deleted_by_a, 1);
  EXPECT_EQ(deleted_by_b, 1);
  EXPECT_TRUE(stored(a).is_null());
  EXPECT_TRUE(stored(b).is_null());
  EXPECT_EQ(item_documents(), 0u);
  EXPECT_EQ(ba->done_cnt(), 2);
  EXPECT_EQ(bb->done_cnt(), 2);
}

TEST_F(DatasetBuilderTest, ManagerDestroyedDuringBuildWaitsForIt) {
  const std::string id = create();
  Script script;
  script.batches = {10, 10, 10, 10, 10};
  script.customized = Json{{"tag", "done"}};
  script.before_batch = [](ScriptedBuilder&, size_t) { std::this_thread::sleep_for(5ms); };
  std::weak_ptr<ScriptedBuilder> watch = start(id, script);
  dm.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(stored_state(id), 12);
  EXPECT_EQ(stored(id)["count"], 50);
  EXPECT_EQ(stored(id)["tag"], "done");
}

TEST_F(DatasetBuilderTest, DeletionDuringManagerDestructionStillStopsTheDatasetsBuilder) {
  const std::string a = create();
  const std::string b = create();
  Gate gate_a;
  Gate gate_b;  // opens when b's builder is aborted, or when the test opens it
  Script deleting;
  deleting.batches = {2, 2};
  deleting.before_batch = [&](ScriptedBuilder& self, size_t i) {
    if (i != 1) return;
    gate_a.pass(self);
    self.manager().delete_dataset(b);
  };
  Script victim = gated({2, 2}, gate_b);
  std::weak_ptr<ScriptedBuilder> builder_a = start(a, deleting);
  start(b, victim);
  ASSERT_TRUE(eventually([&] { return gate_a.reached.load() && gate_b.reached.load(); }));

  std::thread destroyer([&] { dm.reset(); });  // waits for both builds
  std::this_thread::sleep_for(20ms);           // the destructor is waiting by now
  gate_a.open = true;
  ASSERT_TRUE(eventually([&] {
    auto locked = builder_a.lock();
    return !locked || locked->finished();
  }));
  gate_b.open = true;  // a builder that was not stopped would now append to a deleted dataset
  destroyer.join();

  EXPECT_TRUE(stored(b).is_null());
  EXPECT_EQ(stored_state(a), 12);
  EXPECT_EQ(stored(a)["count"], 4);
  EXPECT_EQ(item_documents(), 4u);  // a's items only: nothing of b is left behind
}

TEST_F(DatasetBuilderTest, StopAbortsRunningBuildsBeforeDestruction) {
  const std::string id = create();
  Gate gate;
  Script script = gated({2, 2}, gate);
  start(id, script);
  ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
  dm->abort_dataset_builders();
  dm.reset();
  EXPECT_EQ(stored_state(id), 13);
  EXPECT_EQ(stored(id)["count"], 2);
}

TEST_F(DatasetBuilderTest, FinishedBuildersAreDroppedOnTheNextAppend) {
  Script script;
  script.batches = {1};
  auto first = start(create(), script);
  first->join();
  EXPECT_EQ(dm->dataset_builders().size(), 1u);
  auto second = start(create(), script);
  const auto listed = dm->dataset_builders();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), first), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), second), 1);
  EXPECT_EQ(first.use_count(), 1);
  second->join();
}

TEST_F(DatasetBuilderTest, DroppingTheLastReferenceAbortsAndJoins) {
  const std::string id = create();
  Gate gate;
  Script script = gated({2, 2}, gate);
  auto b = DatasetBuilder::launch<ScriptedBuilder>(*dm, id, script);  // not kept by the manager
  ASSERT_TRUE(eventually([&] { return gate.reached.load(); }));
  b.reset();  // waits for the worker, which sees the abort
  EXPECT_EQ(stored_state(id), 13);
  EXPECT_EQ(stored(id)["count"], 2);
}

TEST_F(DatasetBuilderTest, ConcurrentBuildsAndAppendsKeepItemsAndCountTogether) {
  const std::string shared = create();
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<ScriptedBuilder>> builders;
  Script script;
  script.batches = {5, 5, 5, 5};
  for (int i = 0; i < 4; ++i) {
    ids.push_back(create());
    builders.push_back(start(ids.back(), script));
  }
  std::vector<std::thread> appenders;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    appenders.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        if (!dm->append_dataset_items(shared, new_items(3, "t" + std::to_string(t) + "_"))) ++failures;
      }
    });
  }
  for (auto& t : appenders) t.join();
  for (auto& b : builders) b->join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(stored(shared)["count"], 120);
  EXPECT_EQ(stored_item_ids(shared).size(), 120u);
  for (const std::string& id : ids) {
    EXPECT_EQ(stored_state(id), 12);
    EXPECT_EQ(stored(id)["count"], 20);
  }
}

}  // namespace
}  // namespace tolvo::core::testing
