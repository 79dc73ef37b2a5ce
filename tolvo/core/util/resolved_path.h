#pragma once
// Paths resolved the way the system opens them, not lexically: "link/.." names the parent of the
// link's target, which lexical normalisation would turn into the folder holding the link.
#include <string>
#include <system_error>

namespace tolvo::core {

// `path` made absolute against the current folder, with the part that exists resolved through
// the file system (symbolic links and "..") and the rest normalised lexically; no trailing
// separator unless it is the root. The empty text, with `error` set, when the file system refuses
// (a missing right, a loop of links).
std::string resolved_path(const std::string& path, std::error_code& error);

}  // namespace tolvo::core
