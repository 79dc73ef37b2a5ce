/*
 * Pins down which inputs the engine and dataset records accept, how they serialise, and what their
 * typed accessors return. Most of it is a table of cases handed to a shared checker. Two further
 * tests cover what a row cannot express: ids that differ between two records built from the same
 * input, changes made by setters after construction, and typed reads of stored values.
 */
#include "tolvo/core/model/engine_records.h"

#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core {
namespace {

using testing_records::build;
using testing_records::is_fresh_id;
using testing_records::RecordCase;

// A row gives an input and either the JSON text expected from it or, in error, the path of the
// field that must make the build fail. The full text shows unset fields as null and null_free
// leaves them out; a row states just the forms it is about. Fields named in fresh hold generated
// values, written as <fresh> in the expected text.
TEST(EngineRecords, Table) {
  // Input for new_overwrites, where the given id and both schemas must be gone from the output.
  // The rows new_id_wrong_kind and new_schemas_wrong_kind add the order of the steps: an id of 5
  // must still fail although it would be replaced anyway, so the type check has to come before the
  // replacement.
  const Json two_schemas = Json::parse(R"({"id": "given", "task_schemas": {"s1": "class A: pass", "s2": "x"}})");
  // Several rows come in pairs that mark a boundary. A free_slots of 2.0 prints as 2 but 2.5
  // fails; progress total is a floating field, so 3 prints as 3.0. Leaving mount_points out gives
  // null, while passing null is an error. Null fields vanish from the null-free text, yet a null
  // inside a free-form mapping, such as hw_cap or request_body, survives. Nested failures must
  // name the whole path, as in tasks.t1.state.
  const std::vector<RecordCase> cases = {
      // Login state and slots.
      {.name = "state_from_doubles", .build = build<EngineState>, .input = {{"login_state", 0.0}, {"free_slots", 2.0}},
       .full = R"({"login_state":0,"free_slots":2,"reserved":null})", .null_free = R"({"login_state":0,"free_slots":2})"},
      {.name = "state_reserved_kept", .build = build<EngineState>,
       .input = {{"login_state", 3}, {"free_slots", -1}, {"reserved", 7.0}},
       .null_free = R"({"login_state":3,"free_slots":-1,"reserved":7})"},
      {.name = "state_login_no_member", .build = build<EngineState>, .input = {{"login_state", 4}, {"free_slots", 1}},
       .error = "login_state"},
      {.name = "state_slots_fraction", .build = build<EngineState>, .input = {{"login_state", 0}, {"free_slots", 2.5}},
       .error = "free_slots"},
      {.name = "state_slots_missing", .build = build<EngineState>, .input = {{"login_state", 0}}, .error = "free_slots"},
      {.name = "state_login_missing", .build = build<EngineState>, .input = {{"free_slots", 0}}, .error = "login_state"},
      // Full state report.
      {.name = "sync_empty", .build = build<EngineStateSync>, .input = Json::object(),
       .full = R"({"engine":null,"tasks":null})", .null_free = "{}"},
      {.name = "sync_task_state_from_double", .build = build<EngineStateSync>,
       .input = Json::parse(R"({"tasks": {"t1": {"state": 4.0}, "t2": {"progress": {"total": 3}}}})"),
       .full = R"({"engine":null,"tasks":{"t1":{"state":4,"progress":null,"extra":null},)"
               R"("t2":{"state":null,"progress":{"total":3.0,"stages":null},"extra":null}}})",
       .null_free = R"({"tasks":{"t1":{"state":4},"t2":{"progress":{"total":3.0}}}})"},
      {.name = "sync_task_engine_only_state", .build = build<EngineStateSync>,
       .input = Json::parse(R"({"tasks": {"t1": {"state": 101}}})"), .error = "tasks.t1.state"},
      {.name = "sync_engine_bad", .build = build<EngineStateSync>, .input = Json::parse(R"({"engine": {"login_state": 9}})"),
       .error = "engine.free_slots"},
      // Stored engine description.
      {.name = "client_defaults", .build = build<EngineClientProperties>, .input = {{"id", "e1"}, {"task_schemas", Json::object()}},
       .full = R"({"id":"e1","name":null,"mode":"active","exe":null,"host":null,"port":null,"mount_points":null,)"
               R"("hw_cap":null,"task_schemas":{},"credential_sha256":null})",
       .null_free = R"({"id":"e1","mode":"active","task_schemas":{}})"},
      {.name = "client_drops_undeclared", .build = build<EngineClientProperties>,
       .input = Json::parse(R"({"id": "e1", "task_schemas": {"s": "t"}, "port": "50051", "mount_points": ["/mnt/a"],
                                "hw_cap": {"gpu": null}, "other": 1})"),
       .null_free = R"({"id":"e1","mode":"active","port":"50051","mount_points":["/mnt/a"],"hw_cap":{"gpu":null},)"
                    R"("task_schemas":{"s":"t"}})"},
      {.name = "client_mount_points_null", .build = build<EngineClientProperties>,
       .input = {{"id", "e1"}, {"task_schemas", Json::object()}, {"mount_points", nullptr}}, .error = "mount_points"},
      {.name = "client_port_number", .build = build<EngineClientProperties>,
       .input = {{"id", "e1"}, {"task_schemas", Json::object()}, {"port", 50051}}, .error = "port"},
      {.name = "client_credential_digest_kept", .build = build<EngineClientProperties>,
       .input = {{"id", "e1"}, {"task_schemas", Json::object()}, {"credential_sha256", "ab12"}},
       .null_free = R"({"id":"e1","mode":"active","task_schemas":{},"credential_sha256":"ab12"})"},
      {.name = "client_credential_digest_not_text", .build = build<EngineClientProperties>,
       .input = {{"id", "e1"}, {"task_schemas", Json::object()}, {"credential_sha256", 5}},
       .error = "credential_sha256"},
      {.name = "client_without_id", .build = build<EngineClientProperties>, .input = {{"task_schemas", Json::object()}},
       .error = "id"},
      {.name = "client_without_schemas", .build = build<EngineClientProperties>, .input = {{"id", "e1"}},
       .error = "task_schemas"},
      {.name = "client_schema_not_text", .build = build<EngineClientProperties>,
       .input = {{"id", "e1"}, {"task_schemas", {{"s", 1}}}}, .error = "task_schemas.s"},
      // An engine being registered.
      {.name = "new_overwrites", .build = build<EngineClientPropertiesNew>, .input = two_schemas,
       .full = R"({"id":"<fresh>","name":null,"mode":"active","exe":null,"host":null,"port":null,"mount_points":null,)"
               R"("hw_cap":null,"task_schemas":{},"credential_sha256":null})",
       .fresh = {"id"}},
      {.name = "new_from_empty", .build = build<EngineClientPropertiesNew>, .input = Json::object(),
       .null_free = R"({"id":"<fresh>","mode":"active","task_schemas":{}})", .fresh = {"id"}},
      {.name = "new_id_wrong_kind", .build = build<EngineClientPropertiesNew>, .input = {{"id", 5}}, .error = "id"},
      {.name = "new_schemas_wrong_kind", .build = build<EngineClientPropertiesNew>, .input = {{"task_schemas", "x"}},
       .error = "task_schemas"},
      {.name = "new_schema_not_text", .build = build<EngineClientPropertiesNew>, .input = {{"task_schemas", {{"s", 1}}}},
       .error = "task_schemas.s"},
      // Dataset requests and answers.
      {.name = "request_without_task", .build = build<DatasetRequest>,
       .input = Json::parse(R"({"dataset_id": "d1", "request_body": {"op": null}})"),
       .full = R"({"dataset_id":"d1","task_id":null,"request_body":{"op":null}})",
       .null_free = R"({"dataset_id":"d1","request_body":{"op":null}})"},
      {.name = "request_body_null", .build = build<DatasetRequest>, .input = {{"dataset_id", "d1"}, {"request_body", nullptr}},
       .error = "request_body"},
      {.name = "request_body_missing", .build = build<DatasetRequest>, .input = {{"dataset_id", "d1"}}, .error = "request_body"},
      {.name = "request_without_dataset", .build = build<DatasetRequest>, .input = {{"request_body", Json::object()}},
       .error = "dataset_id"},
      {.name = "response_code_from_double", .build = build<DatasetResponse>, .input = {{"code", -1.0}, {"message", "m"}},
       .full = R"({"code":-1,"message":"m","body":null})", .null_free = R"({"code":-1,"message":"m"})"},
      {.name = "response_without_message", .build = build<DatasetResponse>, .input = {{"code", 0}}, .error = "message"},
      {.name = "response_code_text", .build = build<DatasetResponse>, .input = {{"code", "0"}, {"message", ""}},
       .error = "code"},
      {.name = "response_without_code", .build = build<DatasetResponse>, .input = {{"message", ""}}, .error = "code"},
      // Declared-only records.
      {.name = "capabilities", .build = build<EngineCapabilities>, .input = {{"max_parallel_tasks", 2.0}},
       .full = R"({"max_parallel_tasks":2,"task_schemas":null})"},
      {.name = "capabilities_schemas_null", .build = build<EngineCapabilities>,
       .input = {{"max_parallel_tasks", 2}, {"task_schemas", nullptr}}, .error = "task_schemas"},
      {.name = "manager_port_text", .build = build<EngineManagerConfig>, .input = {{"port", "50051"}},
       .full = R"({"port":"50051","max_engine":10,"engines":[]})"},
      {.name = "manager_port_number", .build = build<EngineManagerConfig>, .input = {{"port", 50051}}, .error = "port"},
      {.name = "manager_engine_bad", .build = build<EngineManagerConfig>,
       .input = Json::parse(R"({"port": "1", "engines": [{}, {"task_schemas": 3}]})"), .error = "engines[1].task_schemas"},
  };
  // Nothing is checked before this call; the rows above are plain data.
  testing_records::check_cases(cases);
}

