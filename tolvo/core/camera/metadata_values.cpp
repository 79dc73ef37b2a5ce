/*
 * Turns single values of an image's tag answer into numbers, texts and epoch seconds, and refuses
 * what does not fit instead of guessing. A caller typically fetches a member with tag(), asks
 * is_set() whether it counts, and hands it to one of the converters. The number converters report
 * failure by throwing InvalidValueError, while the time parser returns nullopt with a message, so
 * its caller can log the problem and go on. The parser walks the text with one index that its
 * small helpers advance, then checks the calendar and lets the C library do the conversion.
 */
#include "tolvo/core/camera/metadata_values.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>

#include "tolvo/core/util/json_text.h"

namespace tolvo::cameras {

using core::Json;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's characters, so it must not outlive the text it was cut
// from.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Digits, optional fraction, optional exponent: the whole of `s`.
bool is_decimal_number(std::string_view s) {
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, while "." and the empty
  // text fail.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Being noreturn, this lets the converters go straight on after a failed check without an else
// branch. The value is written as JSON, so text appears in quotes in the message.
[[noreturn]] void invalid(std::string_view what, const Json& value, std::string_view kind) {
  throw InvalidValueError("could not convert " + std::string(what) + " to " + std::string(kind) +
                          ": " + core::write_json(value));
}

}  // namespace

const Json& checked_resolution(const Json& resolution, const std::string& missing) {
  if (!resolution.is_array() || resolution.size() != 2 || !resolution[0].is_number() || !resolution[1].is_number())
    throw MissingValueError(missing);
  // This hands back the caller's own object, so the reference is valid only as long as the
  // argument is.
  return resolution;
}

const Json& tag(const Json& object, std::string_view key) {
  // The shared null has static lifetime because the function returns a reference. For a key that
  // is found, the reference points into the answer object, which must stay alive and unchanged
  // while it is used.
  static const Json kNull = nullptr;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_set(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
      return !v.empty();
    // Booleans and nested objects land here and count as set, even false and an empty object. That
    // is why is_empty_field deals with booleans before it asks this function.
    default:
      return true;
  }
}

bool is_empty_field(const Json& v) {
  if (v.is_boolean()) return !v.get<bool>();
  return !is_set(v);
}

double to_float(const Json& value, std::string_view what) {
  if (value.is_number()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) invalid(what, value, "float");
    return d;
  }
  if (!value.is_string()) invalid(what, value, "float");
  std::string_view s = trim(value.get_ref<const std::string&>());
  bool negative = false;
  // from_chars does not accept a leading "+", so the sign is taken off by hand. A second sign, as
  // in "+-1", then fails the digit check below.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The grammar check has to come before from_chars, which would also accept "inf" and "nan".
  if (!is_decimal_number(s)) invalid(what, value, "float");
  double d = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Well-formed text can still be out of range: "1e999" passes the grammar and is refused here.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) invalid(what, value, "float");
  return negative ? -d : d;
}

int64_t to_integer(const Json& value, std::string_view what) {
  // The JSON library also answers true to is_number_integer for unsigned values, so this test must
  // come first. Otherwise a value above INT64_MAX would skip the range check.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) invalid(what, value, "int");
    return int64_t(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The bounds are -2^63 and 2^63. The lower one fits into int64_t and is allowed, the upper one
    // does not and is excluded; casting a double outside the range would be undefined.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) invalid(what, value, "int");
    return int64_t(d);
  }
  if (!value.is_string()) invalid(what, value, "int");
  std::string_view s = trim(value.get_ref<const std::string&>());
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // One sign only: from_chars would still take the "-" of "+-8".
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) invalid(what, value, "int");
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Parsing has to reach the end of the text, so "8.0" is refused because it stops at the point,
  // although the JSON number 8.0 is accepted.
  if (ec != std::errc() || end != s.data() + s.size()) invalid(what, value, "int");
  return out;
}

std::string identity_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return core::python_float_text(value.get<double>());
  return core::write_json(value);
}

