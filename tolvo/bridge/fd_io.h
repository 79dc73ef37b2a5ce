#pragma once
// Reads and writes on a descriptor that report failure by throwing std::system_error (an
// interrupted call is retried).
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::bridge {

// Appends up to `n` bytes read from `fd` to `out`, blocking until all have come or the input
// has ended; returns how many were read. The buffer grows as data comes, not as `n` claims.
size_t read_up_to(int fd, size_t n, std::string& out);

// Reads and drops up to `n` bytes from `fd`, blocking as read_up_to does, through a buffer of a
// fixed size; returns how many were read.
uint64_t discard_up_to(int fd, uint64_t n);

// One write call: returns how many bytes it wrote.
size_t write_some(int fd, std::string_view bytes);

// Every byte, in as many write calls as it takes.
void write_whole(int fd, std::string_view bytes);

}  // namespace tolvo::bridge
