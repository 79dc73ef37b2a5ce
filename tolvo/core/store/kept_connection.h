#pragma once
// Connections kept per thread and per database file. Opening a connection costs a parse of the
// file's whole schema, which grows with every session's change table and triggers, so each thread
// keeps one connection per file and lends it to one operation at a time.
//
// A kept connection never outlives what it stands for: it is opened again when the file at its
// path was removed or replaced (device and inode), never used in a forked child, rolled back
// when an operation left it inside a transaction, and closed when its thread ends.
#include <string>
#include <string_view>

#include "tolvo/core/store/sqlite_connection.h"

namespace tolvo::core {

struct KeptConnection;

// The calling thread's connection to `path` for the length of one operation. While the thread's
// kept connection is lent (a store operation run from inside another one, as modify_one's
// callback may), the lease holds a connection of its own, closed at its end.
class ConnectionLease {
 public:
  // Throws SqliteError as open_connection does when the file cannot be opened.
  explicit ConnectionLease(const std::string& path);
  ~ConnectionLease();
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  SqliteConnection& operator*() { return *_conn; }
  SqliteConnection* operator->() { return _conn; }

  // Prepares `sql` as SqliteConnection::prepare does. On a kept connection the compiled
  // statement is kept for the next call with the same text: compiling a write also compiles
  // every change trigger it fires, one per subscribed session.
  SqliteStatement prepare(std::string_view sql);

 private:
  KeptConnection* _kept = nullptr;  // null when the lease holds its own connection
  SqliteConnection _own;
  SqliteConnection* _conn = nullptr;
};

// How many connections the calling thread keeps, and its connection to `path` or null (tests).
size_t kept_connection_count();
sqlite3* kept_connection_handle(const std::string& path);

}  // namespace tolvo::core
