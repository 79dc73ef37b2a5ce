#pragma once
// The abstract document store: one collection of one database file, optionally seen through a
// view of that collection. Reads address the target (the view when one was given); writes always
// address the collection.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolvo/core/store/database_records.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {

class TolvoDatabase {
 public:
  virtual ~TolvoDatabase() = default;
  TolvoDatabase(const TolvoDatabase&) = delete;
  TolvoDatabase& operator=(const TolvoDatabase&) = delete;

  DatabaseConfig get_config() const;
  // (database file, target): the address other subsystems pass on.
  std::pair<std::string, std::string> names() const;

  const std::string& db_name() const { return _db_name; }
  const std::string& collection() const { return _collection; }
  const std::optional<std::string>& view() const { return _view; }
  const std::string& target() const { return _target; }

  // The operations every concrete store provides, in the interface's order.
  virtual bool view_exists(const std::string& view_name) = 0;
  virtual bool _create(const std::string& db_name, const std::string& collection_name) = 0;
  virtual bool _collection_exists(const std::string& db_name,
                                  const std::string& collection_name) = 0;
  virtual bool create_view(const std::string& view_name, const Json& pipeline) = 0;
  virtual bool add_monitor_trigger(const std::string& monitor_db_collection_name,
                                   const std::vector<std::string>& ignore_fields = {}) = 0;
  // Null when this store object holds no record of triggers for that change table.
  virtual std::optional<bool> remove_monitor_trigger(
      const std::string& monitor_db_collection_name) = 0;
  // Null when nothing matches or the read failed.
  virtual std::optional<Json> find_one(const Json& filter, const Json& projection = nullptr) = 0;
  // Null when the statement failed.
  virtual std::optional<std::vector<Json>> find_many(const Json& filter = nullptr,
                                                     const Json& projection = nullptr,
                                                     bool keep_order = false) = 0;
  virtual bool insert_one(const Json& doc) = 0;
  virtual bool insert_many(const std::vector<Json>& docs) = 0;
  virtual int64_t delete_one(const Json& filter) = 0;
  virtual int64_t delete_many(const Json& filter) = 0;
  virtual int64_t update_one(const Json& filter, const Json& update) = 0;
  virtual int64_t update_many(const Json& filter, const Json& update) = 0;
  // What modify_one hands the document it found: the `$set` mapping to apply, or none to change
  // nothing.
  using Modification = std::function<std::optional<Json>(const Json& document)>;
  // Reads the first document matching `filter` through the target and applies the `$set` that
  // `modify` returns for it, in one transaction that no other writer can enter between the read
  // and the write. Returns the number of documents changed (0 when nothing matched or `modify`
  // returned none), -1 on a store failure (logged). An error raised by `modify` rolls back and
  // reaches the caller.
  virtual int64_t modify_one(const Json& filter, const Modification& modify) = 0;

 protected:
  // Keeps the construction arguments; the most derived concrete class runs the checks with
  // _construct() once its own members are set (its operations cannot run before then).
  TolvoDatabase(std::string db_name, std::string collection,
                std::optional<std::string> view = std::string(), bool create = false);
  // The construction checks, in order; each failure throws std::invalid_argument.
  void _construct();

  std::string _db_name;
  std::string _collection;
  std::optional<std::string> _view = std::string();
  std::string _target;

 private:
  struct Pending {
    std::string db_name;
    std::string collection;
    std::optional<std::string> view;
    bool create = false;
  };
  Pending _pending;
};

// A second kind of store that is declared but never implemented: it stays abstract.
class TolvoDatabaseMongo : public TolvoDatabase {
 protected:
  // The address is not kept; a concrete subclass would call _construct().
  TolvoDatabaseMongo(const std::string& db_addr, const std::string& db_name,
                     const std::string& db_collection);
};

}  // namespace tolvo::core
