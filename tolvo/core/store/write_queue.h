#pragma once
// Writers of one process take a database file's write lock in the order they asked for it.
//
// SQLite's own busy wait polls: a writer that found the file locked sleeps, longer each time
// (up to 100 ms), while one that has just committed asks again at once and wins. Under steady
// load from several threads an early writer can lose every round and fail with "database is
// locked" after the whole busy wait. Here every connection opens its file through a thin layer
// over the system's file layer that keeps, per file, a queue of this process's waiting writers:
// the write lock goes to the first in the queue, which is woken when the lock is let go instead
// of polling. Waits on other processes poll as before, within the same bound.
//
// A transaction that reads before it writes must begin with BEGIN IMMEDIATE. Once it holds a
// read lock, SQLite gives its first write no busy wait at all: the write fails at once when the
// lock is taken, and here also while another writer is in the queue. Statements that change the
// schema belong inside a transaction too: alone, one that finds the schema changed lets the lock
// go and queues again.
#include <sqlite3.h>

namespace tolvo::core {

// The name of the file layer to open connections with (registered on the first call).
const char* write_queue_vfs_name();

// Installs on `db` the busy wait that takes turns in the queue, failing a statement with
// SQLITE_BUSY after `timeout_ms` of waiting. Replaces any busy timeout or handler.
void install_write_queue_wait(sqlite3* db, int timeout_ms);

}  // namespace tolvo::core
