/*
 * Turns dotted field names into SQLite JSON paths, and projections into the SQL expression that
 * selects them from a JSON column. Each projection key passes through the path translation, is
 * quoted as a SQL literal and joins the included or the excluded list by the truth of its flag. A
 * name that cannot be translated is logged, and the empty text it yields makes the whole
 * projection empty too, so callers must check for that before building a SELECT.
 */
#include "tolvo/core/store/projection.h"

#include <vector>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/filter_translation.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

namespace {

// Keeps empty components: "a..b" gives "a", "", "b", and an empty name gives one empty component.
std::vector<std::string> split_dots(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string join_range(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string mongodb_field_to_sqlite_field(const std::string& field) {
  const std::vector<std::string> parts = split_dots(field);
  // parts.size() stands for "no list position found".
  size_t digit = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "$" || parts[i] == "[") {
      TLOG_ERROR("Unsupported field name: " + sanitize_utf8(field));
      return std::string();
    }
    // The scan goes on after the first number, so a later "$" or "[" is still refused.
    if (digit == parts.size() && all_digits(parts[i])) digit = i;
  }
  if (digit == parts.size()) return "$." + field;
  // A list position needs a member that holds the list: "0.a" would address nothing in a
  // document, whose root is a mapping.
  if (digit == 0) {
    TLOG_ERROR("Unsupported field name: " + sanitize_utf8(field));
    return std::string();
  }
  // For "a.0.b.1" digit is 1, which gives "$.a" + "[0]" + ".b.1"; the later number stays a member
  // name.
  std::string path = "$." + join_range(parts, 0, digit) + "[" + parts[digit] + "]";
  if (digit + 1 < parts.size()) path += "." + join_range(parts, digit + 1, parts.size());
  return path;
}

int projection_included_count(const Json& projection) {
  if (!projection.is_object()) return 0;
  int n = 0;
  for (const Json& flag : projection) n += json_truth(flag) ? 1 : 0;
  return n;
}

std::string _projection_to_json_extract(std::string_view column, const Json& projection) {
  std::vector<std::string> excluded;
  std::vector<std::string> included;
  if (!projection.is_null() && !projection.is_object()) {
    TLOG_ERROR("Unsupported projection: " + write_json(projection));
    return std::string();
  }
  if (!projection.is_null()) {
    for (auto it = projection.begin(); it != projection.end(); ++it) {
      std::string path = mongodb_field_to_sqlite_field(it.key());
      // A translated path begins with "$.", so empty text can only mean a refused name.
      if (path.empty()) return std::string();
      (json_truth(it.value()) ? included : excluded).push_back(sql_text_literal(path));
    }
  }
  auto joined = [](const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out += ',';
      out += paths[i];
    }
    return out;
  };
  std::string expression;
  if (!excluded.empty()) {
    expression = "json_remove(" + std::string(column) + ", " + joined(excluded) + ")";
  }
  // Extraction wraps the removal, so an excluded member is already gone from what an included path
  // returns: {"a": 1, "b": 0} removes '$.b' first, then extracts '$.a'.
  if (!included.empty()) {
    expression = "json_extract(" + (expression.empty() ? std::string(column) : expression) + ", " +
                 joined(included) + ")";
  }
  // The double-quoted "$" is read as text only while the connection accepts double-quoted string
  // literals, which open_connection switches on.
  if (expression.empty()) expression = "json_extract(" + std::string(column) + ", \"$\")";
  return expression;
}

}  // namespace tolvo::core
