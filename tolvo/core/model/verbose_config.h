#pragma once
// One log output as configuration files describe it; the logger operations do not read it.
#include "tolvo/core/model/record.h"

namespace tolvo::core {

class VerboseConfig : public Record {
  TOLVO_RECORD_CLASS(VerboseConfig, Record)
  std::string target() const { return get_string("target"); }
  int level() const { return get<int>("level"); }
};

}  // namespace tolvo::core