// Covers what the table cannot: generated ids have to differ between records, and schemas assigned
// after construction have to stay.
TEST(EngineRecords, NewDescriptionsGetTheirOwnIdsAndNoSchemas) {
  const Json in = Json::parse(R"({"id": "given", "task_schemas": {"s1": "a", "s2": "b"}, "host": "h"})");
  // Both are built from the same input, so a difference between their ids can only come from
  // construction.
  EngineClientPropertiesNew a(in), b(in);
  EXPECT_TRUE(is_fresh_id(a.get("id")));
  EXPECT_NE(a.id(), b.id());
  // Without this, an id derived from the given one by chance of form could go unnoticed; the given
  // text itself must not come through.
  EXPECT_NE(a.id(), "given");
  EXPECT_TRUE(a.task_schemas().empty());
  // The host shows that just the id and the schemas are replaced and other given fields are kept.
  EXPECT_EQ(a.host(), "h");

  // Registration fills the schemas afterwards.
  a.set_task_schemas({{"s2", "b"}, {"s1", "a"}});
  // Compared as text because the order matters: s2 was passed first and must come out first, not
  // sorted by key.
  EXPECT_EQ(a.to_json(true)["task_schemas"].dump(), R"({"s2":"b","s1":"a"})");
  EXPECT_EQ(a.task_schemas()[0].first, "s2");

  // Each listed engine of a manager configuration is built as a new description.
  EngineManagerConfig config(Json::parse(R"({"port": "1", "engines": [{"id": "x", "task_schemas": {"s": "t"}}, {}]})"));
  // The first entry was given an id and a schema and the second nothing at all; both must end up
  // with an id of their own and no schemas.
  auto engines = config.engines();
  // An assertion and not an expectation, since the lines below index into the vector.
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_TRUE(is_fresh_id(engines[0].get("id")));
  EXPECT_NE(engines[0].id(), engines[1].id());
  EXPECT_TRUE(engines[0].task_schemas().empty());
  // No max_engine was given, so this is the default.
  EXPECT_EQ(config.max_engine(), 10);
}

