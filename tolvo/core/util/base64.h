#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::core {

// Standard ("+/") and URL-safe ("-_") base64, always written with "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_urlsafe_encode(std::string_view bytes);

// Strict decoding: characters outside the alphabet, bad padding or a bad length give nullopt.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64_urlsafe_decode(std::string_view text);

// Lenient decoding as binascii.a2b_base64 does it on bytes (Python's b64decode given bytes):
// characters outside the alphabet are skipped, bytes above 0x7F included, the first complete
// padding ends the data (anything after it is ignored), and a last group that is neither whole
// nor padded is a failure. Python's b64decode given text refuses non-ASCII text instead; callers
// that take text refuse it themselves before calling.
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace tolvo::core
