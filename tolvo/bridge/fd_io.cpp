/*
 * Repeats the POSIX read and write calls until the requested amount is done or the input ends,
 * retrying on EINTR and throwing other failures with their errno. A count below the requested one
 * from either reading function means that the input ended.
 */
#include "tolvo/bridge/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tolvo::bridge {

size_t read_up_to(int fd, size_t n, std::string& out) {
  constexpr size_t kStep = size_t(1) << 20;
  size_t got = 0;
  while (got < n) {
    const size_t want = std::min(n - got, kStep);
    const size_t at = out.size();
    out.resize(at + want);
    ssize_t r = ::read(fd, out.data() + at, want);
    if (r < 0) {
      // Takes back the room added for this read, so that out holds only received bytes whether the
      // loop retries or throws.
      out.resize(at);
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read failed");
    }
    out.resize(at + size_t(r));
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

uint64_t discard_up_to(int fd, uint64_t n) {
  char buffer[64 * 1024];
  uint64_t got = 0;
  while (got < n) {
    const size_t want = size_t(std::min<uint64_t>(n - got, sizeof buffer));
    ssize_t r = ::read(fd, buffer, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read failed");
    }
    if (r == 0) break;
    got += uint64_t(r);
  }
  return got;
}

size_t write_some(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "write failed");
  }
}

void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = write_some(fd, bytes);
    // Without this a write that returns 0 would leave the remaining bytes unchanged and loop
    // forever.
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "write wrote nothing");
    bytes.remove_prefix(n);
  }
}

}  // namespace tolvo::bridge
