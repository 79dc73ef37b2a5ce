#pragma once
// Helpers of the logger tests: a temporary folder and whole-file reads.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::core::log_testing {

using test_support::TempDir;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace tolvo::core::log_testing
