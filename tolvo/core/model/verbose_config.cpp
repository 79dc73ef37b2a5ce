/*
 * Builds VerboseConfig's field list once, on first use, with defaults for both fields.
 */
#include "tolvo/core/model/verbose_config.h"

namespace tolvo::core {

const RecordType& VerboseConfig::type() {
  static const RecordType t =
      RecordType::define("VerboseConfig").field("target", String{}, "").field("level", Integer{}, 20);
  return t;
}

}  // namespace tolvo::core
