#include "tolvo/core/util/standard_streams.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tolvo::core {

void null_device_on_closed_standard_streams(int, char**, char**) {
  // Raw system calls: before main, not even a sanitizer's wrappers may have been set up.
  for (int fd = 0; fd <= 2; ++fd) {
    if (syscall(SYS_fcntl, fd, F_GETFD) != -1 || errno != EBADF) continue;
    const long opened = syscall(SYS_openat, AT_FDCWD, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0 || opened == fd) continue;  // the lowest free number: normally `fd` itself
    syscall(SYS_dup3, opened, fd, 0);
    syscall(SYS_close, opened);
  }
}

}  // namespace tolvo::core
