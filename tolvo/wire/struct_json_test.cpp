#include "tolvo/wire/struct_json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvo/clientapi/client_api.pb.h"
#include "tolvo/ngapi/ng_api.pb.h"

namespace tolvo::wire {
namespace {

namespace pb = google::protobuf;

// Struct key order does not survive the wire: compare as sorted JSON.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// JSON -> Struct -> serialised -> parsed -> JSON, as a value travels between two processes.
Json through_the_wire(const Json& value) {
  pb::Struct sent;
  std::string error;
  EXPECT_TRUE(json_to_struct(value, &sent, &error)) << error;
  pb::Struct received;
  EXPECT_TRUE(received.ParseFromString(sent.SerializeAsString()));
  std::optional<Json> back = struct_to_json(received, &error);
  EXPECT_TRUE(back) << error;
  return back.value_or(Json());
}

TEST(StructJson, NestedValuesRoundTripWithIntegersAsDoubles) {
  const Json value = Json::parse(R"({
    "tasks.0f1e.state": 4,
    "tasks.0f1e.progress.total": -1.0,
    "engine": {"login_state": 0, "free_slots": 2, "reserved": null},
    "list": [1, "two", [true, false], {"deep": {"deeper": [-3, 1e300, 0.5]}}],
    "big": 9007199254740992,
    "unsigned": 18446744073709551615,
    "empty": {}, "none": [], "text": "Kärnten \u0000 nul", "": "empty key"
  })");
  const Json back = through_the_wire(value);
  EXPECT_EQ(unordered(back), unordered(value));
  // Dotted keys stay single keys.
  ASSERT_TRUE(back.contains("tasks.0f1e.state"));
  EXPECT_FALSE(back.contains("tasks"));
  // Every number arrives as a double, an integer with a zero fraction.
  EXPECT_TRUE(back["tasks.0f1e.state"].is_number_float());
  EXPECT_EQ(back["tasks.0f1e.state"].get<double>(), 4.0);
  EXPECT_TRUE(back["engine"]["free_slots"].is_number_float());
  EXPECT_TRUE(back["list"][3]["deep"]["deeper"][0].is_number_float());
  EXPECT_TRUE(back["engine"]["reserved"].is_null());
  EXPECT_EQ(back["text"].get<std::string>(), std::string("Kärnten \0 nul", 14));
}

TEST(StructJson, WritesMembersInSortedKeyOrder) {
  pb::Struct s;
  ASSERT_TRUE(json_to_struct(Json::parse(R"({"b": 1, "a.z": {"y": 1, "x": 2}, "a": 3, "c": 4})"), &s));
  for (int run = 0; run < 3; ++run) {
    pb::Struct copy;
    ASSERT_TRUE(copy.ParseFromString(s.SerializeAsString()));
    EXPECT_EQ(struct_to_json(copy)->dump(), R"({"a":3.0,"a.z":{"x":2.0,"y":1.0},"b":1.0,"c":4.0})");
  }
}

TEST(StructJson, LargeStructKeepsEveryMemberInOrder) {
  // A state with many flat keys, as a full state of many tasks is. Members are appended without
  // lookups, so every key must still come out once, in order, and be found by name.
  pb::Struct s;
  constexpr int kKeys = 50000;
  for (int i = 0; i < kKeys; ++i) {
    (*s.mutable_fields())["tasks." + std::to_string(i) + ".state"].set_number_value(i);
  }
  std::optional<Json> back = struct_to_json(s);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), size_t(kKeys));
  std::string previous;
  for (const auto& [key, value] : back->items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  EXPECT_EQ(back->at("tasks.4711.state").get<double>(), 4711.0);
}

TEST(StructJson, RefusesBadStructs) {
  struct Case {
    std::string name;
    pb::Struct value;
    std::string error;
  };
  std::vector<Case> cases(7);
  cases[0] = {"member without kind", {}, "value has no kind set at \"/a\""};
  (*cases[0].value.mutable_fields())["a"];
  cases[1] = {"nested without kind", {}, "value has no kind set at \"/a/b/1\""};
  auto& list = *(*(*cases[1].value.mutable_fields())["a"].mutable_struct_value()->mutable_fields())["b"]
                    .mutable_list_value();
  list.add_values()->set_bool_value(true);
  list.add_values();
  cases[2] = {"NaN", {}, "number is NaN or infinite at \"/n\""};
  (*cases[2].value.mutable_fields())["n"].set_number_value(std::nan(""));
  cases[3] = {"infinity", {}, "number is NaN or infinite at \"/n\""};
  (*cases[3].value.mutable_fields())["n"].set_number_value(-std::numeric_limits<double>::infinity());
  cases[4] = {"too deep", {}, "nesting deeper than 30"};
  pb::Struct* level = &cases[4].value;
  for (int i = 0; i < kMaxStructDepth; ++i) {
    level = (*level->mutable_fields())["k"].mutable_struct_value();
  }
  // Protobuf checks UTF-8 only when parsing; a Struct built here can hold anything, and JSON
  // holding it would throw when written out.
  cases[5] = {"text not UTF-8", {}, "text is not valid UTF-8 at \"/list/0\""};
  (*cases[5].value.mutable_fields())["list"].mutable_list_value()->add_values()->set_string_value(
      "bad \xc3\x28");
  // The error names the bad key with its bytes above ASCII escaped, so the error is valid UTF-8.
  cases[6] = {"key not UTF-8", {}, "key is not valid UTF-8 at \"/k\\xc3\\xa4/bad \\xff\""};
  pb::Struct& inner = *(*cases[6].value.mutable_fields())["k\u00e4"].mutable_struct_value();
  (*inner.mutable_fields())["bad \xff"].set_bool_value(true);
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(struct_to_json(c.value, &error)) << c.name;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name;
  }
  pb::Value no_kind;
  EXPECT_FALSE(value_to_json(no_kind));
}

