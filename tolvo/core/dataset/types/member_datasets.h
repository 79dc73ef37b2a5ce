#pragma once
// Reading and deleting the datasets that a group or a project names. The member fields are
// undeclared members of the stored record and may hold any JSON kind: only text counts as an id.
#include <string>
#include <vector>

#include "tolvo/core/model/dataset_records.h"

namespace tolvo::core {

class DatasetManager;

// The text of `field`; empty when it is missing, and empty (logged) when it is of another kind.
std::string member_dataset_id(const Dataset& owner, const std::string& field);
// The text entries of the list `field`; empty when it is missing. A value that is no list, and
// each entry that is no text, count as not set (logged).
std::vector<std::string> member_dataset_ids(const Dataset& owner, const std::string& field);

// Deletes one member through the manager unless it belongs to another account: the managers of
// the service and the engines see every account's datasets. An empty id is no member. A member
// that does not exist is handed on, so that the manager reports it, except in a `resumed`
// deletion, where an earlier run may have deleted it.
void delete_member_dataset(DatasetManager& dm, const Dataset& owner, const std::string& member_id,
                           bool resumed = false);

}  // namespace tolvo::core
