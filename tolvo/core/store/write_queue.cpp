#include "tolvo/core/store/write_queue.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvo::core {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A queued writer that has not asked for the lock for this long is taken to have given up
// (a retry that ended in some other error) and loses its place; a waiting writer checks in more
// often than that.
constexpr milliseconds kAbandonedAfter{1000};
constexpr milliseconds kCheckInEvery{100};

struct FileTurn;

// This process's writers of one database file (device and inode).
struct Gate {
  std::condition_variable changed;  // the lock was let go, or a reader left
  FileTurn* owner = nullptr;        // holds the write lock
  std::deque<FileTurn*> queue;      // waiting writers, first come first
  int files = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, Gate> gates;
  std::atomic<int> waiters{0};
  uint64_t forks = 0;  // the value of g_forks it was made for
};

// A fork copies the queues without the threads in them, so a forked child starts with empty
// ones. The fork itself only counts (in the child): it neither waits for the queues' mutex nor
// allocates, as a child that goes on to exec may only make calls that are safe after a fork.
// The child makes its registry at its first use; the inherited one, whose mutex a thread left
// behind may hold, is never touched again.
std::atomic<uint64_t> g_forks{0};
std::atomic<Registry*> g_registry{nullptr};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_release); }

Registry* current_registry() {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  const uint64_t forks = g_forks.load(std::memory_order_acquire);
  while (registry->forks != forks) {
    auto* own = new Registry;
    own->forks = forks;
    if (g_registry.compare_exchange_strong(registry, own, std::memory_order_acq_rel)) return own;
    delete own;  // another thread of the child made one first: `registry` now holds it
  }
  return registry;
}

enum class Busy { NONE, TURN, LOCK };

// One connection's main database file.
struct FileTurn {
  Registry* registry = nullptr;
  std::map<std::pair<dev_t, ino_t>, Gate>::iterator gate;
  int level = SQLITE_LOCK_NONE;
  // Why the last lock request failed: another writer of this process is first (TURN), or the
  // file's lock itself was taken (LOCK: another process, or readers and a committing writer).
  Busy last_busy = Busy::NONE;
  bool queued = false;                 // under the registry's mutex
  Clock::time_point last_seen;         // under the registry's mutex
  // Let out of the wait as the first in the queue. Until its write lock request comes, it keeps
  // its place; a retry that ends without one (another error, or a read that needed no write
  // lock after all) gives the place up as its lock goes back to none.
  bool let_through = false;            // the connection's own
  // The connection's main file, the one whose busy wait this is; others (attached files) take
  // no turns.
  bool takes_turns = false;
  Clock::time_point busy_since;        // the connection's own
  milliseconds timeout{0};

  // A forked child never shares its parent's queues: files inherited from the parent keep
  // the parent's registry and bypass the queue.
  bool live() const { return registry == current_registry(); }
};

void leave_queue(Gate& gate, FileTurn& turn) {
  if (!turn.queued) return;
  gate.queue.erase(std::find(gate.queue.begin(), gate.queue.end(), &turn));
  turn.queued = false;
  gate.changed.notify_all();
}

void drop_abandoned_head(Gate& gate, const FileTurn& self, Clock::time_point now) {
  bool dropped = false;
  while (!gate.queue.empty() && gate.queue.front() != &self &&
         now - gate.queue.front()->last_seen > kAbandonedAfter) {
    gate.queue.front()->queued = false;
    gate.queue.pop_front();
    dropped = true;
  }
  if (dropped) gate.changed.notify_all();  // the next in line may go now
}

// The file layout: ours, then the system layer's own file.
struct QueuedFile {
  sqlite3_file base;
  FileTurn* turn;
};
constexpr size_t kHeaderSize = (sizeof(QueuedFile) + 15) & ~size_t{15};

sqlite3_file* real_file(sqlite3_file* f) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeaderSize);
}
FileTurn* turn_of(sqlite3_file* f) { return reinterpret_cast<QueuedFile*>(f)->turn; }

