// The record engine, fed the JSON from which the service builds records of what clients and
// engines send. The first byte picks the record type ('a' the first, 'b' the next, ...); the
// rest is the JSON. What must hold: only RecordError leaves the engine, and a built record's
// JSON builds again to the same JSON
// (or, where the full form holds a refused null, the null-free form does).
#include <string>

#include "fuzz/fuzz_support.h"
#include "tolvo/core/model/camera_config.h"
#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/engine_records.h"
#include "tolvo/core/model/position_records.h"
#include "tolvo/core/model/task_records.h"
#include "tolvo/core/model/verbose_config.h"

namespace {

using tolvo::core::Json;
using tolvo::core::Record;
using tolvo::core::RecordType;

// Record types whose input comes from outside, among them types with bases, undeclared fields,
// nested records, enumerations and field rules. A "New" type makes a fresh id (and state) at
// each build, so its JSON is rebuilt, as the store reads it back, by its base type.
struct Case {
  const RecordType& (*build)();
  const RecordType& (*rebuild)();
};
const Case kTypes[] = {
    {&tolvo::core::TaskPropertiesNew::type, &tolvo::core::TaskProperties::type},
    {&tolvo::core::DatasetNew::type, &tolvo::core::Dataset::type},
    {&tolvo::core::DataItemNew::type, &tolvo::core::DataItem::type},
    {&tolvo::core::DatasetCreateOptions::type, &tolvo::core::DatasetCreateOptions::type},
    {&tolvo::core::TaskCommandRequest::type, &tolvo::core::TaskCommandRequest::type},
    {&tolvo::core::TaskStateSync::type, &tolvo::core::TaskStateSync::type},
    {&tolvo::core::TaskProgress::type, &tolvo::core::TaskProgress::type},
    {&tolvo::core::EngineStateSync::type, &tolvo::core::EngineStateSync::type},
    {&tolvo::core::EngineClientPropertiesNew::type, &tolvo::core::EngineClientProperties::type},
    {&tolvo::core::DatasetRequest::type, &tolvo::core::DatasetRequest::type},
    {&tolvo::core::DatasetResponse::type, &tolvo::core::DatasetResponse::type},
    {&tolvo::core::EngineCapabilities::type, &tolvo::core::EngineCapabilities::type},
    {&tolvo::cameras::CameraConfig::type, &tolvo::cameras::CameraConfig::type},
    {&tolvo::core::Gps::type, &tolvo::core::Gps::type},
    {&tolvo::core::VerboseConfig::type, &tolvo::core::VerboseConfig::type},
    {&tolvo::core::EngineTaskProperties::type, &tolvo::core::EngineTaskProperties::type},
};
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

std::optional<Record> build(const RecordType& type, const Json& input) {
  try {
    return Record(type, input);
  } catch (const tolvo::core::RecordError&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    tolvo::fuzz::fail(type.name() + ": an exception other than RecordError: " + e.what(),
                      tolvo::core::write_json(input));
  }
}

}  // namespace

TOLVO_FUZZ_INITIALIZE_DROPPING_LOG_LINES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Case& which = kTypes[static_cast<uint8_t>(data[0] - 'a') % kTypeCount];
  const RecordType& type = which.build();
  const RecordType& stored_type = which.rebuild();
  std::optional<Json> input = tolvo::fuzz::parse_json(tolvo::fuzz::bytes_text(data + 1, size - 1));
  if (!input) return 0;
  // Past the depth limit: a validation error naming the limit, before anything copies the input.
  if (input->is_object() && tolvo::fuzz::too_deep(*input)) {
    try {
      Record refused(type, *input);
    } catch (const tolvo::core::ValidationError& e) {
      if (e.errors().size() == 1 && e.errors()[0].reason == tolvo::core::json_too_deep_text()) return 0;
      tolvo::fuzz::fail(type.name() + ": input past the depth limit gave another error: " + e.what());
    } catch (const std::exception& e) {
      tolvo::fuzz::fail(type.name() + ": input past the depth limit gave another exception: " + e.what());
    }
    tolvo::fuzz::fail(type.name() + ": input past the depth limit built a record");
  }
  std::optional<Record> record = build(type, *input);
  if (!record) return 0;
  // The full form builds again to itself. Where it holds a null that a field refuses (a field
  // whose default is null but which refuses an explicit null, as a dataset's "group"), the
  // null-free form, which is what the store keeps, builds again to itself instead.
  const Json json = record->to_json();
  if (std::optional<Record> again = build(stored_type, json)) {
    tolvo::fuzz::expect_same_json(type.name() + ": a built record's JSON builds to other JSON", json,
                                  again->to_json());
    return 0;
  }
  const Json stored = record->to_json(/*exclude_none=*/true);
  std::optional<Record> again = build(stored_type, stored);
  if (!again) {
    // Say why: the same build again, with its error text.
    try {
      Record(stored_type, stored);
    } catch (const std::exception& e) {
      tolvo::fuzz::fail(type.name() + ": a built record's null-free JSON does not build: " + e.what(),
                        tolvo::core::write_json(stored));
    }
  }
  tolvo::fuzz::expect_same_json(type.name() + ": a built record's null-free JSON builds to other JSON",
                                stored, again->to_json(true));
  return 0;
}
