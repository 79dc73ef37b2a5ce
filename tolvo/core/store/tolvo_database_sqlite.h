#pragma once
// The SQLite document store: each collection is one table of an SQLite file holding one JSON
// document per row. Every operation borrows the calling thread's kept connection to the file
// (kept_connection.h) and commits its own transaction, so one store object may serve several
// threads; only the record of change triggers is shared state.
//
// Operations are split over two sources: tolvo_database_sqlite.cpp (construction, finding,
// inserting, deleting, filters and projections) and tolvo_database_sqlite_changes.cpp (updates,
// views, clean-up and change triggers).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/store/tolvo_database.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

// The columns of a change table, after its name in "CREATE TABLE ": change triggers write them
// and the change monitor reads them in this order. The ids are plain row ids, not AUTOINCREMENT:
// SQLite reads the counter of every such table that a statement's triggers may write, by a scan
// of sqlite_sequence, at the start of every statement. Plain row ids still grow with every row
// while the table holds rows (a new row takes the largest id + 1), and the change monitor, the
// only one that deletes rows, deletes exactly up to the largest id it read, so an id below that
// is never given out again while it could be mistaken for a row already read.
inline constexpr const char* kChangeTableColumns =
    " (id INTEGER PRIMARY KEY, collection, action TEXT, value JSON)";

class TolvoDatabaseSqlite : public TolvoDatabase {
 public:
  // Throws std::invalid_argument with the construction message when a check fails; a database
  // file that cannot be opened throws SqliteError.
  TolvoDatabaseSqlite(const std::string& db_name, const std::string& db_collection,
                      std::optional<std::string> db_view = std::string(), bool create = false);

  const std::string& column() const { return _column; }

  // A new connection to the database file, opened by open_connection().
  SqliteConnection connect() const;
  static void commit(SqliteConnection& conn);
  static void close(SqliteConnection& conn);

  // Construction checks.
  bool view_exists(const std::string& view_name) override;
  bool _create(const std::string& db_name, const std::string& collection_name) override;
  bool _collection_exists(const std::string& db_name, const std::string& collection_name) override;

  // Finding, inserting, deleting.
  std::optional<Json> find_one(const Json& filter, const Json& projection = nullptr) override;
  std::optional<std::vector<Json>> find_many(const Json& filter = nullptr,
                                             const Json& projection = nullptr,
                                             bool keep_order = false) override;
  std::optional<std::vector<Json>> _find(const Json& filter, const Json& projection,
                                         int64_t limit = 0, bool keep_order = false);
  bool insert_one(const Json& doc) override;
  bool insert_many(const std::vector<Json>& docs) override;
  int64_t delete_one(const Json& filter) override;
  int64_t delete_many(const Json& filter) override;
  int64_t _delete(const Json& filter, int64_t limit = 0);

  // Translations over this store's JSON column. A failed filter translation is an empty
  // optional (the cause is logged); it can never be taken for a clause.
  std::optional<std::string> _filter_to_where(const Json& filter, int64_t limit = 0) const;
  // Empty text when a field name is not supported.
  std::string _projection_to_json_extract(const Json& projection) const;
  static std::string mongodb_field_to_sqlite_field(const std::string& field);

  // Updates (tolvo_database_sqlite_changes.cpp).
  static constexpr int max_pair = 50;
  int64_t update_one(const Json& filter, const Json& update) override;
  int64_t update_many(const Json& filter, const Json& update) override;
  int64_t modify_one(const Json& filter, const Modification& modify) override;
  int64_t _update(const Json& filter, const Json& update, int64_t limit = 0);
  // {"set": [...], "insert": [...], "remove": [...], "separated": [...]}, or empty when the
  // update document is refused.
  std::optional<Json> _update_to_json_ops(const Json& update) const;

  // Views and clean-up (tolvo_database_sqlite_changes.cpp).
  bool create_view(const std::string& view_name, const Json& pipeline) override;
  bool drop_view(const std::string& view_name);
  static void CleanupDatabase(const std::string& bd_name);

  // Change triggers (tolvo_database_sqlite_changes.cpp).
  bool add_monitor_trigger(const std::string& monitor_db_collection_name,
                           const std::vector<std::string>& ignore_fields = {}) override;
  std::optional<bool> remove_monitor_trigger(const std::string& monitor_db_collection_name) override;
  // A copy of the trigger base names this object added and has not removed, in order.
  std::vector<std::string> triggers() const {
    std::lock_guard<std::mutex> lock(_triggers_mutex);
    return _triggers;
  }

 protected:
  std::string _column;
  // Base names of the change triggers this object added; guarded by _triggers_mutex.
  std::vector<std::string> _triggers;
  mutable std::mutex _triggers_mutex;
};

}  // namespace tolvo::core
