// Token opening, fed the token text that arrives beside a login or in an engine's configuration.
// The input is "<key>\n<token>", or a token alone opened with the published test key. What must
// hold: a token that opens re-seals to one that opens to the same text, and a text sealed into a
// token opens to itself.
#include "fuzz/fuzz_support.h"
#include "tolvo/core/util/token.h"

namespace {

constexpr std::string_view kTestKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

void expect_reseals(std::string_view key, const std::string& plaintext) {
  tolvo::core::TokenResult sealed = tolvo::core::make_token(key, plaintext);
  if (!sealed) tolvo::fuzz::fail("a key that opens a token does not seal: " + sealed.error);
  tolvo::core::TokenResult opened = tolvo::core::open_token(key, *sealed.value);
  if (!opened) tolvo::fuzz::fail("a sealed token does not open: " + opened.error, *sealed.value);
  if (*opened.value != plaintext) tolvo::fuzz::fail("a sealed token opens to another text", *sealed.value);
}

}  // namespace

TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = tolvo::fuzz::bytes_text(data, size);
  std::string_view key = kTestKey;
  std::string_view token = input;
  if (size_t newline = input.find('\n'); newline != std::string_view::npos) {
    key = input.substr(0, newline);
    token = input.substr(newline + 1);
  }
  tolvo::core::TokenResult opened = tolvo::core::open_token(key, token);
  if (opened) expect_reseals(key, *opened.value);
  // The age check on the same token, at a time taken from its length.
  tolvo::core::open_token(key, token, tolvo::core::TokenTtl{60, static_cast<int64_t>(size) * 1000003});
  // The other direction: whatever text is sealed opens to itself.
  if (tolvo::core::make_token(key, "").value) expect_reseals(key, std::string(token));
  return 0;
}
