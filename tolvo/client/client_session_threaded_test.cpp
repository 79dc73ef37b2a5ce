// The client session's change subscription against an in-process service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tolvo/client/client_test_support.h"
#include "tolvo/core/dataset/dataset_builder.h"

namespace tolvo::client {
namespace {

using core::Json;
using testing::ClientSessionTest;

// Collects the data updates the session hands its subscriber.
class Updates {
 public:
  // Runs in the subscriber's callback while the test's thread reads, hence the lock. The update is
  // stored as JSON, so nothing refers to u after the return.
  void add(const core::ServerDataUpdate& u) {
    std::lock_guard lock(_m);
    _batches.push_back(u.to_json());
    _cv.notify_all();
  }
  // The batches once one holds an entry that `match` accepts, or what came by the deadline.
  template <typename Match>
  bool wait_for(Match match, std::chrono::seconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(_m);
    // The condition is tested before the first wait and goes through all batches from the start,
    // so an entry that came before this call counts too. It returns false at the deadline. `match`
    // runs with the mutex held, so it must not call add() or batches(), which would lock it again.
    return _cv.wait_for(lock, within, [&] {
      for (const Json& b : _batches)
        for (const Json& e : b["update"])
          if (match(e)) return true;
      return false;
    });
  }
  std::vector<Json> batches() {
    // Returns a copy, so the caller can go through it without the lock while more batches arrive.
    std::lock_guard lock(_m);
    return _batches;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<Json> _batches;
};

TEST_F(ClientSessionTest, SubscriptionDeliversChangesAndSurvivesAFailedCallback) {
  auto session = login();
  session->unsubscribe_change();  // before any subscription: nothing happens
  Updates updates;
  std::atomic<int> calls{0};
  ASSERT_TRUE(session->subscribe_change([&](const core::ServerDataUpdate& u) {
    // Only the first call sees 0 and throws, before anything is recorded. Batches that follow go
    // to `updates`.
    if (calls++ == 0) throw std::runtime_error("the first batch fails");
    updates.add(u);
  }));
  Json first = session->create_dataset(Json{{"name", "one"}});
  ASSERT_EQ(first["code"], 0);
  // Keeps the two creations in separate batches. Without the pause both could arrive in the batch
  // that throws, and the wait for the second would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a poll delivers it to the failing callback
  Json second = session->create_dataset(Json{{"name", "two"}});
  const std::string second_id = second["body"]["id"];
  // The second insert arriving shows that an exception from the callback does not end the
  // subscription.
  ASSERT_TRUE(updates.wait_for([&](const Json& e) { return e["id"] == second_id && e["action"] == "insert"; }));
  EXPECT_EQ(updates.batches()[0]["category"], "data_update");

  // An update of items alone gives no entry; a name change does, without items.
  ASSERT_GT(session->dataset_manager_for_testing().ds_collection().update_one(
                Json{{"id", second_id}}, Json{{"$set", {{"items", Json::array({"i1"})}}}}), 0);
  session->update_dataset(second_id, Json{{"name", "zwei – два"}, {"note", nullptr}});
  ASSERT_TRUE(updates.wait_for([&](const Json& e) {
    return e["id"] == second_id && e["action"] == "update" && e["value"].contains("name");
  }));
  // Goes through all batches, not just the matching one, since an entry for the items alone could
  // have come earlier.
  for (const Json& b : updates.batches()) {
    for (const Json& e : b["update"]) {
      if (e["action"] == "update") {
        EXPECT_FALSE(e["value"].contains("items")) << e;
        EXPECT_EQ(e["value"]["name"], "zwei – два");
      }
    }
  }

  session->unsubscribe_change();
  session->unsubscribe_change();  // twice: nothing more
  // Taken after unsubscribing. The pause below is as long as the one that let a poll deliver the
  // first batch, so an equal count means that the new dataset was not reported.
  const size_t seen = updates.batches().size();
  session->create_dataset(Json{{"name", "unseen"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(updates.batches().size(), seen);

  // Subscribing again installs the triggers and a new monitor.
  ASSERT_TRUE(session->subscribe_change([&](const core::ServerDataUpdate& u) { updates.add(u); }));
  Json third = session->create_dataset(Json{{"name", "three"}});
  const std::string third_id = third["body"]["id"];
  EXPECT_TRUE(updates.wait_for([&](const Json& e) { return e["id"] == third_id; }));
}


// A builder that yields one item once the test has seen the creation's reply (or after 10 s).
class GatedBuilder : public core::DatasetBuilder {
 public:
  // Keeps references to the test's flags, so both must outlive the build. The test ensures this by
  // resetting the session, which waits for the build, before they go out of scope.
  GatedBuilder(core::DatasetManager& dm, const std::string& ds_id, std::atomic<bool>& replied,
               std::atomic<bool>& reply_came_first)
      : DatasetBuilder(dm, ds_id, std::nullopt, true), _replied(replied), _reply_came_first(reply_came_first) {}

 protected:
  std::unique_ptr<core::BatchIterator> _item_iter() override {
    set_total(1);
    // The first call yields the single batch and the second returns nullopt, which ends the
    // iteration. The lambda is mutable so that `done` is kept between calls.
    return std::make_unique<core::FunctionBatchIterator>([this, done = false]() mutable
                                                         -> std::optional<core::DataItemBatch> {
      if (done) return std::nullopt;
      done = true;
      // At most 1000 waits of 10 ms. If create_dataset() waited for the build, `replied` could not
      // become true, and the limit turns that deadlock into a false reply_came_first.
      for (int i = 0; i < 1000 && !_replied.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      _reply_came_first = _replied.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // still building when the session goes
      return core::DataItemBatch{core::DataItemNew(Json{{"name", "clip"}, {"type", 1}})};
    });
  }

 private:
  std::atomic<bool>& _replied;
  std::atomic<bool>& _reply_came_first;
};

TEST_F(ClientSessionTest, DatasetBuiltInTheBackgroundAndWaitedForByTheSession) {
  auto session = login();
  std::atomic<bool> replied{false}, reply_came_first{false};
  core::DatasetTypeHooks hooks;
  // Runs as part of the creation: it starts the builder and hands it to the manager, so
  // create_dataset() can return while the build goes on.
  hooks.post_create = [&](core::DatasetManager& dm, const core::Dataset& ds,
                          const std::optional<core::DatasetCreateOptions>&) {
    dm.add_dataset_builder(core::DatasetBuilder::launch<GatedBuilder>(dm, ds.id(), replied, reply_came_first));
  };
  session->dataset_manager_for_testing().register_dataset_type(core::DatasetType::VIDEO, hooks);
  // The type number has to select the hooks registered above, or no builder would start.
  Json created = session->create_dataset(Json{{"type", 12}, {"name", "video"}});
  // Set only after create_dataset() has returned; this is what lets the builder go on.
  replied = true;
  ASSERT_EQ(created["code"], 0) << created;
  const std::string id = created["body"]["id"];
  session.reset();  // waits for the build
  EXPECT_TRUE(reply_came_first);
  // Read from the service's own store, because the session is gone by now. The one item that the
  // builder yields gives the count of 1.
  std::optional<Json> stored = service->db_ds_dataset()->find_one(Json{{"id", id}});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["state"], static_cast<int>(core::DatasetState::COMPLETE)) << *stored;
  EXPECT_EQ((*stored)["count"], 1);
}

}  // namespace
}  // namespace tolvo::client
