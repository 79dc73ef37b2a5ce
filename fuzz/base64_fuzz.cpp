// Base64 in both alphabets, fed text as it arrives inside tokens, keys and bridge messages.
// What must hold: bytes encoded decode back; a text that decodes strictly re-encodes to a text
// that decodes to the same bytes (strict decoding accepts non-zero trailing bits, so the text
// itself may differ); and the lenient decoder agrees with the strict one where that accepts.
#include "fuzz/fuzz_support.h"
#include "tolvo/core/util/base64.h"

namespace {

using Decode = std::optional<std::string> (*)(std::string_view);
using Encode = std::string (*)(std::string_view);

void check_alphabet(std::string_view input, Encode encode, Decode decode, const char* name) {
  std::optional<std::string> back = decode(encode(input));
  if (!back || *back != input) tolvo::fuzz::fail(std::string(name) + ": encoded bytes do not decode back");
  std::optional<std::string> bytes = decode(input);
  if (!bytes) return;
  const std::string again = encode(*bytes);
  std::optional<std::string> bytes_again = decode(again);
  if (!bytes_again || *bytes_again != *bytes)
    tolvo::fuzz::fail(std::string(name) + ": a decoded text re-encodes to other bytes", again);
}

}  // namespace

TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = tolvo::fuzz::bytes_text(data, size);
  check_alphabet(input, &tolvo::core::base64_encode, &tolvo::core::base64_decode, "standard");
  check_alphabet(input, &tolvo::core::base64_urlsafe_encode, &tolvo::core::base64_urlsafe_decode, "URL-safe");
  std::optional<std::string> lenient = tolvo::core::base64_decode_lenient(input);
  std::optional<std::string> strict = tolvo::core::base64_decode(input);
  if (strict && (!lenient || *lenient != *strict))
    tolvo::fuzz::fail("the lenient decoder differs from the strict one on a strict text");
  return 0;
}
