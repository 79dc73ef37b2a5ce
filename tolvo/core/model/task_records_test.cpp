/*
 * Checks how the task records turn JSON into typed values and write them back. The large table
 * pairs an input with one record type and states the full text, the null-free text, or the field
 * and reason of the failure; testing_records::check_cases gets the whole table at once. The other
 * two tests build records directly, for what a text can't show: numbers shared by TaskState and
 * EngineTaskState, and the answers of the typed accessors, also after unchecked assignments. The
 * small helpers supply a valid minimum, so that a row shows just what it changes.
 */
#include "tolvo/core/model/task_records.h"

#include "tolvo/core/model/record_cases_test.h"

namespace tolvo::core {
namespace {

using testing_records::build;
using testing_records::RecordCase;

// Appends whole units, so n counts characters even when a unit takes several bytes: repeat("é", 7)
// is 7 characters in 14 bytes of UTF-8. The schema_id rows rely on this to tell a count of
// characters from a count of bytes.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Starts from the two fields TaskProperties can't do without and lays extra over them:
// task({{"state", 20}}) keeps the schema_id and replaces the 4. It can't take a key away, so the
// rows for a missing state or schema_id write out their whole input.
Json task(Json extra) {
  Json in = {{"schema_id", "schema-01"}, {"state", 4}};
  for (const auto& [k, v] : extra.items()) in[k] = v;
  return in;
}

Json with_schema_id(const std::string& schema_id) { return task({{"schema_id", schema_id}}); }

// What task({}) must give with nulls kept: the two given values, and a default for the other
// declared fields. Numbers appear in the kind of their field, 0.0 for time_created but 0 for
// priority.
const char* const kTaskDefaults =
    R"({"id":"","name":"","owner":"","viewers":[],"editors":[],"time_created":0.0,"work_dir":"",)"
    R"("schema_id":"schema-01","priority":0,"state":4,"progress":null,"engine_id":"","dataset_in":[],)"
    R"("dataset_out":[],"complete_dataset_in":false,"para":null})";

// The state, progress and engine_id here don't depend on the input, so rows with a given, a
// missing or a wrongly typed value share this one text. priority stays because its default is 0
// and not null, while para is null and drops out.
const char* const kNewTaskNullFree =
    R"({"id":"t1","name":"","owner":"","viewers":[],"editors":[],"time_created":0.0,"work_dir":"",)"
    R"("schema_id":"schema-01","priority":0,"state":-1,"progress":{"total":-1.0},"engine_id":"",)"
    R"("dataset_in":[],"dataset_out":[],"complete_dataset_in":false})";

// The engine's copy of a task with the given state input, in the null-free form.
std::string engine_task_text(int state) {
  // Neither priority nor progress appears, although engine_task passes a priority of 5. The state
  // is the one expected after reading, so a row whose input is no engine state asks for the text
  // of -1.
  return R"({"id":"t1","name":"","owner":"","viewers":[],"editors":[],"time_created":0.0,"work_dir":"",)"
         R"("schema_id":"schema-01","state":)" +
         std::to_string(state) +
         R"(,"engine_id":"","dataset_in":[],"dataset_out":[],"complete_dataset_in":false})";
}

// A row names only the expectations it sets. schema_id is measured in characters, with 8 and 100
// as the inclusive bounds: 100 four-byte characters take 400 bytes and 200 UTF-16 units and still
// pass, while 7 of them fail although they fill 28 bytes.
TEST(TaskRecords, Table) {
  // The inputs 3, 0, 4.5, "RUNNING", null and a missing state all end in engine_none: unlike
  // TaskProperties, which refuses 4.5 and a missing state, the engine's copy falls back to -1. A
  // whole double such as 4.0 still counts as 4.
  const std::string engine_running = engine_task_text(4), engine_paused = engine_task_text(6),
                    engine_ready = engine_task_text(100), engine_creating = engine_task_text(101),
                    engine_deleting = engine_task_text(17), engine_none = engine_task_text(-1);
  // The priority of 5 is valid input that must not show up in the result, so each row built with
  // this also checks that it is dropped.
  auto engine_task = [](Json state) {
    Json in = {{"id", "t1"}, {"schema_id", "schema-01"}, {"priority", 5}};
    // A missing key and an explicit null are two different inputs: absent leaves state out, while
    // nullptr writes it as null.
    if (!state.is_discarded()) in["state"] = state;
    return in;
  };
  // A discarded value is the JSON library's mark for no value at all, so it can't be mistaken for
  // the null, number or text another row passes as a state.
  const Json absent(Json::value_t::discarded);

  // Conversion takes whole doubles and refuses what would lose something: 12.0 becomes state 12
  // and 3.0 priority 3, but a state of 4.5, a priority of 1.5 and the text "1" for a time fail. A
  // state must also be a member of its enum, which 20 is not. Null is accepted for name and
  // priority but not for complete_dataset_in. An error names the exact place, so the viewers list
  // ["a", 1] fails at viewers[1] and a bad stage at progress.stages.s1.progress.
  const std::vector<RecordCase> cases = {
      // TaskProperties: defaults, order, coercion, undeclared keys.
      {.name = "task_defaults", .build = build<TaskProperties>, .input = task({}), .full = kTaskDefaults},
      {.name = "task_null_free",
       .build = build<TaskProperties>,
       .input = task({{"priority", nullptr}, {"name", nullptr}}),
       .null_free = R"({"id":"","owner":"","viewers":[],"editors":[],"time_created":0.0,"work_dir":"",)"
                    R"("schema_id":"schema-01","state":4,"engine_id":"","dataset_in":[],"dataset_out":[],)"
                    R"("complete_dataset_in":false})"},
      {.name = "task_coerces_and_keeps_undeclared",
       .build = build<TaskProperties>,
       .input = Json::parse(R"({"zz": {"k": null}, "schema_id": "schema-01", "state": 12.0, "priority": 3.0,
                                "time_created": 17, "progress": {"total": 50, "stages": {"s": {"stage_name": "a",
                                "progress": 1}}}, "extra": [1]})"),
       .full = R"({"id":"","name":"","owner":"","viewers":[],"editors":[],"time_created":17.0,"work_dir":"",)"
               R"("schema_id":"schema-01","priority":3,"state":12,"progress":{"total":50.0,"stages":{"s":)"
               R"({"stage_name":"a","progress":1.0}}},"engine_id":"","dataset_in":[],"dataset_out":[],)"
               R"("complete_dataset_in":false,"para":null,"zz":{"k":null},"extra":[1]})"},
      {.name = "task_without_state", .build = build<TaskProperties>, .input = {{"schema_id", "schema-01"}},
       .error = "state", .reason = "field required"},
      {.name = "task_state_no_member", .build = build<TaskProperties>, .input = task({{"state", 20}}), .error = "state"},
      {.name = "task_state_fraction", .build = build<TaskProperties>, .input = task({{"state", 4.5}}), .error = "state"},
      {.name = "task_priority_fraction", .build = build<TaskProperties>, .input = task({{"priority", 1.5}}),
       .error = "priority"},
      {.name = "task_time_as_text", .build = build<TaskProperties>, .input = task({{"time_created", "1"}}),
       .error = "time_created"},
      {.name = "task_viewer_not_text", .build = build<TaskProperties>, .input = task({{"viewers", {"a", 1}}}),
       .error = "viewers[1]"},
      {.name = "task_complete_null", .build = build<TaskProperties>,
       .input = task({{"complete_dataset_in", nullptr}}), .error = "complete_dataset_in"},
      {.name = "task_stage_bad_progress", .build = build<TaskProperties>,
       .input = task({{"progress", {{"total", 1}, {"stages", {{"s1", {{"stage_name", "a"}, {"progress", "x"}}}}}}}}),
       .error = "progress.stages.s1.progress"},
      {.name = "task_progress_without_total", .build = build<TaskProperties>, .input = task({{"progress", Json::object()}}),
       .error = "progress.total"},
      // schema_id bounds, in characters.
      {.name = "schema_id_missing", .build = build<TaskProperties>, .input = {{"state", 4}}, .error = "schema_id",
       .reason = "field required"},
      {.name = "schema_id_7", .build = build<TaskProperties>, .input = with_schema_id(repeat("s", 7)), .error = "schema_id"},
      {.name = "schema_id_8", .build = build<TaskProperties>, .input = with_schema_id(repeat("s", 8))},
      {.name = "schema_id_100", .build = build<TaskProperties>, .input = with_schema_id(repeat("s", 100))},
      {.name = "schema_id_101", .build = build<TaskProperties>, .input = with_schema_id(repeat("s", 101)),
       .error = "schema_id"},
      {.name = "schema_id_7_two_byte", .build = build<TaskProperties>, .input = with_schema_id(repeat("é", 7)),
       .error = "schema_id"},
      {.name = "schema_id_100_two_byte", .build = build<TaskProperties>, .input = with_schema_id(repeat("é", 100))},
      {.name = "schema_id_101_two_byte", .build = build<TaskProperties>, .input = with_schema_id(repeat("é", 101)),
       .error = "schema_id"},
      // Four-byte characters: one character each, not two (as UTF-16 would count them).
      {.name = "schema_id_7_four_byte", .build = build<TaskProperties>, .input = with_schema_id(repeat("\U0001F600", 7)),
       .error = "schema_id"},
      {.name = "schema_id_8_four_byte", .build = build<TaskProperties>, .input = with_schema_id(repeat("\U0001F600", 8))},
      {.name = "schema_id_100_four_byte", .build = build<TaskProperties>,
       .input = with_schema_id(repeat("\U0001F600", 100))},
      {.name = "schema_id_number", .build = build<TaskProperties>, .input = task({{"schema_id", 12345678}}),
       .error = "schema_id"},
      // A task being created.
      {.name = "new_overwrites", .build = build<TaskPropertiesNew>,
       .input = task({{"id", "t1"}, {"engine_id", "e1"}, {"progress", {{"total", 50}}}}), .null_free = kNewTaskNullFree},
      {.name = "new_without_keys", .build = build<TaskPropertiesNew>, .input = {{"id", "t1"}, {"schema_id", "schema-01"}},
       .null_free = kNewTaskNullFree},
      {.name = "new_wrong_kinds_overwritten", .build = build<TaskPropertiesNew>,
       .input = task({{"id", "t1"}, {"state", "x"}, {"engine_id", 7}, {"progress", "y"}}), .null_free = kNewTaskNullFree},
      {.name = "new_keeps_undeclared", .build = build<TaskPropertiesNew>,
       .input = task({{"id", "t1"}, {"zz", {{"k", 1}}}}),
       .null_free = std::string(kNewTaskNullFree).substr(0, std::string(kNewTaskNullFree).size() - 1) +
                    R"(,"zz":{"k":1}})"},
      {.name = "new_schema_id_bounds", .build = build<TaskPropertiesNew>, .input = with_schema_id(repeat("s", 101)),
       .error = "schema_id"},
      {.name = "new_schema_id_required", .build = build<TaskPropertiesNew>, .input = Json::object(), .error = "schema_id"},
      // The engine's copy of a task.
      {.name = "engine_running", .build = build<EngineTaskProperties>, .input = engine_task(4), .null_free = engine_running},
      {.name = "engine_running_double", .build = build<EngineTaskProperties>, .input = engine_task(4.0),
       .null_free = engine_running},
      {.name = "engine_paused", .build = build<EngineTaskProperties>, .input = engine_task(6), .null_free = engine_paused},
      {.name = "engine_ready", .build = build<EngineTaskProperties>, .input = engine_task(100), .null_free = engine_ready},
      {.name = "engine_creating", .build = build<EngineTaskProperties>, .input = engine_task(101),
       .null_free = engine_creating},
      {.name = "engine_deleting", .build = build<EngineTaskProperties>, .input = engine_task(17),
       .null_free = engine_deleting},
      {.name = "engine_assigning", .build = build<EngineTaskProperties>, .input = engine_task(3), .null_free = engine_none},
      {.name = "engine_absent", .build = build<EngineTaskProperties>, .input = engine_task(absent),
       .null_free = engine_none},
      {.name = "engine_null", .build = build<EngineTaskProperties>, .input = engine_task(nullptr), .null_free = engine_none},
      {.name = "engine_zero", .build = build<EngineTaskProperties>, .input = engine_task(0), .null_free = engine_none},
      {.name = "engine_text", .build = build<EngineTaskProperties>, .input = engine_task("RUNNING"),
       .null_free = engine_none},
      {.name = "engine_fraction", .build = build<EngineTaskProperties>, .input = engine_task(4.5),
       .null_free = engine_none},
      {.name = "engine_keeps_undeclared", .build = build<EngineTaskProperties>,
       .input = [&] {
         // Adds an undeclared key to a running task. The expected text is engine_running without
         // its closing brace, then the new key and the brace again, because undeclared keys follow
         // the declared ones.
         Json in = engine_task(4);
         in["zz"] = Json::array({1});
         return in;
       }(),
       .null_free = engine_running.substr(0, engine_running.size() - 1) + R"(,"zz":[1]})"},
      {.name = "engine_id_absent", .build = build<EngineTaskProperties>, .input = task({}), .error = "id",
       .reason = "id is required"},
      {.name = "engine_id_empty", .build = build<EngineTaskProperties>, .input = task({{"id", ""}}), .error = "id",
       .reason = "id is required"},
      {.name = "engine_priority_wrong_kind", .build = build<EngineTaskProperties>,
       .input = task({{"id", "t1"}, {"priority", "high"}}), .error = "priority"},
      // Progress, state reports and commands.
      {.name = "progress_initial", .build = build<TaskProgress>, .input = {{"total", -1}},
       .full = R"({"total":-1.0,"stages":null})", .null_free = R"({"total":-1.0})"},
      {.name = "state_sync_all_null", .build = build<TaskStateSync>, .input = Json::object(),
       .full = R"({"state":null,"progress":null,"extra":null})", .null_free = "{}"},
      {.name = "state_sync_values", .build = build<TaskStateSync>,
       .input = Json::parse(R"({"state": 4.0, "progress": {"total": 0.5}, "extra": {"k": null}})"),
       .null_free = R"({"state":4,"progress":{"total":0.5},"extra":{"k":null}})"},
      {.name = "state_sync_engine_creating", .build = build<TaskStateSync>, .input = {{"state", 101}}, .error = "state"},
      {.name = "command_from_double", .build = build<TaskCommandRequest>, .input = {{"task_id", "t1"}, {"command", 4.0}},
       .full = R"({"task_id":"t1","command":4,"para":null})", .null_free = R"({"task_id":"t1","command":4})"},
      {.name = "command_no_member", .build = build<TaskCommandRequest>, .input = {{"task_id", "t1"}, {"command", 6}},
       .error = "command"},
      {.name = "command_missing", .build = build<TaskCommandRequest>, .input = {{"task_id", "t1"}}, .error = "command"},
      {.name = "command_without_task", .build = build<TaskCommandRequest>, .input = {{"command", 0}}, .error = "task_id"},
  };
  // The rows hold build<T> as a function and nothing has called it yet, so no record is built
  // before this call.
  testing_records::check_cases(cases);
}

// The two enums share numbers, not meanings: 100 is READY for an engine and CORRUPTED for a task.
// A record crosses over through to_json, which writes the number, and the receiving class reads it
// by its own enum. The directions treat an unknown number differently: TaskProperties throws,
// while EngineTaskProperties falls back to NONE.
TEST(TaskRecords, EngineTaskStateSharesValuesWithTaskState) {
  // Builds the record without a state, which is allowed for the engine's copy, and sets the wanted
  // one afterwards.
  auto engine_task = [](EngineTaskState s) {
    EngineTaskProperties t(Json{{"id", "t1"}, {"schema_id", "schema-01"}});
    t.set_state(s);
    return t;
  };
  // Written into a TaskState field, an engine state becomes the TaskState member of its value.
  EXPECT_EQ(TaskProperties(engine_task(EngineTaskState::READY).to_json()).state(), TaskState::CORRUPTED);
  // Another pair with one number under two names; SUSPENDED below has the same name on both sides.
  EXPECT_EQ(TaskProperties(engine_task(EngineTaskState::FAIL_CREATION).to_json()).state(), TaskState::FAIL_ASSIGNED);
  EXPECT_EQ(TaskProperties(engine_task(EngineTaskState::SUSPENDED).to_json()).state(), TaskState::SUSPENDED);
  // CREATING has a number that no TaskState uses. TaskProperties has no fallback for its state
  // when it is built, so the constructor throws.
  EXPECT_THROW(TaskProperties(engine_task(EngineTaskState::CREATING).to_json()), ValidationError);

  // And back: a TaskState that no engine state shares becomes NONE.
  TaskProperties assigning(Json{{"id", "t1"}, {"schema_id", "schema-01"}, {"state", static_cast<int>(TaskState::ASSIGNING)}});
  EXPECT_EQ(EngineTaskProperties(assigning.to_json()).state(), EngineTaskState::NONE);
  TaskProperties corrupted(Json{{"id", "t1"}, {"schema_id", "schema-01"}, {"state", static_cast<int>(TaskState::CORRUPTED)}});
  // The number 100 that was written as CORRUPTED now reads as READY: a crossing keeps the number
  // and gives up the meaning, so code that passes records between the two classes must not compare
  // states by name.
  EXPECT_EQ(EngineTaskProperties(corrupted.to_json()).state(), EngineTaskState::READY);

  // Seen through the base class, the stored value reads as a TaskState.
  EngineTaskProperties ready = engine_task(EngineTaskState::READY);
  // The two state() methods return different enum types, so one can't override the other; the
  // static type of the expression picks which is called. Both calls below read the same stored
  // 100.
  const TaskProperties& base = ready;
  EXPECT_EQ(base.state(), TaskState::CORRUPTED);
  EXPECT_EQ(ready.state(), EngineTaskState::READY);
  // The text carries the enum's name, the member's name and the number, so equal numbers from the
  // two enums stay apart in it.
  EXPECT_EQ(enum_text(EngineTaskState::READY), "<EngineTaskState.READY: 100>");
  EXPECT_EQ(enum_text(TaskState::CORRUPTED), "<TaskState.CORRUPTED: 100>");
}

// One task mixes given, null and missing values. It is then changed through the typed setters and
// through the unchecked set, and two other records follow at the end.
TEST(TaskRecords, TypedAccessors) {
  TaskProperties t(Json::parse(R"({"id": "t1", "name": null, "viewers": null, "editors": ["e"], "schema_id": "schema-01",
      "state": 2, "priority": null, "progress": {"total": 0.25, "stages": {"a": {"stage_name": "A", "progress": 0.5},
      "b": {"stage_name": "B", "progress": 0}}}, "engine_id": "e1", "dataset_in": ["d1", "d2"], "complete_dataset_in": true,
      "para": {"p": 1}})"));
  EXPECT_EQ(t.id(), "t1");
  // A null name is no value at all, whereas owner, which the input leaves out, reads as its
  // default of empty text. A null list such as viewers reads as an empty list.
  EXPECT_FALSE(t.name());
  EXPECT_EQ(t.owner(), "");
  EXPECT_TRUE(t.viewers().empty());
  EXPECT_EQ(t.editors(), std::vector<std::string>{"e"});
  EXPECT_EQ(t.state(), TaskState::QUEUING);
  EXPECT_FALSE(t.priority());
  // Asserted, not just expected, because the lines below dereference the optional.
  ASSERT_TRUE(t.progress());
  EXPECT_EQ(t.progress()->total(), 0.25);
  // A list of pairs of key and stage. Its size is asserted before the indexing, since stages[1] on
  // a shorter list would read out of bounds.
  auto stages = t.progress()->stages();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].first, "a");
  EXPECT_EQ(stages[1].second.stage_name(), "B");
  EXPECT_EQ(t.engine_id(), "e1");
  EXPECT_EQ(t.dataset_in(), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(t.complete_dataset_in());
  EXPECT_EQ(t.para(), (Json{{"p", 1}}));

  t.set_state(TaskState::RUNNING);
  t.set_progress(TaskProgress::initial());
  t.set_engine_id("");
  EXPECT_EQ(t.to_json()["state"], 4);
  // With true, to_json leaves out nulls: initial() has a null stages, so only the total of -1.0
  // remains.
  EXPECT_EQ(t.to_json(true)["progress"], (Json{{"total", -1.0}}));
  EXPECT_EQ(t.engine_id(), "");

  // Values assigned unchecked read as the accessor's fallback, not as a thrown exception.
  t.set("state", "broken");
  t.set("dataset_in", 3);
  // A missing state makes construction fail, but the accessor must answer something for a value
  // that went bad later, and that is NONE.
  EXPECT_EQ(t.state(), TaskState::NONE);
  EXPECT_TRUE(t.dataset_in().empty());

  // 4.0 goes through the same whole-number conversion as a state and becomes the member with value
  // 4, ABORT.
  TaskCommandRequest command(Json{{"task_id", "t1"}, {"command", 4.0}, {"para", {{"x", true}}}});
  EXPECT_EQ(command.command(), TaskCommand::ABORT);
  EXPECT_EQ(command.task_id(), "t1");
  TaskStateSync sync(Json{{"state", 6}});
  EXPECT_EQ(sync.state(), TaskState::PAUSED);
  // TaskStateSync requires no field, so a progress that was left out reads as no value.
  EXPECT_FALSE(sync.progress());
}

}  // namespace
}  // namespace tolvo::core
