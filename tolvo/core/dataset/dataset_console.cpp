#include <iostream>

#include "tolvo/core/dataset/dataset_manager.h"

namespace tolvo::core {

void DatasetManager::cli(const std::string& /*cmd*/) { std::cout << "wrong command\n" << std::flush; }

}  // namespace tolvo::core