// Reads each kind of field through its accessor: enum, integer, optional, list, raw mapping and
// map of records.
TEST(EngineRecords, TypedAccessors) {
  // The numbers are doubles on purpose, to show that they are converted before the accessors see
  // them, and t2 stands before t1 so that sorting by key would be noticed.
  EngineStateSync sync(Json::parse(
      R"({"engine": {"login_state": 2.0, "free_slots": 3.0}, "tasks": {"t2": {"state": 12}, "t1": {"state": 4.0}}})"));
  // Stops the test here if the engine is missing, because the next lines dereference the optional.
  ASSERT_TRUE(sync.engine());
  // The input 2.0 is stored as the integer 2, which is LOGGING_IN.
  EXPECT_EQ(sync.engine()->login_state(), EngineLoginState::LOGGING_IN);
  EXPECT_EQ(sync.engine()->free_slots(), 3);
  EXPECT_FALSE(sync.engine()->reserved());
  auto tasks = sync.tasks();
  ASSERT_EQ(tasks.size(), 2u);
  // Report order is kept, so t2 comes first.
  EXPECT_EQ(tasks[0].first, "t2");
  // The state 4.0 of t1 becomes 4, the number of RUNNING.
  EXPECT_EQ(tasks[1].second.state(), TaskState::RUNNING);

  // Holds just the two required fields, so the reads below show how defaults and nulls come out.
  EngineClientProperties stored(Json{{"id", "e1"}, {"task_schemas", {{"s", "t"}}}});
  EXPECT_EQ(stored.id(), "e1");
  EXPECT_EQ(stored.mode(), "active");
  EXPECT_FALSE(stored.port());
  // The stored value is null here; the typed list hides that, while hw_cap, returned as raw JSON,
  // still shows it.
  EXPECT_TRUE(stored.mount_points().empty());
  EXPECT_TRUE(stored.hw_cap().is_null());

  DatasetRequest request(Json{{"dataset_id", "d1"}, {"task_id", "t1"}, {"request_body", {{"a", 1}}}});
  EXPECT_EQ(request.dataset_id(), "d1");
  EXPECT_EQ(request.task_id(), "t1");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(request.request_body(), (Json{{"a", 1}}));
  DatasetResponse response(Json{{"code", 0}, {"message", "ok"}, {"body", {{"b", 2}}}});
  EXPECT_EQ(response.code(), 0);
  EXPECT_EQ(response.message(), "ok");
  EXPECT_EQ(response.body(), (Json{{"b", 2}}));

  // Both setters overwrite values that were valid at construction.
  EngineState state(Json{{"login_state", 0}, {"free_slots", 1}});
  state.set_login_state(EngineLoginState::LOG_OUT);
  state.set_free_slots(0);
  // The enum is written as its number, 1 for LOG_OUT, and the unset reserved is left out.
  EXPECT_EQ(state.to_json(true).dump(), R"({"login_state":1,"free_slots":0})");
}

}  // namespace
}  // namespace tolvo::core