FileTurn* attach_turn(const struct stat& st) {
  Registry* registry = current_registry();
  auto* turn = new FileTurn;
  turn->registry = registry;
  std::lock_guard lock(registry->mutex);
  turn->gate = registry->gates.try_emplace({st.st_dev, st.st_ino}).first;
  ++turn->gate->second.files;
  return turn;
}

void detach_turn(FileTurn* turn) {
  if (turn->live()) {
    std::lock_guard lock(turn->registry->mutex);
    Gate& gate = turn->gate->second;
    leave_queue(gate, *turn);
    if (gate.owner == turn) {
      gate.owner = nullptr;
      gate.changed.notify_all();
    }
    if (--gate.files == 0) turn->registry->gates.erase(turn->gate);
  }
  delete turn;
}

// ---- the file methods: the lock calls take turns, the rest pass through

int q_close(sqlite3_file* f) {
  if (FileTurn* turn = turn_of(f)) detach_turn(turn);
  sqlite3_file* r = real_file(f);
  return r->pMethods->xClose(r);
}

int q_lock(sqlite3_file* f, int level) {
  FileTurn* turn = turn_of(f);
  sqlite3_file* r = real_file(f);
  const bool takes_write_lock =
      turn && turn->takes_turns && level >= SQLITE_LOCK_RESERVED && turn->level < SQLITE_LOCK_RESERVED;
  if (!takes_write_lock || !turn->live()) {
    const int rc = r->pMethods->xLock(r, level);
    if (turn && rc == SQLITE_OK) turn->level = std::max(turn->level, level);
    if (turn && (rc & 0xff) == SQLITE_BUSY) turn->last_busy = Busy::LOCK;
    return rc;
  }
  std::lock_guard lock(turn->registry->mutex);
  Gate& gate = turn->gate->second;
  const Clock::time_point now = Clock::now();
  turn->last_seen = now;
  turn->let_through = false;
  drop_abandoned_head(gate, *turn, now);
  if (gate.owner != nullptr || (!gate.queue.empty() && gate.queue.front() != turn)) {
    turn->last_busy = Busy::TURN;
    return SQLITE_BUSY;
  }
  const int rc = r->pMethods->xLock(r, level);
  if (rc == SQLITE_OK) {
    gate.owner = turn;
    turn->level = level;
    turn->last_busy = Busy::NONE;
    leave_queue(gate, *turn);
  } else if ((rc & 0xff) == SQLITE_BUSY) {
    turn->last_busy = Busy::LOCK;
  }
  return rc;
}

int q_unlock(sqlite3_file* f, int level) {
  sqlite3_file* r = real_file(f);
  const int rc = r->pMethods->xUnlock(r, level);
  FileTurn* turn = turn_of(f);
  if (!turn || level >= turn->level) return rc;
  const bool lets_go = turn->level >= SQLITE_LOCK_RESERVED && level < SQLITE_LOCK_RESERVED;
  turn->level = level;
  if (!turn->live()) return rc;
  Registry& registry = *turn->registry;
  const bool gives_up_place = level == SQLITE_LOCK_NONE && turn->let_through;
  // A reader leaving matters to a writer waiting to commit; most of the time no one waits.
  if (lets_go || gives_up_place || (level == SQLITE_LOCK_NONE && registry.waiters.load() > 0)) {
    std::lock_guard lock(registry.mutex);
    Gate& gate = turn->gate->second;
    if (gate.owner == turn) gate.owner = nullptr;
    if (gives_up_place) {
      turn->let_through = false;
      leave_queue(gate, *turn);
    }
    gate.changed.notify_all();
  }
  return rc;
}

