/*
 * An open descriptor with an exclusive flock stands for a living holder. Holding creates and locks
 * a file before renaming it into place; probing tries for the same lock on the existing file. The
 * object owns the descriptor, and -1 marks one that owns nothing, so a move passes the lock on and
 * closing releases it.
 */
#include "tolvo/core/util/liveness_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tolvo/core/util/uuid.h"

namespace tolvo::core {

namespace {

// Reads errno when called, so it has to run before any cleanup call that could change it.
std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::optional<LivenessLock> LivenessLock::hold(const std::string& path, std::string* error) {
  // The temporary name lies beside the target, because rename works only within one file system.
  const std::string temporary = path + "." + uuid4_hex() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno_text("cannot create", temporary);
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno_text("cannot lock", temporary);
    ::unlink(temporary.c_str());
    ::close(fd);
    return std::nullopt;
  }
  // rename replaces a file a dead holder left; the new name names the locked file at once.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = errno_text("cannot rename to", path);
    ::unlink(temporary.c_str());
    ::close(fd);
    return std::nullopt;
  }
  return LivenessLock(fd, path);
}

LivenessLock::Probe LivenessLock::probe(const std::string& path, std::optional<LivenessLock>* taken,
                                        std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Probe::ABSENT;
    *error = errno_text("cannot open", path);
    return Probe::FAILED;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    const bool held = errno == EWOULDBLOCK;
    if (!held) *error = errno_text("cannot probe", path);
    ::close(fd);
    return held ? Probe::HELD : Probe::FAILED;
  }
  // Without `taken`, the lock just gained is dropped again, so FREE then describes only the moment
  // of the probe.
  if (taken) {
    taken->emplace(LivenessLock(fd, path));
  } else {
    ::close(fd);
  }
  return Probe::FREE;
}

LivenessLock::LivenessLock(LivenessLock&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _path(std::move(other._path)) {}

LivenessLock& LivenessLock::operator=(LivenessLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(other._fd, -1);
    _path = std::move(other._path);
  }
  return *this;
}

LivenessLock::~LivenessLock() {
  if (_fd >= 0) ::close(_fd);
}

void LivenessLock::release_and_remove() {
  if (_fd < 0) return;
  // Only while the name still names this file: a holder that came after may have put its own
  // file there.
  struct stat mine {};
  struct stat named {};
  // Device and inode together identify a file. The name is removed before the close, while the
  // lock is still held.
  if (::fstat(_fd, &mine) == 0 && ::stat(_path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
      mine.st_ino == named.st_ino) {
    ::unlink(_path.c_str());
  }
  ::close(_fd);
  _fd = -1;
}

}  // namespace tolvo::core
