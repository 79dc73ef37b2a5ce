// Both schemas are loaded in one process, under their bare file names, with the wire contract
// (numbers, types, presence, nesting, methods and streaming) that both ends rely on.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "tolvo/clientapi/client_api.pb.h"
#include "tolvo/ngapi/ng_api.pb.h"

namespace {

namespace pb = google::protobuf;

// Force both generated files to be linked and registered.
const pb::Descriptor* const kTouch[] = {tolvo::client_api::ClientRequest::descriptor(),
                                        tolvo::ngapi::ClientRequestResponse::descriptor()};

// The pool keys a schema by the path given to protoc, which is compiled into the generated code.
// Running protoc from another root would register the same schema under a longer path, so the test
// asks for both spellings and expects just the bare one to exist.
TEST(Schemas, BothFilesLoadUnderTheirBareNames) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::FileDescriptor* client = pool->FindFileByName("client_api.proto");
  const pb::FileDescriptor* engine = pool->FindFileByName("ng_api.proto");
  // These two stop the test on a missing file, because both pointers are dereferenced below.
  ASSERT_NE(client, nullptr);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(pool->FindFileByName("tolvo/clientapi/client_api.proto"), nullptr);
  EXPECT_EQ(pool->FindFileByName("tolvo/ngapi/ng_api.proto"), nullptr);
  EXPECT_EQ(client->package(), "tolvo.client_api");
  EXPECT_EQ(engine->package(), "tolvo.ngapi");
  for (const pb::FileDescriptor* file : {client, engine}) {
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // Asserted rather than expected, since the next line reads dependency 0 and needs it to exist.
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/struct.proto");
    // This counts enums declared at file level. Codes and request types travel as plain int32, as
    // the field rows further down show.
    EXPECT_EQ(file->enum_type_count(), 0);
  }
  // Same short names, kept apart by the packages.
  EXPECT_NE(pool->FindMessageTypeByName("tolvo.client_api.BaseResponse"),
            pool->FindMessageTypeByName("tolvo.ngapi.BaseResponse"));
}

// One expected field, compared with the loaded descriptor. The binary format identifies a field by
// number and type and not by name, so a renumbered field would still compile on both ends and yet
// be misread.
struct FieldRow {
  std::string message;  // full name
  std::string field;
  int number;
  std::string type;     // type name as protobuf spells it, or the message's full name
  std::string oneof;    // "" when in no one-of; "_x" for the synthetic one-of of `optional x`
};

// For a message field type_name() gives just "message", so the full name is taken instead. Scalars
// have no message_type() and yield their protobuf spelling, such as "int32".
std::string type_of(const pb::FieldDescriptor* f) {
  return f->message_type() ? f->message_type()->full_name() : std::string(f->type_name());
}

