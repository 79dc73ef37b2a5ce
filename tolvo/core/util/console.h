#pragma once
// Whole writes to a descriptor, and the process-wide lock over standard error: every writer of
// standard error (the logger, the bridge's notifications) takes it, so that lines never
// interleave.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::core {

std::mutex& stderr_mutex();

// Writes all the bytes to `fd`, again after an interrupted call, and stops at the first error
// (the rest is dropped).
void write_all(int fd, std::string_view bytes);

// Writes the bytes to standard error in as few write calls as the system allows, holding
// stderr_mutex(). Errors are ignored: a line that cannot be written is dropped.
void write_stderr(std::string_view bytes);

// The words of an operator's console line: split at runs of whitespace (the ASCII blanks and the
// separators 0x1c to 0x1f, as the consoles' users expect), none empty.
std::vector<std::string> split_words(std::string_view line);

}  // namespace tolvo::core
