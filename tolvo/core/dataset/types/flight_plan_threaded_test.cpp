// Two managers over one database file change one map group's plan list at the same time.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tolvo/core/dataset/dataset_test_support.h"
#include "tolvo/core/dataset/types/flight_plan.h"

namespace tolvo::core::testing {
namespace {

using FlightPlanConcurrencyTest = DatasetStoreFixture;

// Guards the rule that a plan's id is added to and taken from its group's list in one store
// transaction: a read and a write done apart would let one manager overwrite the other's change.
TEST_F(FlightPlanConcurrencyTest, TwoManagersLoseNoPlan) {
  const std::string g = create({}, DatasetType::MAP_GROUP);
  constexpr int kPlansEach = 15;
  // The second manager has stores of its own, as another process would.
  auto ds2 = std::make_shared<CountingStore>(db, "datasets");
  auto items2 = std::make_shared<CountingStore>(db, "items");
  DatasetManager second({ds2, items2}, work, true);
  std::vector<std::string> made[2];
  auto create_plans = [&](DatasetManager& m, std::vector<std::string>& out) {
    for (int i = 0; i < kPlansEach; ++i) {
      std::optional<Dataset> p =
          m.create_dataset(DatasetNew(Json{{"type", static_cast<int>(DatasetType::FLIGHT_PLAN)}, {"group", g}}));
      // Each thread fills its own vector, so the results need no lock.
      if (p) out.push_back(p->id());
    }
  };
  std::thread a([&] { create_plans(*dm, made[0]); });
  std::thread b([&] { create_plans(second, made[1]); });
  a.join();
  b.join();
  ASSERT_EQ(made[0].size() + made[1].size(), 2u * kPlansEach);
  const Json list = stored(g)["flight_plan_id_list"];
  std::set<std::string> listed;
  for (const Json& id : list) listed.insert(id.get<std::string>());
  // The length and the lookups work together: 30 entries with all 30 ids present leaves no room
  // for a lost or a doubled id.
  EXPECT_EQ(list.size(), 2u * kPlansEach);
  for (const auto& ids : made) {
    for (const std::string& id : ids) EXPECT_EQ(listed.count(id), 1u) << id;
  }

  // Each manager deletes the plans it made, so the two contend for the group's list but not for a
  // plan.
  std::thread c([&] {
    for (const std::string& id : made[0]) dm->delete_dataset(id);
  });
  std::thread d([&] {
    for (const std::string& id : made[1]) second.delete_dataset(id);
  });
  c.join();
  d.join();
  // The emptied list remains as an array.
  EXPECT_EQ(stored(g)["flight_plan_id_list"], Json::array());
}

}  // namespace
}  // namespace tolvo::core::testing
