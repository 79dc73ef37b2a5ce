#include "tolvo/core/dataset/dataset_update_keys.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "tolvo/core/store/projection.h"

namespace tolvo::core {

namespace {

struct PathStep {
  enum Kind { LABEL, POSITION, END, FROM_END };
  Kind kind = LABEL;
  std::string label;     // LABEL: the member name
  std::string spelling;  // LABEL: as the path writes it (quotes included)
  uint64_t n = 0;        // POSITION: the index; FROM_END: the distance from the end
};

constexpr uint64_t kFar = UINT64_MAX;  // a position past every list

// Reads digits at `at`; past 18 digits the position lies past every list.
bool read_number(const std::string& path, size_t* at, uint64_t* n) {
  const size_t start = *at;
  uint64_t value = 0;
  while (*at < path.size() && path[*at] >= '0' && path[*at] <= '9') {
    if (*at - start < 18) value = value * 10 + static_cast<uint64_t>(path[*at] - '0');
    ++*at;
  }
  if (*at == start) return false;
  *n = *at - start > 18 ? kFar : value;
  return true;
}

// The steps of a JSON path as SQLite reads it; none when SQLite would call it malformed.
std::optional<std::vector<PathStep>> parse_path(const std::string& path) {
  if (path.empty() || path[0] != '$') return std::nullopt;
  std::vector<PathStep> steps;
  size_t i = 1;
  while (i < path.size()) {
    PathStep step;
    if (path[i] == '.') {
      ++i;
      if (i < path.size() && path[i] == '"') {
        const size_t close = path.find('"', i + 1);
        if (close == std::string::npos) return std::nullopt;
        step.label = path.substr(i + 1, close - i - 1);
        step.spelling = path.substr(i, close - i + 1);
        i = close + 1;
      } else {
        size_t j = i;
        while (j < path.size() && path[j] != '.' && path[j] != '[') ++j;
        if (j == i) return std::nullopt;
        step.label = step.spelling = path.substr(i, j - i);
        i = j;
      }
    } else if (path[i] == '[') {
      ++i;
      if (i < path.size() && path[i] == '#') {
        ++i;
        step.kind = PathStep::END;
        if (i < path.size() && path[i] == '-') {
          ++i;
          step.kind = PathStep::FROM_END;
          if (!read_number(path, &i, &step.n)) return std::nullopt;
        }
      } else {
        step.kind = PathStep::POSITION;
        if (!read_number(path, &i, &step.n)) return std::nullopt;
      }
      if (i >= path.size() || path[i] != ']') return std::nullopt;
      ++i;
    } else {
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// The value a missing node takes so that steps[k...] lead to `value`; none when they cannot
// (a list is made only for its first position).
std::optional<Json> build_missing(const std::vector<PathStep>& steps, size_t k, const Json& value) {
  if (k == steps.size()) return value;
  std::optional<Json> inner = build_missing(steps, k + 1, value);
  if (!inner) return std::nullopt;
  const PathStep& step = steps[k];
  if (step.kind == PathStep::LABEL) {
    Json made = Json::object();
    made[step.label] = std::move(*inner);
    return made;
  }
  const bool first = step.kind == PathStep::END || (step.kind != PathStep::FROM_END && step.n == 0);
  if (!first) return std::nullopt;
  return Json::array({std::move(*inner)});
}

// Sets `value` at steps[k...] below `node`; false when the path leads nowhere.
bool set_at(Json& node, const std::vector<PathStep>& steps, size_t k, const Json& value) {
  if (k == steps.size()) {
    node = value;
    return true;
  }
  const PathStep& step = steps[k];
  if (step.kind == PathStep::LABEL) {
    if (!node.is_object()) return false;
    auto it = node.find(step.label);
    if (it != node.end()) return set_at(*it, steps, k + 1, value);
    std::optional<Json> made = build_missing(steps, k + 1, value);
    if (!made) return false;
    node[step.label] = std::move(*made);
    return true;
  }
  if (!node.is_array()) return false;
  const uint64_t size = node.size();
  uint64_t index = kFar;
  if (step.kind == PathStep::POSITION) index = step.n;
  if (step.kind == PathStep::END) index = size;
  if (step.kind == PathStep::FROM_END && step.n <= size) index = size - step.n;
  if (index < size) return set_at(node[static_cast<size_t>(index)], steps, k + 1, value);
  if (index != size) return false;
  std::optional<Json> made = build_missing(steps, k + 1, value);
  if (!made) return false;
  node.push_back(std::move(*made));
  return true;
}

}  // namespace

std::string addressed_member(const std::string& key, std::string* rest) {
  size_t end;
  std::string member;
  if (!key.empty() && key[0] == '"') {
    const size_t close = key.find('"', 1);
    member = close == std::string::npos ? key.substr(1) : key.substr(1, close - 1);
    end = close == std::string::npos ? key.size() : close + 1;
  } else {
    end = key.find_first_of(".[");
    if (end == std::string::npos) end = key.size();
    member = key.substr(0, end);
  }
  *rest = key.substr(end);
  return member;
}

std::optional<AppliedUpdate> apply_update_keys(const Json& document, const Json& set, std::string* error) {
  AppliedUpdate out{document, Json::object()};
  // Top-level member name -> the key that addresses it, in the order of first use.
  std::vector<std::pair<std::string, std::string>> touched;
  for (auto it = set.begin(); it != set.end(); ++it) {
    const std::string& key = it.key();
    const std::string path = key.find('\0') == std::string::npos ? mongodb_field_to_sqlite_field(key) : "";
    const std::optional<std::vector<PathStep>> steps = path.empty() ? std::nullopt : parse_path(path);
    if (!steps || steps->empty()) {
      *error = "the key " + key + " names no member";
      return std::nullopt;
    }
    const PathStep& top = steps->front();
    if (top.kind != PathStep::LABEL) {
      *error = "the key " + key + " names no member";
      return std::nullopt;
    }
    set_at(out.document, *steps, 0, it.value());
    bool known = false;
    for (const auto& [name, spelling] : touched) known = known || name == top.label;
    if (!known) touched.emplace_back(top.label, top.spelling);
  }
  for (const auto& [name, spelling] : touched) {
    auto member = out.document.find(name);
    if (member == out.document.end()) continue;
    // The key written must address this member and nothing below it.
    const std::optional<std::vector<PathStep>> written = parse_path(mongodb_field_to_sqlite_field(spelling));
    if (!written || written->size() != 1 || written->front().label != name) {
      *error = "the member " + name + " cannot be written whole";
      return std::nullopt;
    }
    out.members[spelling] = *member;
  }
  return out;
}

}  // namespace tolvo::core