// Two passes: first the top-level messages of each file by position, then every row of the field
// table against its descriptor. A deliberate schema change has to be entered in these tables too.
TEST(Schemas, MessagesMatchTheWireContract) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> message_order = {
      {"client_api.proto",
       {"tolvo.client_api.BaseResponse", "tolvo.client_api.ClientRequest",
        "tolvo.client_api.ServerResponse"}},
      {"ng_api.proto",
       {"tolvo.ngapi.BaseResponse", "tolvo.ngapi.ClientRequestResponse",
        "tolvo.ngapi.ServerRequestResponse"}},
  };
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  for (const auto& [file_name, messages] : message_order) {
    const pb::FileDescriptor* file = pool->FindFileByName(file_name);
    // Nested messages are not part of this count. They are reached through their full names in the
    // rows below. The assertion also keeps the index in the loop within range.
    ASSERT_EQ(file->message_type_count(), int(messages.size()));
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(file->message_type(int(i))->full_name(), messages[i]);
    }
  }

  const std::string S = "google.protobuf.Struct";
  const std::string C = "tolvo.ngapi.ClientRequestResponse";
  const std::string R = "tolvo.ngapi.ServerRequestResponse";
  const std::vector<FieldRow> rows = {
      {"tolvo.client_api.BaseResponse", "code", 1, "int32", ""},
      {"tolvo.client_api.BaseResponse", "message", 2, "string", ""},
      {"tolvo.client_api.ClientRequest", "token", 1, "string", ""},
      {"tolvo.client_api.ClientRequest", "body", 2, S, ""},
      {"tolvo.client_api.ServerResponse", "code", 1, "int32", ""},
      {"tolvo.client_api.ServerResponse", "message", 2, "string", ""},
      {"tolvo.client_api.ServerResponse", "body", 3, S, "_body"},
      {"tolvo.ngapi.BaseResponse", "code", 1, "int32", ""},
      {"tolvo.ngapi.BaseResponse", "message", 2, "string", ""},
      {C, "request", 1, C + ".ClientRequest", "request_response"},
      {C, "response", 2, C + ".ClientResponse", "request_response"},
      {C, "state_sync", 3, S, "request_response"},
      {C, "heartbeat", 4, "string", "request_response"},
      {C + ".ClientRequest", "login_request", 1, C + ".ClientRequest.LoginRequest", "request"},
      {C + ".ClientRequest.LoginRequest", "engine_id", 1, "string", ""},
      {C + ".ClientRequest.LoginRequest", "credential", 2, "string", "_credential"},
      {C + ".ClientRequest.LoginRequest", "full_state", 3, S, ""},
      {C + ".ClientResponse", "base_response", 1, "tolvo.ngapi.BaseResponse", ""},
      {C + ".ClientResponse", "body", 2, S, ""},
      {R, "request", 1, R + ".ServerRequest", "request_response"},
      {R, "response", 2, R + ".ServerResponse", "request_response"},
      {R + ".ServerRequest", "request_type", 1, "int32", ""},
      {R + ".ServerRequest", "require_response", 2, "bool", "_require_response"},
      {R + ".ServerRequest", "request_body", 3, S, ""},
      {R + ".ServerResponse", "base_response", 1, "tolvo.ngapi.BaseResponse", ""},
  };
  // Rows alone would miss a field added to a schema, so they are tallied per message and compared
  // with the real field count at the end. ServerResponse of the client schema has three rows, so a
  // fourth field there fails.
  std::map<std::string, int> field_counts;
  for (const FieldRow& row : rows) {
    ++field_counts[row.message];
    const pb::Descriptor* message = pool->FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr) << row.message;
    const pb::FieldDescriptor* field = message->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr) << row.message << "." << row.field;
    EXPECT_EQ(field->number(), row.number) << row.field;
    EXPECT_EQ(type_of(field), row.type) << row.field;
    // Plain proto3 fields carry this label as well as those marked optional; a repeated field
    // would not.
    EXPECT_EQ(field->label(), pb::FieldDescriptor::LABEL_OPTIONAL) << row.field;  // singular
    // Synthetic one-ofs are returned here too, which is why an optional field such as "body" is
    // expected in "_body".
    const pb::OneofDescriptor* oneof = field->containing_oneof();
    EXPECT_EQ(oneof ? oneof->name() : "", row.oneof) << row.field;
    // Presence is tracked for one-of members, optional fields and message fields.
    // ClientRequest.body has no one-of but is a Struct, so it has presence; a plain int32 "code"
    // has none, and its zero looks the same as unset.
    EXPECT_EQ(field->has_presence(), !row.oneof.empty() || field->message_type() != nullptr)
        << row.field;
  }
  for (const auto& [name, count] : field_counts) {
    EXPECT_EQ(pool->FindMessageTypeByName(name)->field_count(), count) << name;
  }
}

// A single flag serves both directions, because each expected method streams either both ways or
// not at all.
struct MethodRow {
  std::string name;
  bool streaming;
};

// Methods are compared by position, so the order of the table must follow the order of declaration
// in the schema.
TEST(Schemas, ServicesMatchTheWireContract) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::ServiceDescriptor* client = pool->FindServiceByName("tolvo.client_api.ClientService");
  ASSERT_NE(client, nullptr);
  const std::vector<MethodRow> methods = {
      {"client_request", true}, {"login", false},    {"logout", false},
      {"create_task", false},   {"delete_task", false}, {"control_task", false},
      {"get_task", false},      {"get_all_tasks", false}, {"request_dataset", false}};
  // Catches added or removed methods and keeps method(i) in range.
  ASSERT_EQ(client->method_count(), int(methods.size()));
  for (size_t i = 0; i < methods.size(); ++i) {
    const pb::MethodDescriptor* m = client->method(int(i));
    EXPECT_EQ(m->name(), methods[i].name);
    EXPECT_EQ(m->client_streaming(), methods[i].streaming) << m->name();
    EXPECT_EQ(m->server_streaming(), methods[i].streaming) << m->name();
    // Every client method shares one request and one response type, so the method name alone tells
    // the calls apart.
    EXPECT_EQ(m->input_type()->full_name(), "tolvo.client_api.ClientRequest");
    EXPECT_EQ(m->output_type()->full_name(), "tolvo.client_api.ServerResponse");
  }

  // The engine side has a single bidirectional stream. Requests and responses of both ends share
  // it, told apart by the "request_response" one-of in each message.
  const pb::ServiceDescriptor* engine = pool->FindServiceByName("tolvo.ngapi.EngineClientService");
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->method_count(), 1);
  const pb::MethodDescriptor* m = engine->method(0);
  EXPECT_EQ(m->name(), "engine_request");
  EXPECT_TRUE(m->client_streaming() && m->server_streaming());
  EXPECT_EQ(m->input_type()->full_name(), "tolvo.ngapi.ClientRequestResponse");
  EXPECT_EQ(m->output_type()->full_name(), "tolvo.ngapi.ServerRequestResponse");
}

}  // namespace
