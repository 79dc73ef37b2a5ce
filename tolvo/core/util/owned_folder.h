#pragma once
// Removal of the folder that an object (a dataset, a task) owns inside its manager's work folder.
// Only `work_dir`/`id` is ever removed, and only when it is a real directory (not a symbolic
// link) whose canonical parent is the canonical work folder. The caller checks that the id has
// its own well-formed shape before it calls; a folder path stored in a document is never used
// (such documents can be rewritten by other processes), only compared so the caller can log it.
// Reports by value; the callers log.
#include <string>
#include <system_error>

namespace tolvo::core {

struct OwnedFolderRemoval {
  enum class Outcome {
    REMOVED,  // the folder and everything in it are gone
    ABSENT,   // there was no folder: nothing to remove
    REFUSED,  // a check failed: nothing was removed
    FAILED,   // the removal itself failed (part of the folder may be gone)
  };
  Outcome outcome = Outcome::REFUSED;
  std::string folder;                // work_dir joined with the id
  std::string reason;                // why it was refused or failed
  std::error_code error;             // the system error of a failed removal
  bool stored_work_dir_differs = false;  // the stored folder path names another folder
};

// `stored_work_dir`: the folder path the object's document names (empty: none), compared
// lexically with the owned folder.
OwnedFolderRemoval remove_owned_folder(const std::string& work_dir, const std::string& id,
                                       const std::string& stored_work_dir);

}  // namespace tolvo::core
