#include "tolvo/core/store/redaction.h"

#include "tolvo/core/util/json_text.h"

namespace tolvo::core {

namespace {

void redact_in_place(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "credentials") {
        it.value() = kRedactedValue;
      } else {
        redact_in_place(it.value());
      }
    }
  } else if (value.is_array()) {
    for (Json& item : value) redact_in_place(item);
  }
}

}  // namespace

Json redact_credentials(const Json& value) {
  Json copy = value;
  redact_in_place(copy);
  return copy;
}

std::string redacted_json_text(const Json& value) { return write_json(redact_credentials(value)); }

}  // namespace tolvo::core
