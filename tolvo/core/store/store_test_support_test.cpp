// The test helpers themselves: a capture must not take lines away from any other handler.
#include "tolvo/core/store/store_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvo::core {
namespace {

using testing::CaptureHandler;
using testing::LogCapture;

TEST(LogCaptureTest, RemovesOnlyItsOwnHandler) {
  auto earlier = std::make_shared<CaptureHandler>();
  earlier->set_format("%(message)s");
  // Added before either capture, so it stands for a handler that was there first and must outlive
  // both.
  logger().add_handler(earlier);
  {
    LogCapture outer;
    {
      LogCapture inner;
      TLOG_ERROR("both");
      EXPECT_EQ(inner.messages(), std::vector<std::string>{"both"});
    }
    // The inner capture is gone by now; the outer one still receiving this line shows that only
    // one handler was removed.
    TLOG_ERROR("after the inner capture");
    EXPECT_EQ(outer.messages(), (std::vector<std::string>{"both", "after the inner capture"}));
  }
  TLOG_ERROR("after both captures");
  EXPECT_EQ(earlier->messages(),
            (std::vector<std::string>{"both", "after the inner capture", "after both captures"}));
  // The logger is shared by the whole process, so a handler left on it would go on collecting
  // lines from later tests.
  logger().remove_handler(earlier);
}

}  // namespace
}  // namespace tolvo::core