// Objects nested `depth` levels deep: the costliest nesting for the parser (three message
// levels per object, two per array).
Json nested(int depth) {
  Json value = Json::object();
  for (int i = 1; i < depth; ++i) value = Json{{"k", value}};
  return value;
}

TEST(StructJson, RefusesBadJson) {
  std::string invalid_utf8 = "bad \xc3\x28 text";
  Json with_binary = Json::object();
  with_binary["b"] = Json::binary({1, 2, 3});
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array({1, 2}), "not an object at \"/\""},
      {Json("text"), "not an object at \"/\""},
      {Json(), "not an object at \"/\""},
      {Json(3), "not an object at \"/\""},
      {Json{{"x", {{"n", std::nan("")}}}}, "number is NaN or infinite at \"/x/n\""},
      {Json{{"x", Json::array({std::numeric_limits<double>::infinity()})}},
       "number is NaN or infinite at \"/x/0\""},
      {with_binary, "binary value has no Struct form at \"/b\""},
      {Json{{"s", invalid_utf8}}, "text is not valid UTF-8 at \"/s\""},
      {Json{{invalid_utf8, 1}}, "key is not valid UTF-8 at \"/bad \\xc3( text\""},
      {nested(kMaxStructDepth + 1), "nesting deeper than 30"},
  };
  for (const auto& [value, expected] : cases) {
    pb::Struct out;
    (*out.mutable_fields())["stale"].set_bool_value(true);
    std::string error;
    EXPECT_FALSE(json_to_struct(value, &out, &error)) << expected;
    EXPECT_EQ(error.substr(0, expected.size()), expected);
    EXPECT_EQ(out.fields_size(), 0) << "no partial result: " << expected;
  }
  pb::Value v;
  EXPECT_FALSE(json_to_value(Json{{"n", std::nan("")}}, &v));
  EXPECT_TRUE(json_to_value(Json(2), &v));
  EXPECT_EQ(v.number_value(), 2.0);
}

TEST(StructJson, DeepestAcceptedValueParsesInsideEveryCarrier) {
  // The deepest value the converter takes must also be taken by the receiving parser in the
  // deepest Struct field of both schemas.
  const Json deepest = nested(kMaxStructDepth);
  ngapi::ClientRequestResponse message;
  ASSERT_TRUE(json_to_struct(
      deepest, message.mutable_request()->mutable_login_request()->mutable_full_state()));
  ngapi::ClientRequestResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  std::optional<Json> back = struct_to_json(parsed.request().login_request().full_state());
  ASSERT_TRUE(back);
  EXPECT_EQ(unordered(*back), unordered(deepest));
}

TEST(MessageJson, KeepsFieldNamesAndPresence) {
  client_api::ServerResponse reply;
  EXPECT_EQ(*message_to_json(reply), Json::object());  // zero and empty fields are not present
  reply.set_code(-1);
  reply.set_message("no such task");
  EXPECT_EQ(message_to_json(reply)->dump(), R"({"code":-1,"message":"no such task"})");
  reply.mutable_body();  // present and empty
  EXPECT_EQ(message_to_json(reply)->dump(), R"({"code":-1,"message":"no such task","body":{}})");

  ngapi::ClientRequestResponse login;
  auto* request = login.mutable_request()->mutable_login_request();
  request->set_engine_id("e1");
  request->set_credential("");
  ASSERT_TRUE(json_to_struct(Json{{"engine.free_slots", 2}}, request->mutable_full_state()));
  EXPECT_EQ(message_to_json(login)->dump(),
            R"({"request":{"login_request":{"engine_id":"e1","credential":"",)"
            R"("full_state":{"engine.free_slots":2.0}}}})");

  ngapi::ServerRequestResponse server;
  server.mutable_request()->set_require_response(false);
  EXPECT_EQ(message_to_json(server)->dump(), R"({"request":{"require_response":false}})");

  (*server.mutable_request()->mutable_request_body()->mutable_fields())["x"];
  std::string error;
  EXPECT_FALSE(message_to_json(server, &error));
  EXPECT_EQ(error, "value has no kind set at \"/request/request_body/x\"");

  reply.set_message("caf\xe9");  // Latin-1, not UTF-8
  EXPECT_FALSE(message_to_json(reply, &error));
  EXPECT_EQ(error, "text is not valid UTF-8 at \"/message\"");
}

}  // namespace
}  // namespace tolvo::wire
