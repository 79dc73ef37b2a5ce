#pragma once
// Lexical path normalisation, one pure function per platform rule, and the host's choice between
// them. Nothing here touches the file system.
#include <string>
#include <string_view>

namespace tolvo::core {

// POSIX rule, "/" the only separator (a backslash is an ordinary character): the empty text stays
// empty; runs of "/" become one; "." segments go; a segment followed by ".." goes with it; ".."
// right after the root goes, leading ".." of a relative path stay; a trailing "/" goes unless it
// is the root; a relative path of which nothing remains becomes ".".
// Unlike std::filesystem::path::lexically_normal, no trailing separator is kept.
std::string normalize_posix_path(std::string_view path);

// Windows rule: "/" becomes "\", the only separator of the result; a drive ("C:") or share
// ("\\server\share") prefix stays in front; otherwise as the POSIX rule, where the root is the
// separator after the prefix ("C:\", "\", "\\server\share\"), and "." is given only to a path
// with neither drive nor root. "C:/data//sets/./a/../b/" gives "C:\data\sets\b".
std::string normalize_windows_path(std::string_view path);

// The rule of the host this program runs on.
std::string normalize_host_path(std::string_view path);

}  // namespace tolvo::core
