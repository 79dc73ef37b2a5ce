#pragma once
// The printed form of a caught failure for log lines and reply details: its kind, then its
// message in parentheses and single quotes, e.g. ValidationError('state: field required').
#include <exception>
#include <string>

namespace tolvo::core {

std::string failure_kind(const std::exception& e);
std::string failure_text(const std::exception& e);
// The same for what is in flight inside a catch block (a failure of unknown kind included).
std::string current_failure_text();

}  // namespace tolvo::core
