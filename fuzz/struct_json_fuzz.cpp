// The Struct converter of both gRPC services, fed the serialised Struct bytes that a peer sends.
// What must hold: a Struct that converts to JSON converts back to a Struct that gives the same
// JSON, and nothing deeper than the converter's limit gets through.
#include <google/protobuf/stubs/logging.h>

#include "fuzz/fuzz_support.h"
#include "tolvo/wire/struct_json.h"

namespace {

using tolvo::core::Json;

void ignore_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// Nesting of objects and arrays, counted without recursion.
int json_depth(const Json& value) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvo::fuzz::drop_log_lines();
  // Protobuf's own line on invalid UTF-8 in a parsed string.
  google::protobuf::SetLogHandler(&ignore_protobuf_log);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  google::protobuf::Struct received;
  if (!received.ParseFromArray(data, static_cast<int>(size))) return 0;
  std::string error;
  std::optional<Json> json = tolvo::wire::struct_to_json(received, &error);
  if (!json) return 0;
  if (json_depth(*json) > tolvo::wire::kMaxStructDepth)
    tolvo::fuzz::fail("a Struct deeper than the limit converted", tolvo::core::write_json(*json));

  google::protobuf::Struct sent;
  if (!tolvo::wire::json_to_struct(*json, &sent, &error))
    tolvo::fuzz::fail("the JSON of a Struct does not convert back: " + error, tolvo::core::write_json(*json));
  // Through the wire once more, as the receiving side sees it.
  google::protobuf::Struct again;
  if (!again.ParseFromString(sent.SerializeAsString())) tolvo::fuzz::fail("a converted Struct does not parse");
  std::optional<Json> back = tolvo::wire::struct_to_json(again, &error);
  if (!back) tolvo::fuzz::fail("a converted Struct does not convert to JSON: " + error, tolvo::core::write_json(*json));
  tolvo::fuzz::expect_same_json("Struct -> JSON -> Struct -> JSON", *json, *back);
  return 0;
}
