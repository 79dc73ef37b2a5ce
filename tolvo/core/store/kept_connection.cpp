#include "tolvo/core/store/kept_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace tolvo::core {

// Distinct statement texts kept per connection, and the memory they may hold together; the least
// recently used ones make room.
constexpr size_t kMaxCachedStatements = 64;
constexpr size_t kMaxCachedBytes = size_t(32) << 20;

struct CachedStatement {
  std::string sql;
  StatementSlot slot;  // empty after a failure: compiled again at the next use
  size_t bytes = 0;    // as compiled when kept
  uint64_t last_used = 0;
};

struct KeptConnection {
  std::string path;
  SqliteConnection conn;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;
  bool lent = false;
  // Stable addresses: a lent statement points at its entry's in_use.
  std::vector<std::unique_ptr<CachedStatement>> statements;
  size_t cached_bytes = 0;
  uint64_t uses = 0;

  // Lets go of the least recently used idle statements until one more of `bytes` fits.
  void make_room(size_t bytes) {
    while (!statements.empty() &&
           (statements.size() >= kMaxCachedStatements || cached_bytes + bytes > kMaxCachedBytes)) {
      auto oldest = statements.end();
      for (auto it = statements.begin(); it != statements.end(); ++it) {
        if (!(*it)->slot.in_use && (oldest == statements.end() || (*it)->last_used < (*oldest)->last_used)) oldest = it;
      }
      if (oldest == statements.end()) return;
      sqlite3_finalize((*oldest)->slot.stmt);
      cached_bytes -= (*oldest)->bytes;
      statements.erase(oldest);
    }
  }

  void close() noexcept {
    for (auto& s : statements) sqlite3_finalize(s->slot.stmt);
    statements.clear();
    conn.close();
  }
};

namespace {

constexpr size_t kMaxKeptPerThread = 8;

// Handles that a forked child inherited. Closing one there would release the locks that the
// child's own connections hold on the same file (POSIX locks belong to the process and the file,
// not to the descriptor), so they are never closed; this list keeps them reachable. Lock-free, so
// that a child forked while another thread held a lock can still use it.
struct AbandonedHandle {
  sqlite3* db;
  AbandonedHandle* next;
};
std::atomic<AbandonedHandle*> g_abandoned{nullptr};

void abandon(SqliteConnection& conn) {
  sqlite3* db = conn.release();
  if (db == nullptr) return;
  auto* node = new AbandonedHandle{db, g_abandoned.load()};
  while (!g_abandoned.compare_exchange_weak(node->next, node)) {
  }
}

struct ThreadConnections {
  std::vector<std::unique_ptr<KeptConnection>> kept;

  ~ThreadConnections() {
    const pid_t pid = getpid();
    for (auto& entry : kept) {
      if (entry->pid == pid) {
        entry->close();
      } else {
        abandon(entry->conn);
      }
    }
  }

  void drop(KeptConnection* entry, bool close) {
    if (close) {
      entry->close();
    } else {
      abandon(entry->conn);
    }
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->get() == entry) {
        kept.erase(it);
        return;
      }
    }
  }
};

thread_local ThreadConnections t_connections;

bool file_identity(const std::string& path, dev_t& device, ino_t& inode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

}  // namespace

