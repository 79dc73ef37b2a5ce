#pragma once
// Reading values out of one image's ExifTool answer: which tags count as set, numbers that come
// as JSON numbers or as numeric text, identity texts, and the two date-time forms.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tolvo/core/util/json.h"

namespace tolvo::cameras {

// A value of the answer that cannot be converted (bad text or number).
class InvalidValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that a rule needs is missing (an image without a size).
class MissingValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member `key` of an answer object, or null when absent.
const core::Json& tag(const core::Json& object, std::string_view key);

// A record's "resolution" when it is a pair of numbers (width, height); otherwise throws
// MissingValueError with `missing`.
const core::Json& checked_resolution(const core::Json& resolution, const std::string& missing);

// Present and neither null, nor the number 0, nor an empty text or list. Text counts as set
// even when it reads as zero ("+0.00").
bool is_set(const core::Json& value);
inline bool is_set(const core::Json& object, std::string_view key) { return is_set(tag(object, key)); }

// A record field holds no value: null, 0, false, or an empty text or list. A nested record
// counts as a value.
bool is_empty_field(const core::Json& value);

// A JSON number, or decimal numeric text: surrounding blanks, an optional sign ("+" as drone XMP
// writes it), digits with an optional fraction and exponent. "nan", "inf", hexadecimal forms and
// non-finite results are refused. Throws InvalidValueError naming `what`.
double to_float(const core::Json& value, std::string_view what);

// An integer: a JSON number (a fractional one is cut toward zero) or decimal integer text.
// Throws InvalidValueError naming `what`.
int64_t to_integer(const core::Json& value, std::string_view what);

// The text an identity field (make, model, serial number) holds: text as given, a number in
// decimal ("LensSerialNumber=123" comes back as the number 123), anything else as JSON text.
std::string identity_text(const core::Json& value);

// Python's text of a string: in single quotes (double quotes when it holds a single quote and
// no double quote), backslashes, quotes and control characters escaped.
std::string quoted_text(std::string_view text);

// Parses "%Y:%m:%d %H:%M:%S" (with `fraction`, "%Y:%m:%d %H:%M:%S.%f": one to six digits) as
// the patterns of the standard time parser read them, and gives seconds since the epoch: of a
// local time (mktime) or of a UTC time. On failure returns nullopt and sets `error` to the
// parser's text ("time data '...' does not match format '...'", "day is out of range for
// month", ...).
std::optional<double> parse_exif_time(std::string_view text, bool fraction, bool utc, std::string& error);

}  // namespace tolvo::cameras
