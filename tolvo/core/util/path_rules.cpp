/*
 * Normalises path text by splitting it at one separator and rebuilding it from the segments that
 * survive. The Windows rule first turns slashes into backslashes and cuts off a drive or share
 * prefix; the POSIX rule has no prefix. Both then share one segment loop, and the host function
 * picks its rule at compile time.
 */
#include "tolvo/core/util/path_rules.h"

#include <algorithm>
#include <vector>

namespace tolvo::core {
namespace {

// The part of both rules after the prefix: `rest` uses `sep` only; `rooted` when it starts with
// a separator.
std::string normalize_segments(std::string prefix, std::string_view rest, char sep) {
  const bool rooted = !rest.empty() && rest.front() == sep;
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(sep, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A kept ".." cannot be cancelled by another one: "a/../../b" keeps a, drops it, then keeps
      // ".." and b, which gives "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (kept.empty() && rooted) continue;  // nothing lies above the root
    }
    kept.push_back(segment);
  }

  std::string out = std::move(prefix);
  if (rooted) out += sep;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += sep;
    out += kept[i];
  }
  // Reached with nothing only when there is neither prefix nor root: "a/.." becomes ".", while
  // "C:" stays as it is.
  if (out.empty()) out.push_back('.');
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a drive ("C:") or share ("\\server\share") prefix of a backslash-only path, else 0.
size_t windows_prefix_length(std::string_view p) {
  if (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') return 2;
  if (p.size() < 5 || p[0] != '\\' || p[1] != '\\' || p[2] == '\\') return 0;
  size_t server_end = p.find('\\', 2);
  if (server_end == std::string_view::npos || server_end + 1 >= p.size() || p[server_end + 1] == '\\')
    return 0;
  size_t share_end = p.find('\\', server_end + 1);
  // The separator after the share is left out of the prefix, so normalize_segments sees it as the
  // root and ".." cannot climb into the share name.
  return share_end == std::string_view::npos ? p.size() : share_end;
}

}  // namespace

std::string normalize_posix_path(std::string_view path) {
  if (path.empty()) return std::string();
  return normalize_segments(std::string(), path, '/');
}

std::string normalize_windows_path(std::string_view path) {
  if (path.empty()) return std::string();
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  const size_t prefix = windows_prefix_length(p);
  return normalize_segments(p.substr(0, prefix), std::string_view(p).substr(prefix), '\\');
}

std::string normalize_host_path(std::string_view path) {
#ifdef _WIN32
  return normalize_windows_path(path);
#else
  return normalize_posix_path(path);
#endif
}

}  // namespace tolvo::core
