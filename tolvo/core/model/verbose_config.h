#pragma once
// One log output as configuration files describe it; the logger operations do not read it.
#include "tolvo/core/model/field_access.h"
#include "tolvo/core/model/record.h"

namespace tolvo::core {

class VerboseConfig : public Record {
  TOLVO_RECORD_CLASS(VerboseConfig, Record)
  // Fields may be assigned unchecked after construction: a value of the wrong kind reads as the
  // default instead of throwing.
  std::string target() const { return get_string("target"); }
  int level() const { return int(fields::integer(get("level"), 20)); }
};

}  // namespace tolvo::core
