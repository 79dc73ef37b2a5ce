/*
 * Deletes one folder, named by a work folder and an id, after a row of checks that each return
 * early. The shape of the id is tested first, then the kind of entry without following links, then
 * the canonical parent; the tree is removed only after these pass. The stored path sets a flag in
 * the result and steers nothing else.
 */
#include "tolvo/core/util/owned_folder.h"

#include <filesystem>

#include "tolvo/core/util/path_rules.h"

namespace tolvo::core {

namespace fs = std::filesystem;

OwnedFolderRemoval remove_owned_folder(const std::string& work_dir, const std::string& id,
                                       const std::string& stored_work_dir) {
  using Outcome = OwnedFolderRemoval::Outcome;
  OwnedFolderRemoval result;
  const fs::path folder = fs::path(work_dir) / id;
  result.folder = folder.string();
  result.stored_work_dir_differs =
      !stored_work_dir.empty() && normalize_host_path(stored_work_dir) != normalize_host_path(result.folder);

  auto refuse = [&](std::string reason) {
    result.outcome = Outcome::REFUSED;
    result.reason = std::move(reason);
    return result;
  };
  // An id that is not one plain path segment could name something outside the work folder.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return refuse("the id is not a plain folder name");
  }

  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  // Tested before ec, since a missing entry may set ec as well and would then be reported as
  // refused instead of absent.
  if (status.type() == fs::file_type::not_found) {
    result.outcome = Outcome::ABSENT;
    return result;
  }
  if (ec) return refuse(ec.message());
  if (fs::is_symlink(status)) return refuse("it is a symbolic link");
  if (!fs::is_directory(status)) return refuse("it is not a directory");
  // With an empty work_dir the folder is relative to the current folder, so the base is resolved
  // from "." to compare equal with the parent of target.
  const fs::path base = fs::weakly_canonical(work_dir.empty() ? fs::path(".") : fs::path(work_dir), ec);
  std::error_code ec2;
  const fs::path target = fs::weakly_canonical(folder, ec2);
  if (ec || ec2 || target.parent_path() != base) {
    return refuse("it does not lie inside the work directory " + work_dir);
  }
  fs::remove_all(target, ec);
  if (ec) {
    result.outcome = Outcome::FAILED;
    result.error = ec;
    result.reason = ec.message();
    return result;
  }
  result.outcome = Outcome::REMOVED;
  return result;
}

}  // namespace tolvo::core
