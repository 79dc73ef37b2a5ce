#include "tolvo/core/util/log_quote.h"

#include <gtest/gtest.h>

namespace tolvo::core {
namespace {

TEST(CapLogQuote, KeepsShortTextAndCutsLongTextWithItsRemainder) {
  EXPECT_EQ(cap_log_quote("abc", 3), "abc");
  EXPECT_EQ(cap_log_quote("abcd", 3), "abc \xE2\x80\xA6 (1 more bytes)");
  const std::string big(3 * 1024 * 1024, 'x');
  const std::string capped = cap_log_quote(big);
  EXPECT_EQ(capped, std::string(1024, 'x') + " \xE2\x80\xA6 (" + std::to_string(big.size() - 1024) + " more bytes)");
}

TEST(CapLogQuote, NeverSplitsAUtf8Sequence) {
  // "é" is two bytes; a cap of 2 falls inside the second one.
  EXPECT_EQ(cap_log_quote("a\xC3\xA9z", 2), "a \xE2\x80\xA6 (3 more bytes)");
}

}  // namespace
}  // namespace tolvo::core