std::string quoted_text(std::string_view text) {
  std::string clean = core::sanitize_utf8(text);
  // Double quotes are used only if the text has a single quote and no double one, so a'b becomes
  // "a'b". With both kinds present, single quotes enclose it and the inner ones are escaped.
  char quote = clean.find('\'') != std::string::npos && clean.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  // Reading the bytes as unsigned keeps those from 0x80 upward out of the control-character test,
  // so multi-byte UTF-8 characters are copied unchanged.
  for (unsigned char c : clean) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

namespace {

// One numeric directive of the time patterns: how many digits it may take and its range.
struct Directive {
  int max_digits;
  int min_value;
  int max_value;
  bool blank_digit;  // %d also takes a blank and one digit (" 5")
};

// The index moves only on success. Month "13" fails as two digits, is then read as the single
// digit 1, and the caller stops at the "3" where it expects a colon.
bool read_directive(std::string_view s, size_t& i, const Directive& d, int& out) {
  if (d.blank_digit && i + 1 < s.size() && s[i] == ' ' && is_digit(s[i + 1]) && s[i + 1] != '0') {
    out = s[i + 1] - '0';
    i += 2;
    return true;
  }
  // Two digits first, then one: the alternatives of the standard parser's patterns.
  if (d.max_digits >= 2 && i + 1 < s.size() && is_digit(s[i]) && is_digit(s[i + 1])) {
    int v = (s[i] - '0') * 10 + (s[i + 1] - '0');
    if (v >= d.min_value && v <= d.max_value) {
      out = v;
      i += 2;
      return true;
    }
  }
  if (i < s.size() && is_digit(s[i])) {
    int v = s[i] - '0';
    if (v >= d.min_value && v <= d.max_value) {
      out = v;
      i += 1;
      return true;
    }
  }
  return false;
}

bool read_literal(std::string_view s, size_t& i, char c) {
  if (c == ' ') {  // a blank of the pattern matches one or more white-space characters
    size_t start = i;
    while (i < s.size() && is_blank(s[i])) ++i;
    return i > start;
  }
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the table directly.
int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

}  // namespace

std::optional<double> parse_exif_time(std::string_view text, bool fraction, bool utc, std::string& error) {
  const char* format = fraction ? "%Y:%m:%d %H:%M:%S.%f" : "%Y:%m:%d %H:%M:%S";
  auto mismatch = [&] {
    error = "time data " + quoted_text(text) + " does not match format '" + format + "'";
    return std::nullopt;
  };
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  for (int k = 0; k < 4; ++k, ++i) {
    if (i >= text.size() || !is_digit(text[i])) return mismatch();
    year = year * 10 + (text[i] - '0');
  }
  // The || chain stops at the first part that does not fit and fixes the reading order, because
  // each call starts where the previous one left the index. Seconds up to 61 fit the pattern here;
  // 60 and 61 are refused later with a message of their own.
  if (!read_literal(text, i, ':') || !read_directive(text, i, {2, 1, 12, false}, month) ||
      !read_literal(text, i, ':') || !read_directive(text, i, {2, 1, 31, true}, day) ||
      !read_literal(text, i, ' ') || !read_directive(text, i, {2, 0, 23, false}, hour) ||
      !read_literal(text, i, ':') || !read_directive(text, i, {2, 0, 59, false}, minute) ||
      !read_literal(text, i, ':') || !read_directive(text, i, {2, 0, 61, false}, second))
    return mismatch();
  double frac = 0.0;
  if (fraction) {
    if (!read_literal(text, i, '.')) return mismatch();
    int digits = 0;
    double scale = 0.1;
    // At most six digits are taken. A seventh stays in the text and is reported below as
    // unconverted data.
    while (i < text.size() && is_digit(text[i]) && digits < 6) {
      frac += (text[i] - '0') * scale;
      scale /= 10;
      ++i, ++digits;
    }
    if (digits == 0) return mismatch();
  }
  if (i != text.size()) {
    error = "unconverted data remains: " + std::string(text.substr(i));
    return std::nullopt;
  }
  if (year < 1) {
    error = "year " + std::to_string(year) + " is out of range";
    return std::nullopt;
  }
  // The pattern lets day 31 through for any month, so dates such as 2021:02:29 are caught here.
  if (day > days_in_month(year, month)) {
    error = "day is out of range for month";
    return std::nullopt;
  }
  if (second > 59) {
    error = "second must be in 0..59";
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out for itself whether daylight saving time applied on that
  // date.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // set by a conversion that succeeded
  time_t t;
  {
    // The C library guards its time-zone state with a lock of its own that the thread checker
    // cannot see; one lock of ours keeps every conversion visibly apart.
    static std::mutex zone_mutex;
    std::lock_guard<std::mutex> lock(zone_mutex);
    t = utc ? timegm(&tm) : mktime(&tm);
  }
  // The result -1 is also a valid time, one second before the epoch, so it cannot signal failure.
  // A successful conversion fills in a weekday from 0 to 6, so a weekday that is still -1 means it
  // failed.
  if (tm.tm_wday < 0) {
    error = "time is out of range";
    return std::nullopt;
  }
  return static_cast<double>(t) + frac;
}

}  // namespace tolvo::cameras
