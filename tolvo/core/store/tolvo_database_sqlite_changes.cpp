// Updates, views, clean-up and change triggers of the SQLite store.
#include <stdexcept>

#include "tolvo/core/store/tolvo_database_sqlite.h"

namespace tolvo::core {

int64_t TolvoDatabaseSqlite::update_one(const Json&, const Json&) {
  throw std::logic_error("update_one is not implemented yet");
}

int64_t TolvoDatabaseSqlite::update_many(const Json&, const Json&) {
  throw std::logic_error("update_many is not implemented yet");
}

bool TolvoDatabaseSqlite::create_view(const std::string&, const Json&) {
  throw std::logic_error("create_view is not implemented yet");
}

bool TolvoDatabaseSqlite::drop_view(const std::string&) {
  throw std::logic_error("drop_view is not implemented yet");
}

bool TolvoDatabaseSqlite::add_monitor_trigger(const std::string&, const std::vector<std::string>&) {
  throw std::logic_error("add_monitor_trigger is not implemented yet");
}

std::optional<bool> TolvoDatabaseSqlite::remove_monitor_trigger(const std::string&) {
  throw std::logic_error("remove_monitor_trigger is not implemented yet");
}

}  // namespace tolvo::core
