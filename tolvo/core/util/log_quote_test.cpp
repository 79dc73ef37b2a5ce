#include "tolvo/core/util/log_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(MaskHexRuns, MasksEveryRunOfEightOrMoreHexDigitsAndNothingElse) {
  struct Case {
    std::string text, masked;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"1234567", "1234567"},                      // seven: kept
           {"12345678", "********"},                    // eight: masked
           {"token 0123456789ABCDEFabcdef end", "token ********************** end"},
           {"&&qx-chunk$0000000065", "&&qx-chunk$**********"},
           {"abcdefg1234567", "abcdefg1234567"},        // 'g' splits the run into 6 and 7
           {"beefcafe\\x00deadbeef", "********\\x**********"},  // an escape shown in the text
           {"caf\xc3\xa9 facade", "caf\xc3\xa9 facade"},
       }) {
    EXPECT_EQ(mask_hex_runs(c.text), c.masked) << c.text;
  }
  EXPECT_EQ(mask_hex_runs("abc123", 4), "******");
}

}  // namespace
}  // namespace tolvo::core
