#pragma once
// The one JSON text writer for text whose exact form the system pins (reply and notification
// lines, configuration files, compact token payloads, log lines). It never throws.
#include <string>
#include <string_view>

#include "tolvo/core/util/json.h"

namespace tolvo::core {

// The options of Python's json.dumps that the system uses.
struct JsonTextOptions {
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  int indent = -1;            // < 0: one line; >= 0: newline and this many blanks per level
  bool ensure_ascii = true;   // non-ASCII as \uXXXX escapes (surrogate pairs above U+FFFF)

  static JsonTextOptions python() { return {}; }                 // ", " and ": "
  static JsonTextOptions compact() { return {",", ":", -1, true}; }
  static JsonTextOptions indented(int n) { return {",", ": ", n, true}; }
};

// Floats are written as Python writes them: the shortest digits that read back exactly,
// exponent form below 1e-4 and from 1e16 on, ".0" on integral values; NaN and infinities are
// written as null. Bytes that are not valid UTF-8 become U+FFFD (one per maximal ill-formed
// subpart, as Python's "replace" decoding does). Keys keep their stored order. Nesting depth is
// not limited by the call stack.
std::string write_json(const Json& value, const JsonTextOptions& options = JsonTextOptions{});

// As write_json, appending to `out` (for callers that build a line around the JSON text).
void append_json(std::string& out, const Json& value, const JsonTextOptions& options = JsonTextOptions{});

// Python's text of one double ("1.0", "1e+16", "1e-05", "-0.0"); "null" when not finite.
std::string python_float_text(double value);
void append_python_float_text(std::string& out, double value);

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(std::string_view text);
void append_sanitized_utf8(std::string& out, std::string_view text);

// Whether the text is well-formed UTF-8 by the same rules (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace tolvo::core
