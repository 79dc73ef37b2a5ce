/*
 * Checks the base64 coders and the UUID type against fixed values and by round trips. The strict
 * decoders must give nullopt for malformed text, while the lenient one must accept much of the
 * same text with the results Python gives. UUID texts are read back by two small parsers written
 * here, so hex() and decimal() are each compared with the stored number and not with each other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/uuid.h"

namespace tolvo::core {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // Lengths 0 to 6 cover each remainder by three: one byte left over ends in "==", two in "=",
  // none without padding.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(plain), coded);
    EXPECT_EQ(base64_decode(coded), std::optional<std::string>(plain)) << coded;
    EXPECT_EQ(base64_decode_lenient(coded), std::optional<std::string>(plain)) << coded;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, the only two on which the
  // alphabets differ.
  const std::string bytes("\xfb\xff\xbf\x00\x10", 5);
  EXPECT_EQ(base64_encode(bytes), "+/+/ABA=");
  EXPECT_EQ(base64_urlsafe_encode(bytes), "-_-_ABA=");
  EXPECT_EQ(base64_urlsafe_decode("-_-_ABA="), bytes);
  EXPECT_EQ(base64_decode("+/+/ABA="), bytes);
  // Each strict decoder rejects the other's alphabet.
  EXPECT_EQ(base64_decode("-_-_ABA="), std::nullopt);
  EXPECT_EQ(base64_urlsafe_decode("+/+/ABA="), std::nullopt);

  std::string all;
  // 256 bytes leave one over after groups of three, so this round trip also ends in padding.
  for (int i = 0; i < 256; ++i) all += char(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64_urlsafe_decode(base64_urlsafe_encode(all)), all);
}

TEST(Base64, StrictDecodingRejectsBadInput) {
  for (const char* bad : {"Y", "YQ", "YQ=", "YQ===", "=YQ=", "Y===", "====", "YQ==YQ==", "YW Jj", "YW\nJj",
                          "YW*j", "YWJj=", "Y=Q=", "YQ=x", "-_8="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(base64_urlsafe_decode("+/8="), std::nullopt);
  EXPECT_EQ(base64_urlsafe_decode("-_8"), std::nullopt);
}

// Expected results are those of Python's base64.b64decode (validate=False).
TEST(Base64, LenientDecodingFollowsPython) {
  // In these results "=" counts only once a group has two characters, and ends the data when it
  // fills the group to four. In "YWJ=jZA==" it follows three, so the rest is dropped. In "YQ=x="
  // the x cancels the first "=", and the group YQx gives "a" and 0x0c.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"YQ==", "a"},
      {"YQ===", "a"},
      {"=YQ==", "a"},
      {"YQ==YQ==", "a"},          // the first complete padding ends the data
      {"Y Q = =", "a"},
      {"YW\nJj", "abc"},
      {"YW*Jj", "abc"},
      {"YWJj=", "abc"},
      {"====", ""},
      {"Y=Q==", "a"},
      {"YQ=x=", std::string("a\x0c")},
      {"YWJ=jZA==", "ab"},
      {"A=A=A=A=", std::string("\0\0", 2)},
      {"-_8=", std::nullopt},     // "-" and "_" are skipped, "8=" is no whole group
      {"YQ", std::nullopt},
      {"YQ=", std::nullopt},
      {"Y", std::nullopt},
      {"YWJjZ", std::nullopt},
      {"YWJjZA=", std::nullopt},
      // Bytes above 0x7F are skipped like any other character outside the alphabet (Python's
      // text decoding would refuse them; callers check for that).
      {"Y\xc3\xa9W\xffJj", "abc"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base64_decode_lenient(text), expected) << text;
  }
}

// Expects lowercase digits; 32 of them fill the 128 bits exactly, and more would push the first
// ones out.
unsigned __int128 parse_hex(const std::string& s) {
  unsigned __int128 v = 0;
  for (char c : s) v = v * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
  return v;
}

unsigned __int128 parse_decimal(const std::string& s) {
  unsigned __int128 v = 0;
  for (char c : s) v = v * 10 + unsigned(c - '0');
  return v;
}

TEST(Uuid, VersionVariantAndTextForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = uuid4();
    ASSERT_TRUE(id.has_value());
    const std::string hex = id->hex();
    ASSERT_EQ(hex.size(), 32u);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    // Two digits stand for one byte, so digit 12 is the high half of byte 6 and digit 16 that of
    // byte 8.
    EXPECT_EQ(hex[12], '4') << hex;                                  // version 4
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;  // RFC 4122 variant
    EXPECT_TRUE(parse_hex(hex) == id->value);
    const std::string dec = id->decimal();
    ASSERT_EQ(dec.find_first_not_of("0123456789"), std::string::npos) << dec;
    // No leading zeros; the value itself cannot be 0 because the version bits are set.
    EXPECT_NE(dec[0], '0');
    EXPECT_TRUE(parse_decimal(dec) == id->value) << dec;
    seen.insert(hex);
  }
  // With 122 random bits a repeat among 2000 points to a broken source, not chance.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(uuid4_hex().size(), 32u);
}

TEST(Uuid, ExtremeValues) {
  Uuid zero;
  EXPECT_EQ(zero.hex(), std::string(32, '0'));
  EXPECT_EQ(zero.decimal(), "0");
  Uuid max{~(unsigned __int128)0};
  EXPECT_EQ(max.hex(), std::string(32, 'f'));
  EXPECT_EQ(max.decimal(), "340282366920938463463374607431768211455");
  // 2^64 + 2 puts 1 in the upper half and 2 in the lower, so swapped or lost halves would show.
  Uuid one_two{(unsigned __int128)1 << 64 | 2};
  EXPECT_EQ(one_two.hex(), "00000000000000010000000000000002");
  EXPECT_EQ(one_two.decimal(), "18446744073709551618");
}

}  // namespace
}  // namespace tolvo::core