ConnectionLease::ConnectionLease(const std::string& path) {
  ThreadConnections& mine = t_connections;
  KeptConnection* entry = nullptr;
  for (auto& e : mine.kept) {
    if (e->path == path) {
      entry = e.get();
      break;
    }
  }
  if (entry != nullptr && entry->lent) {
    // Already lent to an operation further up this thread's stack: taking it over would end
    // that operation's transaction.
    _own = open_connection(path);
    _conn = &_own;
    return;
  }
  const pid_t pid = getpid();
  if (entry != nullptr) {
    dev_t device = 0;
    ino_t inode = 0;
    if (entry->pid != pid) {
      mine.drop(entry, false);
      entry = nullptr;
    } else if (!file_identity(path, device, inode) || device != entry->device || inode != entry->inode) {
      // Removed, replaced, or a relative path that now resolves elsewhere: the kept connection
      // still reads the old file.
      mine.drop(entry, true);
      entry = nullptr;
    }
  }
  if (entry == nullptr) {
    // The identity before and after the open must agree: a file renamed over the path between
    // the two would otherwise leave a connection to the old one recorded as the new one.
    dev_t device_before = 0;
    ino_t inode_before = 0;
    const bool existed = file_identity(path, device_before, inode_before);
    SqliteConnection conn = open_connection(path);
    // A thread that meets many files keeps the ones it used last.
    if (mine.kept.size() >= kMaxKeptPerThread) {
      for (auto& e : mine.kept) {
        if (!e->lent) {
          mine.drop(e.get(), e->pid == pid);
          break;
        }
      }
    }
    auto fresh = std::make_unique<KeptConnection>();
    if (!existed || !file_identity(path, fresh->device, fresh->inode) || fresh->device != device_before ||
        fresh->inode != inode_before) {
      // Made by this open, or changed during it: serve this operation and keep nothing; the next
      // call opens the file as it then stands.
      _own = std::move(conn);
      _conn = &_own;
      return;
    }
    fresh->path = path;
    fresh->conn = std::move(conn);
    fresh->pid = pid;
    entry = fresh.get();
    mine.kept.push_back(std::move(fresh));
  }
  // Most recently used last, so that the first idle one is the one to let go.
  if (mine.kept.back().get() != entry) {
    auto it = std::find_if(mine.kept.begin(), mine.kept.end(), [&](const auto& e) { return e.get() == entry; });
    std::rotate(it, it + 1, mine.kept.end());
  }
  // A failure elsewhere may have left the connection inside a transaction.
  entry->conn.rollback();
  entry->lent = true;
  _kept = entry;
  _conn = &entry->conn;
}

ConnectionLease::~ConnectionLease() {
  // What an operation did not commit is discarded, as closing a connection would.
  _conn->rollback();
  if (_kept != nullptr) _kept->lent = false;
}

SqliteStatement ConnectionLease::prepare(std::string_view sql) {
  if (_kept == nullptr) return _conn->prepare(sql);
  KeptConnection& kept = *_kept;
  ++kept.uses;
  CachedStatement* entry = nullptr;
  for (auto& cached : kept.statements) {
    if (cached->sql == sql) {
      entry = cached.get();
      break;
    }
  }
  // The same text twice at once within one operation: the second gets its own.
  if (entry != nullptr && entry->slot.in_use) return _conn->prepare(sql);
  if (entry == nullptr || entry->slot.stmt == nullptr) {
    SqliteStatement fresh = _conn->prepare(sql);
    // A compiled write holds every change trigger it fires: megabytes with thousands of
    // subscribed sessions. One that alone passes the budget is not kept.
    const size_t bytes = static_cast<size_t>(sqlite3_stmt_status(fresh.handle(), SQLITE_STMTSTATUS_MEMUSED, 0));
    if (entry != nullptr) kept.cached_bytes -= entry->bytes;
    if (bytes > kMaxCachedBytes) {
      if (entry != nullptr) entry->bytes = 0;
      return fresh;
    }
    if (entry == nullptr) {
      kept.make_room(bytes);
      kept.statements.push_back(std::make_unique<CachedStatement>());
      entry = kept.statements.back().get();
      entry->sql = std::string(sql);
    }
    entry->slot.stmt = fresh.disown();
    entry->bytes = bytes;
    kept.cached_bytes += bytes;
  }
  entry->last_used = kept.uses;
  entry->slot.in_use = true;
  return SqliteStatement(*_conn, entry->slot);
}

size_t kept_connection_count() { return t_connections.kept.size(); }

sqlite3* kept_connection_handle(const std::string& path) {
  for (const auto& e : t_connections.kept) {
    if (e->path == path) return e->conn.handle();
  }
  return nullptr;
}

}  // namespace tolvo::core
