#pragma once
// Proof that a process is alive while it works on something: an exclusive advisory lock (flock)
// on a file. The kernel drops the lock when its holder dies, however it dies, so another process
// that can take the lock knows the holder is gone. Locks of one process conflict too (each open
// file holds its own lock), so a holder in the same process is seen as alive.
#include <optional>
#include <string>

namespace tolvo::core {

class LivenessLock {
 public:
  // Takes the lock on `path` without waiting. The file appears under its name already locked (it
  // is made and locked under a temporary name first), so nobody ever finds it there unlocked
  // while its holder lives. None, with *error set, when the file cannot be made or locked.
  static std::optional<LivenessLock> hold(const std::string& path, std::string* error);

  enum class Probe {
    ABSENT,  // no file: nothing of this kind ever held it, or its holder ended cleanly
    HELD,    // its holder is alive
    FREE,    // the file is there and nobody holds it: its holder died
    FAILED,  // the file could not be opened or probed (*error set)
  };
  // Probes the lock of `path`. FREE hands the lock to `*taken` (when given), so that the caller
  // acts while no new holder can appear under that file.
  static Probe probe(const std::string& path, std::optional<LivenessLock>* taken, std::string* error);

  LivenessLock(LivenessLock&& other) noexcept;
  LivenessLock& operator=(LivenessLock&& other) noexcept;
  LivenessLock(const LivenessLock&) = delete;
  LivenessLock& operator=(const LivenessLock&) = delete;
  // Releases the lock (the file stays).
  ~LivenessLock();

  // Removes the file (when its name still names the locked file), then releases the lock: a
  // holder that ends cleanly leaves no file behind.
  void release_and_remove();

 private:
  LivenessLock(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}
  int _fd = -1;
  std::string _path;
};

}  // namespace tolvo::core
