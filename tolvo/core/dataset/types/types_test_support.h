#pragma once
// Helpers of the dataset-type tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tolvo/core/dataset/dataset_manager.h"
#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core::testing {

// One deletion seen by a recording pre-delete hook.
struct DeletionSeen {
  std::string id;
  std::string name;
  size_t item_documents;  // item documents in the store when the hook ran
};

// Registers, for `type`, a pre-delete hook that records each deletion and lets it go on.
inline void record_deletions(DatasetManager& dm, DatasetType type, std::vector<DeletionSeen>& seen,
                             std::function<size_t()> item_documents) {
  dm.register_dataset_type(type, {nullptr, nullptr, [&seen, item_documents](DatasetManager&, const Dataset& d) {
                                    seen.push_back({d.id(), d.name(), item_documents()});
                                    return true;
                                  }});
}

// A record of a dataset being created overrides id, state and progress, given or not, and two
// such records never share an id.
template <typename R>
void expect_new_dataset_record(const Json& given) {
  SCOPED_TRACE(R::type().name());
  for (const Json& input : {given, Json::object()}) {
    const R a(input);
    const R b(input);
    EXPECT_TRUE(testing_records::is_fresh_id(a.get("id"))) << a.get("id").dump();
    EXPECT_NE(a.get("id"), b.get("id"));
    EXPECT_EQ(a.get("state"), 0);
    EXPECT_EQ(a.get("progress"), -1.0);
  }
}

}  // namespace tolvo::core::testing