int q_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xRead(r, buf, n, off);
}
int q_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xWrite(r, buf, n, off);
}
int q_truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xTruncate(r, size);
}
int q_sync(sqlite3_file* f, int flags) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xSync(r, flags);
}
int q_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xFileSize(r, size);
}
int q_check_reserved(sqlite3_file* f, int* out) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xCheckReservedLock(r, out);
}
int q_file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xFileControl(r, op, arg);
}
int q_sector_size(sqlite3_file* f) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xSectorSize(r);
}
int q_device_characteristics(sqlite3_file* f) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xDeviceCharacteristics(r);
}
int q_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
int q_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void q_shm_barrier(sqlite3_file* f) {
  sqlite3_file* r = real_file(f);
  r->pMethods->xShmBarrier(r);
}
int q_shm_unmap(sqlite3_file* f, int remove) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xShmUnmap(r, remove);
}
int q_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xFetch(r, off, n, out);
}
int q_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* r = real_file(f);
  return r->pMethods->xUnfetch(r, off, p);
}

// One table per version of the system layer's file methods, so that SQLite calls only what
// the file underneath has.
constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{version,
                            q_close,
                            q_read,
                            q_write,
                            q_truncate,
                            q_sync,
                            q_file_size,
                            q_lock,
                            q_unlock,
                            q_check_reserved,
                            q_file_control,
                            q_sector_size,
                            q_device_characteristics,
                            version >= 2 ? q_shm_map : nullptr,
                            version >= 2 ? q_shm_lock : nullptr,
                            version >= 2 ? q_shm_barrier : nullptr,
                            version >= 2 ? q_shm_unmap : nullptr,
                            version >= 3 ? q_fetch : nullptr,
                            version >= 3 ? q_unfetch : nullptr};
}
const sqlite3_io_methods kMethods[3] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

bool is_queued_file(const sqlite3_file* f) {
  return f && f->pMethods >= &kMethods[0] && f->pMethods <= &kMethods[2];
}

// ---- the file layer: opens wrap the system layer's files, the rest passes through

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int v_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* q = reinterpret_cast<QueuedFile*>(f);
  q->base.pMethods = nullptr;
  q->turn = nullptr;
  sqlite3_vfs* real = real_vfs(vfs);
  sqlite3_file* r = real_file(f);
  const int rc = real->xOpen(real, name, r, flags, out_flags);
  if (rc != SQLITE_OK) return rc;  // the system layer leaves no file to close
  q->base.pMethods = &kMethods[std::clamp(r->pMethods->iVersion, 1, 3) - 1];
  // Journals and temporary files take no turns: only the main file's lock is the write lock.
  // The file is looked up by name just after its open; a file swapped in between only makes
  // writers of two files take turns together.
  struct stat st {};
  if ((flags & SQLITE_OPEN_MAIN_DB) && name != nullptr && ::stat(name, &st) == 0) q->turn = attach_turn(st);
  return rc;
}
int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* v_dl_open(sqlite3_vfs* vfs, const char* name) { return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name); }
void v_dl_error(sqlite3_vfs* vfs, int n, char* out) { real_vfs(vfs)->xDlError(real_vfs(vfs), n, out); }
void (*v_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}
void v_dl_close(sqlite3_vfs* vfs, void* handle) { real_vfs(vfs)->xDlClose(real_vfs(vfs), handle); }
int v_randomness(sqlite3_vfs* vfs, int n, char* out) { return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out); }
int v_sleep(sqlite3_vfs* vfs, int us) { return real_vfs(vfs)->xSleep(real_vfs(vfs), us); }
int v_current_time(sqlite3_vfs* vfs, double* out) { return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out); }
int v_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xGetLastError ? real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out) : 0;
}
int v_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}
int v_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr p) {
  return real_vfs(vfs)->xSetSystemCall(real_vfs(vfs), name, p);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xGetSystemCall(real_vfs(vfs), name);
}
const char* v_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xNextSystemCall(real_vfs(vfs), name);
}

// ---- the busy wait

QueuedFile* queued_main_file(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK) return nullptr;
  return is_queued_file(f) ? reinterpret_cast<QueuedFile*>(f) : nullptr;
}

