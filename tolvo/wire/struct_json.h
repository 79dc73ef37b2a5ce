#pragma once
// The one converter between google.protobuf.Struct and our JSON, and the JSON mapping of whole
// messages that keeps the schema's field names.
//
// A Struct carries every number as a double, so integers come back as doubles with a zero
// fraction (the record engine turns them into integers where a record asks for one). Keys are
// taken as they are: a key with dots stays one key. A Struct is a protobuf map and its key order
// does not survive the wire, so objects are written in sorted key order and the output is the
// same on every run.
//
// Failures are reported by value (nullopt / false, with the reason in `error` when given); a
// failure leaves no partial result. Nothing here logs: callers do.
#include <optional>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>

#include "tolvo/core/util/json.h"

namespace tolvo::wire {

using core::Json;

// Objects and arrays nested deeper than this are refused both ways: each level costs the
// protobuf parser up to three message levels of its limit of 100, and a deeper value would be
// sent but refused by the receiving side.
inline constexpr int kMaxStructDepth = 30;

// Struct -> JSON object. Fails on a value with no kind set, a NaN or infinite number, text or
// keys that are not valid UTF-8 (possible in a Struct built in this process; the JSON could not
// be written out), and nesting deeper than kMaxStructDepth.
std::optional<Json> struct_to_json(const google::protobuf::Struct& value,
                                   std::string* error = nullptr);
std::optional<Json> value_to_json(const google::protobuf::Value& value,
                                  std::string* error = nullptr);

// JSON object -> Struct (replacing what `out` held). Fails when the top level is not an object,
// on NaN or infinite numbers, binary values, text or keys that are not valid UTF-8 (the
// receiver's parser would refuse the whole message), and nesting deeper than kMaxStructDepth.
// On failure `out` is left empty.
bool json_to_struct(const Json& object, google::protobuf::Struct* out,
                    std::string* error = nullptr);
bool json_to_value(const Json& value, google::protobuf::Value* out, std::string* error = nullptr);

// Message -> JSON object of the fields that are present, under the schema's field names, in
// field-number order: fields with explicit presence when set, the others when not zero or
// empty. Integers are JSON integers (also 64-bit ones), enums their value names, bytes standard
// base64, Struct / Value / ListValue fields converted as above, nested messages as objects.
// Fails like struct_to_json, also on string fields that are not valid UTF-8.
std::optional<Json> message_to_json(const google::protobuf::Message& message,
                                    std::string* error = nullptr);

}  // namespace tolvo::wire
