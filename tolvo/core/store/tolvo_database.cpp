/*
 * Settles which database, collection and view a store object stands for. The constructor only
 * parks its arguments; _construct() checks them through the virtual operations of the concrete
 * store and then fills the name fields. Until it has run, get_config() and names() give empty
 * names.
 */
#include "tolvo/core/store/tolvo_database.h"

#include <stdexcept>

namespace tolvo::core {

TolvoDatabase::TolvoDatabase(std::string db_name, std::string collection,
                             std::optional<std::string> view, bool create)
    : _pending{std::move(db_name), std::move(collection), std::move(view), create} {}

void TolvoDatabase::_construct() {
  const std::string& db_name = _pending.db_name;
  const std::string& collection = _pending.collection;
  const bool has_view = _pending.view.has_value() && !_pending.view->empty();
  if (has_view && _pending.create) {
    throw std::invalid_argument("Cannot create view and collection at the same time");
  }
  const bool exists = _collection_exists(db_name, collection);
  if (!_pending.create && !exists) {
    throw std::invalid_argument("Collection " + collection + " does not exist in database " +
                                db_name);
  }
  // An existing collection is accepted even with create set; _create() runs only when it is
  // absent.
  if (_pending.create && !exists && !_create(db_name, collection)) {
    throw std::invalid_argument("Collection " + collection + " cannot be created in database " +
                                db_name);
  }
  // Set before the view check, because the SQLite store's view_exists() opens the file named by
  // _db_name.
  _db_name = db_name;
  _collection = collection;
  if (has_view && !view_exists(*_pending.view)) {
    throw std::invalid_argument("View " + *_pending.view + " does not exist in database " +
                                db_name);
  }
  _view = _pending.view;
  // With collection "notes", view "mine" gives target "mine"; an empty or absent view gives
  // "notes".
  _target = has_view ? *_view : _collection;
}

DatabaseConfig TolvoDatabase::get_config() const {
  Json input = {{"name", _db_name}, {"collection", _collection}};
  // An absent view becomes null, while an empty one stays an empty string.
  input["view"] = _view ? Json(*_view) : Json(nullptr);
  return DatabaseConfig(input);
}

std::pair<std::string, std::string> TolvoDatabase::names() const { return {_db_name, _target}; }

TolvoDatabaseMongo::TolvoDatabaseMongo(const std::string& /*db_addr*/, const std::string& db_name,
                                       const std::string& db_collection)
    : TolvoDatabase(db_name, db_collection) {}

}  // namespace tolvo::core