milliseconds poll_delay(int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25};
  return milliseconds(kDelays[std::min<size_t>(static_cast<size_t>(count), std::size(kDelays) - 1)]);
}

// Returns nonzero to have SQLite ask for the lock again, zero to fail with SQLITE_BUSY.
int on_busy(void* arg, int count) {
  QueuedFile* q = queued_main_file(static_cast<sqlite3*>(arg));
  FileTurn* turn = q ? q->turn : nullptr;
  if (turn == nullptr) return 0;
  Clock::time_point now = Clock::now();
  if (count == 0) turn->busy_since = now;
  const Clock::time_point deadline = turn->busy_since + turn->timeout;
  if (!turn->live()) {
    if (now >= deadline) return 0;
    std::this_thread::sleep_for(poll_delay(count));
    return 1;
  }
  Registry& registry = *turn->registry;
  std::unique_lock lock(registry.mutex);
  Gate& gate = turn->gate->second;
  if (now >= deadline) {
    leave_queue(gate, *turn);
    return 0;
  }
  turn->last_seen = now;
  turn->let_through = false;
  ++registry.waiters;
  if (turn->last_busy == Busy::TURN) {
    // Woken when the lock is let go; checks in now and then so as not to look abandoned.
    for (;;) {
      // Also after a wait: a thread kept off the processor for long loses its place.
      if (!turn->queued) {
        gate.queue.push_back(turn);
        turn->queued = true;
      }
      drop_abandoned_head(gate, *turn, now);
      if (gate.owner == nullptr && gate.queue.front() == turn) {
        turn->let_through = true;
        break;
      }
      if (now >= deadline) break;
      gate.changed.wait_until(lock, std::min(deadline, now + kCheckInEvery));
      now = Clock::now();
      turn->last_seen = now;
    }
  } else {
    // The file's own lock: another process holds it, or readers keep a committing writer
    // waiting (or the reverse). Woken early when a connection of this process lets go.
    gate.changed.wait_until(lock, std::min(deadline, now + poll_delay(count)));
  }
  --registry.waiters;
  return 1;
}

}  // namespace

const char* write_queue_vfs_name() {
  static const char* const name = [] {
    sqlite3_initialize();
    g_registry.store(new Registry, std::memory_order_release);
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs{};
    vfs.iVersion = std::min(real->iVersion, 3);
    vfs.szOsFile = static_cast<int>(kHeaderSize) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = "tolvo-write-queue";
    vfs.pAppData = real;
    vfs.xOpen = v_open;
    vfs.xDelete = v_delete;
    vfs.xAccess = v_access;
    vfs.xFullPathname = v_full_pathname;
    vfs.xDlOpen = v_dl_open;
    vfs.xDlError = v_dl_error;
    vfs.xDlSym = v_dl_sym;
    vfs.xDlClose = v_dl_close;
    vfs.xRandomness = v_randomness;
    vfs.xSleep = v_sleep;
    vfs.xCurrentTime = v_current_time;
    vfs.xGetLastError = v_get_last_error;
    if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = v_current_time_int64;
    if (vfs.iVersion >= 3) {
      vfs.xSetSystemCall = v_set_system_call;
      vfs.xGetSystemCall = v_get_system_call;
      vfs.xNextSystemCall = v_next_system_call;
    }
    sqlite3_vfs_register(&vfs, 0);
    pthread_atfork(nullptr, nullptr, count_fork_in_child);
    return vfs.zName;
  }();
  return name;
}

void install_write_queue_wait(sqlite3* db, int timeout_ms) {
  QueuedFile* q = queued_main_file(db);
  if (q == nullptr || q->turn == nullptr) {
    sqlite3_busy_timeout(db, timeout_ms);
    return;
  }
  q->turn->timeout = milliseconds(timeout_ms);
  q->turn->takes_turns = true;
  sqlite3_busy_handler(db, on_busy, db);
}

}  // namespace tolvo::core
