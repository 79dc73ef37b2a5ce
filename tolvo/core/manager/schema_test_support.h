#pragma once
// Test helpers for task schemas: the demo engine's schema file and a log capture that also
// lets debug lines through.
#include <fstream>
#include <sstream>
#include <string>

#include "tolvo/core/model/logging_config.h"
#include "tolvo/core/store/store_test_support.h"

namespace tolvo::core::testing {

inline std::string demo_schema_path() {
  return std::string(TOLVO_SOURCE_DIR) + "/tools/demo_engine/tolvo_demo_steps.py";
}

inline std::string demo_schema_text() {
  std::ifstream in(demo_schema_path(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Captures every line from debug level up while it lives.
class SchemaLogCapture : public LogCapture {
 public:
  SchemaLogCapture() : _old_level(logger().level()) { logger().set_level(DEBUG); }
  ~SchemaLogCapture() { logger().set_level(_old_level); }

 private:
  int _old_level;
};

}  // namespace tolvo::core::testing
