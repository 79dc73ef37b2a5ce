/*
 * Makes a path absolute, then resolves it through the file system, giving up with an empty text at
 * the first error.
 */
#include "tolvo/core/util/resolved_path.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace tolvo::core {

std::string resolved_path(const std::string& path, std::error_code& error) {
  error.clear();
  const fs::path absolute = fs::absolute(path, error);
  if (error) return "";
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return "";
  // A trailing separator shows as an empty filename; the root has one too, but is its own parent.
  if (resolved.has_parent_path() && resolved.filename().empty()) resolved = resolved.parent_path();
  return resolved.string();
}

}  // namespace tolvo::core
