// Engine start-up: the configuration checks, the stores, the work folder and restart recovery.
#include "tolvo/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tolvo/core/util/flatten.h"
#include "tolvo/core/util/json_depth_test_support.h"
#include "tolvo/engine/engine_test_support.h"

namespace tolvo::engine {
namespace {

using namespace test_support;  // NOLINT
using namespace ::testing;     // NOLINT
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a new fixture object and so a layout of its own. The logger is set up before the
// test body, where captures and engines start.
class EngineStartTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_process_logger(); }
  ServiceLayout layout;
};

// One row per failure kind of the constructor, with its error kind and exact message prefix.
TEST_F(EngineStartTest, EveryFailureKindHasItsMessage) {
  enum Kind { VALUE, TOKEN, ENGINE, FILESYSTEM };
  struct Row {
    const char* name;
    // Receives the row's own layout and brings it into the failing condition before the engine is
    // built.
    std::function<void(ServiceLayout&)> prepare;
    Kind kind;
    std::string prefix;
    bool with_schemas = true;
  };
  // Turns an edit of the valid configuration into a prepare step, so that a row shows only what it
  // breaks. The edit is captured by value because the returned lambda outlives this call.
  auto config = [](std::function<void(Json&)> edit) {
    return [edit](ServiceLayout& l) {
      Json c = l.config_json();
      edit(c);
      l.write_text(c.dump());
    };
  };
  const std::vector<Row> rows = {
      {"missing_file", [](ServiceLayout&) {}, VALUE, "cannot open configuration file: "},
      {"not_json", [](ServiceLayout& l) { l.write_text(R"({"registration": {"credential": engine-credential-7f3a}})"); },
       VALUE, "invalid configuration file: "},
      {"not_an_object", [](ServiceLayout& l) { l.write_text("[1, 2]"); }, VALUE,
       "invalid configuration, please check the configuration file: "},
      {"no_access", config([](Json& c) { c.erase("access"); }), VALUE,
       "invalid configuration, please check the configuration file: "},
      {"port_is_text", config([](Json& c) { c["registration"]["server_port"] = "1"; }), VALUE,
       "invalid configuration, please check the configuration file: "},
      {"no_registration", config([](Json& c) { c.erase("registration"); }), VALUE,
       "no registration information in configuration file"},
      {"no_task_schemas", config([](Json& c) { c.erase("task_schemas"); }), VALUE, "no task schemas in configuration file"},
      {"empty_task_schemas", config([](Json& c) { c["task_schemas"] = Json::array(); }), VALUE,
       "no task schemas in configuration file"},
      {"no_schemas", config([](Json&) {}), VALUE, "schemas must be provided", false},
      {"token_of_another_id",
       config([](Json& c) { c["access"] = ServiceLayout::seal(ServiceLayout().access_json(), std::string(32, 'f')); }),
       TOKEN, ""},
      {"plaintext_without_dm_work_dir", config([](Json& c) {
         // The token is made with the engine's own key and therefore opens; the refusal comes from
         // the missing field inside. That is why this row expects VALUE, while the token sealed
         // with another key expects TOKEN.
         Json a = ServiceLayout().access_json();
         a.erase("dm_work_dir");
         c["access"] = *core::make_token(core::derive_token_key(kEngineId), a.dump()).value;
       }),
       VALUE, "invalid access string: "},
      {"missing_collection", config([](Json& c) {
         // Only the collection name is wrong here, so the database file is found and the message
         // has to name the collection that it lacks.
         Json a = ServiceLayout().access_json();
         a["item_db"]["collection"] = "no_such_items";
         c["access"] = ServiceLayout::seal(a);
       }),
       VALUE, "invalid access string: Collection no_such_items does not exist in database "},
      {"missing_shared_file", config([](Json& c) {
         // Only the last part of this path counts, so no_such.db is looked for two levels above
         // the work folder. The message speaks of tasks although the dataset_db entry was changed,
         // because that entry picks the file for the other collections too.
         Json a = ServiceLayout().access_json();
         a["dataset_db"]["name"] = "/srv/elsewhere/no_such.db";
         c["access"] = ServiceLayout::seal(a);
       }),
       VALUE, "invalid access string: Collection tasks does not exist in database "},
      {"engine_store_unusable", [](ServiceLayout& l) {
         // A directory standing where the database file belongs makes it impossible to open the
         // store.
         l.write_config(l.config_json());
         fs::create_directories(l.engine_dir + "/engine_data.db");
       },
       ENGINE, "failed to create task collection: "},
      {"log_folder_blocked", [](ServiceLayout& l) {
         // A regular file named logs keeps the log directory from being created. The temporary
         // stream closes at the end of its statement, so the file is in place before the engine
         // starts.
         l.write_config(l.config_json());
         std::ofstream(l.engine_dir + "/logs") << "a file";
       },
       FILESYSTEM, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new layout for each row keeps the files and blocked paths of one failure from causing the
    // next.
    ServiceLayout l;
    row.prepare(l);
    LevelCapture capture;
    std::optional<std::vector<TaskSchemaEntry>> schemas;
    if (row.with_schemas) schemas = schemas_of();
    // Each handler compares the row's kind, so a failure that arrives as another of these
    // exception types is reported as a wrong kind.
    try {
      Engine engine(l.config_path, 1, "", schemas, std::nullopt, without_daemon());
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "constructed";
    } catch (const InvalidTokenError& e) {
      EXPECT_EQ(row.kind, TOKEN);
      // The expected text is obtained by opening the same token directly, so the test follows the
      // wording of open_token. The row's prefix is left empty for that reason.
      Json c = Json::parse(std::ifstream(l.config_path));
      EXPECT_EQ(std::string(e.what()),
                core::open_token(core::derive_token_key(kEngineId), c["access"].get<std::string>()).error);
    } catch (const EngineException& e) {
      EXPECT_EQ(row.kind, ENGINE);
      EXPECT_EQ(e.code, EngineExceptionCode::TASK_CREATION_FAILED);
      EXPECT_THAT(e.message, StartsWith(row.prefix));
    } catch (const fs::filesystem_error&) {
      EXPECT_EQ(row.kind, FILESYSTEM);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(row.kind, VALUE);
      EXPECT_THAT(e.what(), StartsWith(row.prefix));
      // The not_json row breaks the syntax inside the credential value, and a parser error may
      // quote the text around it, so the message is checked for the credential as well.
      EXPECT_THAT(e.what(), Not(HasSubstr(kCredential)));
    }
    // None of them is logged.
    EXPECT_THAT(capture.at("ERROR"), IsEmpty());
  }
}

TEST_F(EngineStartTest, StartsFromARealConfiguration) {
  layout.write_config(layout.config_json());
  LevelCapture capture;
  // Four entries, of which two survive: "not_listed" is not in the configuration, the third has no
  // id, and the repeated kSchemaId counts twice.
  std::vector<TaskSchemaEntry> schemas = {
      {std::string(kSchemaId), {}}, {std::string("not_listed"), {}}, {std::nullopt, {}}, {std::string(kSchemaId), {}}};
  // The configuration names a work folder, so the path given as argument is not used and need not
  // exist.
  Engine engine(layout.config_path, 3, "/ignored/when/configured", schemas, std::nullopt, without_daemon());
  EXPECT_TRUE(engine.started());
  EXPECT_EQ(engine.id(), kEngineId);
  EXPECT_EQ(engine.work_dir(), layout.engine_dir);
  ASSERT_EQ(engine.schemas().size(), 2u);  // the listed ones, duplicates kept
  EXPECT_EQ(engine.engine_state().free_slots(), 3);
  EXPECT_EQ(engine.engine_state().to_json(true), (Json{{"login_state", 3}, {"free_slots", 3}}));
  EXPECT_TRUE(fs::is_regular_file(layout.engine_dir + "/engine_data.db"));
  EXPECT_TRUE(fs::is_directory(layout.engine_dir + "/logs"));
  EXPECT_EQ(engine.restore_list(), Json::object());
  EXPECT_THAT(capture.at("INFO"), Contains(std::string("ENGINE ") + kEngineId + " is started " + std::string(81, '-')));
}

// A schema list that becomes empty through filtering is accepted, unlike an absent one, which the
// constructor refuses. With zero tasks allowed the engine starts as well and offers no slot.
TEST_F(EngineStartTest, NoFreeSlotWithMaxTasksZeroAndNoSchemaLeft) {
  layout.write_config(layout.config_json());
  Engine engine(layout.config_path, 0, "", schemas_of({}, "other_schema"), std::nullopt, without_daemon());
  EXPECT_TRUE(engine.started());
  EXPECT_EQ(engine.engine_state().free_slots(), 0);
  EXPECT_TRUE(engine.schemas().empty());
}

// The shared database file is the part of dataset_db.name after its last slash or backslash,
// looked up two levels above the work folder; the other names do not matter.
TEST_F(EngineStartTest, SharedFileNameAfterTheLastSlashOrBackslash) {
  // Four spellings of one file: bare, with slashes, with backslashes, and mixed. In the mixed one
  // the last separator is a backslash, so cutting at the last slash alone would leave
  // "mixed\tolvo_database.db".
  for (const std::string& name : {std::string("tolvo_database.db"), std::string("/srv/other/tolvo_database.db"),
                                 std::string("C:\\service\\work\\tolvo_database.db"),
                                 std::string("C:\\service/mixed\\tolvo_database.db")}) {
    SCOPED_TRACE(name);
    ServiceLayout l;
    Json a = l.access_json();
    a["dataset_db"]["name"] = name;
    // These names point to no file of the layout, so the start would fail if either were used to
    // find its collection.
    a["task_db"]["name"] = "unused.db";
    a["item_db"]["name"] = "C:\\x\\unused.db";
    Json c = l.config_json();
    c["access"] = ServiceLayout::seal(a);
    l.write_config(c);
    Engine engine(l.config_path, 1, "", schemas_of(), std::nullopt, without_daemon());
    EXPECT_TRUE(engine.started());
    // The paths are compared as text, so the "/../../" has to stay unresolved in the stored name.
    EXPECT_EQ(engine.dataset_manager().ds_collection().db_name(),
              l.engine_dir + "/../../tolvo_database.db");
    EXPECT_EQ(engine.dataset_manager().work_dir(), l.engine_dir + "/../../datasets");
  }
}

// An empty configured work folder: the log folder and the shared file are relative to the
// current folder, and the engine work folder is the argument.
TEST_F(EngineStartTest, EmptyConfiguredWorkFolder) {
  Json c = layout.config_json();
  c["work_dir"] = "";
  layout.write_config(c);
  // With an empty configured folder the shared file becomes "../../tolvo_database.db", which
  // reaches the layout's file only when engine_dir is the current folder.
  CurrentFolder here(layout.engine_dir);
  {
    // A separate folder for the argument shows the split: engine_data.db lands here, while the
    // logs land in the current folder.
    core::test_support::TempDir own;
    Engine engine(layout.config_path, 1, own.path.string(), schemas_of(), std::nullopt, without_daemon());
    EXPECT_TRUE(engine.started());
    EXPECT_TRUE(fs::is_regular_file(own.path / "engine_data.db"));
    EXPECT_EQ(engine.dataset_manager().ds_collection().db_name(), "../../tolvo_database.db");
    EXPECT_TRUE(fs::is_directory(layout.engine_dir + "/logs"));
  }
  // Neither an empty nor a missing folder makes the constructor throw: it logs one critical line
  // and leaves the engine not started, so callers have to ask started().
  for (const std::string& arg : {std::string(""), layout.service_dir + "/no_such_folder"}) {
    SCOPED_TRACE(arg);
    LevelCapture capture;
    Engine engine(layout.config_path, 1, arg, schemas_of());
    EXPECT_FALSE(engine.started());
    EXPECT_THAT(capture.at("CRITICAL"), ElementsAre("invalid work dir: " + arg));
    EXPECT_FALSE(fs::exists(arg + "/engine_data.db"));
    // quit and the destructor return at once on a half-built engine, also when called twice.
    engine.quit();
    engine.quit();
  }
}

TEST_F(EngineStartTest, ConfiguredWorkFolderThatDoesNotExistYetIsCreatedWithItsLogs) {
  Json c = layout.config_json();
  // Two levels are missing at first; the test makes only "fresh" itself and leaves "engine" to the
  // constructor.
  c["work_dir"] = layout.engine_dir + "/fresh/engine";
  // The shared file is two levels above the configured folder: copy the layout's one there.
  fs::create_directories(layout.engine_dir + "/fresh");
  // fresh/engine/../../tolvo_database.db leads to engine_dir/tolvo_database.db. On POSIX such a
  // path resolves only once fresh/engine exists, so the folder has to be made before the shared
  // file is opened.
  fs::copy_file(layout.db_path, layout.engine_dir + "/tolvo_database.db");
  layout.write_config(c);
  Engine engine(layout.config_path, 1, "", schemas_of(), std::nullopt, without_daemon());
  EXPECT_TRUE(engine.started());
  EXPECT_TRUE(fs::is_directory(layout.engine_dir + "/fresh/engine/logs"));
  EXPECT_EQ(engine.work_dir(), layout.engine_dir + "/fresh/engine");
}

// Both engines are built without the without_daemon() argument that other tests pass. The first is
// ended by its destructor alone, the second by explicit calls.
TEST_F(EngineStartTest, DestroyingARunningEngineEndsItsThread) {
  layout.write_config(layout.config_json());
  const auto start = std::chrono::steady_clock::now();
  {
    Engine engine(layout.config_path, 1, "", schemas_of());
    EXPECT_TRUE(engine.started());
  }
  // A generous bound: it is there to catch a shutdown that waits out some long interval, not to
  // measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  Engine engine(layout.config_path, 1, "", schemas_of());
  engine.quit();
  engine.quit();
  engine.wait();  // returns at once after quit
}

// ---- restart recovery

Json stored_task(const std::string& id, int state) {
  // The para value has no part in recovery; it is there so that the test can see that a rewritten
  // record keeps its other fields.
  return Json{{"id", id}, {"schema_id", kSchemaId}, {"state", state}, {"para", {{"k", 1}}}};
}

// Seeds the engine's store, starts an engine on it, and then checks the restore list, the stored
// documents and the log. States 4, 6, 100 and 101 become 13, state 17 becomes 18, and the
// remaining rows stay as they are.
TEST_F(EngineStartTest, RecoveryFollowsTheStoredStates) {
  layout.write_config(layout.config_json());
  auto store = layout.engine_store();
  // state -> what recovery makes of it (nullopt: removed)
  const std::vector<std::pair<int, int>> kept = {{4, 13}, {6, 13}, {100, 13}, {101, 13}, {17, 18},
                                                 {11, 11}, {12, 12}, {13, 13}, {18, 18}, {-14, -14}, {9, 9}, {-1, -1}};
  // The id carries the state, so state -14 is stored as "t-14" and each later check can find its
  // record from the number alone.
  for (const auto& [state, _] : kept) ASSERT_TRUE(store->insert_one(stored_task("t" + std::to_string(state), state)));
  // Unreadable records: one with an id (deleted), one without (logged and kept).
  ASSERT_TRUE(store->insert_one(Json{{"id", "bad"}, {"state", 4}}));
  // The credentials value is a marker: the log line about this record must appear without it.
  ASSERT_TRUE(store->insert_one(Json{{"state", 6}, {"schema_id", kSchemaId}, {"credentials", "hidden"}}));

  LevelCapture capture;
  {
    Engine engine(layout.config_path, 1, "", schemas_of(), std::nullopt, without_daemon());
    // Only changed states are listed: 4 to 13 gives "tasks.t4.state": 13, while 11 to 11 gives no
    // entry. Five of the twelve rows change.
    Json expected = Json::object();
    for (const auto& [state, becomes] : kept)
      if (state != becomes) expected["tasks.t" + std::to_string(state) + ".state"] = becomes;
    EXPECT_EQ(engine.restore_list(), expected);
    EXPECT_EQ(engine.engine_state().free_slots(), 1);  // restored tasks take no slot
  }
  for (const auto& [state, becomes] : kept) {
    auto doc = store->find_one(Json{{"id", "t" + std::to_string(state)}});
    ASSERT_TRUE(doc) << state;
    EXPECT_EQ((*doc)["state"], becomes) << state;
    EXPECT_EQ((*doc)["para"], (Json{{"k", 1}}));
  }
  EXPECT_FALSE(store->find_one(Json{{"id", "bad"}}));
  // t6 has moved to state 13 by now, so the one document still in state 6 is the record without an
  // id, which recovery cannot address.
  EXPECT_EQ(store->find_many(Json{{"state", 6}})->size(), 1u);

  const auto infos = capture.at("INFO");
  EXPECT_THAT(infos, Contains("found task t4 in state 4, put it to interrupted state."));
  EXPECT_THAT(infos, Contains("found task t101 in state 101, put it to interrupted state."));
  // The step from 17 to 18 is made without the "found task" line that the interrupted tasks get.
  EXPECT_THAT(infos, Not(Contains(HasSubstr("t17"))));
  const auto errors = capture.at("ERROR");
  // The record named "bad" gives one error, and the one without an id gives two: that it is
  // invalid, and that it stays in the store.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], StartsWith(R"(invalid task properties: {"id": "bad", "state": 4}; error: )"));
  EXPECT_THAT(errors[1], HasSubstr("invalid task properties: "));
  EXPECT_THAT(errors[1], Not(HasSubstr("hidden")));
  EXPECT_EQ(errors[2], "task record without a usable id is left in the store");

  // A second restart finds nothing left to recover.
  capture.clear();
  // The changed records now hold 13 or 18, which recovery leaves alone. The record without an id
  // is still there, so this check looks at the restore list and the info lines, not at the errors.
  Engine again(layout.config_path, 1, "", schemas_of(), std::nullopt, without_daemon());
  EXPECT_EQ(again.restore_list().size(), 0u);
  EXPECT_THAT(capture.at("INFO"), Not(Contains(HasSubstr("found task"))));
}

TEST_F(EngineStartTest, EmptyEngineStoreGivesNothingToRestore) {
  layout.write_config(layout.config_json());
  Engine engine(layout.config_path, 2, "", schemas_of(), std::nullopt, without_daemon());
  EXPECT_EQ(engine.restore_list(), Json::object());
  // The result is dereferenced first: an empty store has to answer with an empty list and not with
  // none.
  EXPECT_TRUE(engine.task_store().find_many(Json::object())->empty());
}

// ---- the log file: the process logger is made once per process, so these run in a child.

class EngineLogFileDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child, which therefore starts without
  // the logger and threads that earlier tests left in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A file that cannot be opened gives an empty string, so the searches in the caller fail instead
// of the read.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The inner block destroys the engine before the file is read; std::exit would not do so, as it
// skips the destructors of local objects. The child reports its verdict through the exit code, 0
// or 1.
TEST_F(EngineLogFileDeathTest, TheLogFileIsInTheWorkFolderAndGetsDebugLines) {
  EXPECT_EXIT(
      {
        ServiceLayout l;
        l.write_config(l.config_json());
        {
          Engine engine(l.config_path, 1, "", schemas_of(), std::nullopt, without_daemon());
          TLOG_DEBUG("a debug line");
        }
        const std::string text = read_all(l.engine_dir + "/logs/tolvo_engine.log");
        const bool ok = text.find(" - tolvo_engine - Engine - ENGINE " + std::string(kEngineId) + " is started ---") !=
                            std::string::npos &&
                        text.find("a debug line") != std::string::npos && text.find(kCredential) == std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Shows the order inside the constructor: the configured folder and the log file are made first,
// and the absent schemas are refused after that.
TEST_F(EngineLogFileDeathTest, MissingSchemasFailAfterTheLogFileIsSetUp) {
  EXPECT_EXIT(
      {
        ServiceLayout l;
        Json c = l.config_json();
        c["work_dir"] = l.engine_dir + "/new";
        l.write_config(c);
        bool ok = false;
        try {
          Engine engine(l.config_path, 1, "", std::nullopt);
        } catch (const std::invalid_argument& e) {
          ok = std::string(e.what()) == "schemas must be provided";
        }
        ok = ok && fs::is_regular_file(l.engine_dir + "/new/logs/tolvo_engine.log");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- deep JSON: each depth in a child, so that a stack overflow fails its own case.

// The configuration with an undeclared key nested so that the whole text is `depth` levels deep.
std::string config_text_of_depth(const ServiceLayout& l, size_t depth) {
  // The outer object counts as one level, so the array gets depth - 1. substr(1) drops the opening
  // brace of the dumped configuration, whose keys then follow "deep" in the same object.
  const std::string text = l.config_json().dump();
  return "{\"deep\": " + core::test_support::nested_array_text(depth - 1) + ", " + text.substr(1);
}

// Whether the engine starts; the exact refusal `message` answers false, anything else ends the
// child with 2.
bool engine_starts(const ServiceLayout& l, const std::string& message) {
  try {
    Engine engine(l.config_path, 1, "", schemas_of(), std::nullopt, without_daemon());
    return engine.started();
  } catch (const std::invalid_argument& e) {
    // The whole message is compared, not a prefix, so that a refusal for another reason does not
    // pass as the depth limit.
    if (e.what() == message) return false;
    std::fprintf(stderr, "refused with: %s\n", e.what());
  }
  // Reached only after a refusal with another message. _Exit runs no exit handlers and no
  // destructors of static objects; stderr is unbuffered, so the line above is already out.
  std::_Exit(2);
}

TEST_F(EngineLogFileDeathTest, DeepConfigurationFileIsRefusedWhileParsed) {
  core::test_support::expect_depth_ladder("config.json", [](size_t depth) {
    // This fixture's SetUp does not create the logger, so the callback does it before it builds an
    // engine.
    ensure_process_logger();
    ServiceLayout l;
    l.write_text(config_text_of_depth(l, depth));
    return engine_starts(l, "invalid configuration file: nested deeper than 1000 levels");
  });
}

// The nesting sits inside the sealed text, where the configuration file shows only a string. The
// file itself stays shallow, and the refusal has to come from parsing the opened plaintext.
TEST_F(EngineLogFileDeathTest, DeepAccessPlaintextIsRefusedWhileParsed) {
  core::test_support::expect_depth_ladder("access plaintext", [](size_t depth) {
    ensure_process_logger();
    ServiceLayout l;
    const std::string access = l.access_json().dump();
    const std::string plain = "{\"deep\": " + core::test_support::nested_array_text(depth - 1) + ", " + access.substr(1);
    Json c = l.config_json();
    // The deep text is sealed as a plain string, so the test never parses or dumps the nesting
    // itself.
    c["access"] = *core::make_token(core::derive_token_key(kEngineId), plain).value;
    l.write_config(c);
    return engine_starts(l, "invalid access string: nested deeper than 1000 levels");
  });
}

// ---- records

TEST(EngineRecordTypes, SchemaExceptionAndExtra) {
  // An absent id reads as empty text and an absent task_type as none, but a task_type that is
  // present and empty is refused.
  EXPECT_EQ(TaskSchema(Json{{"id", "s"}, {"task_type", "DemoTask"}}).task_type(), "DemoTask");
  EXPECT_EQ(TaskSchema(Json::object()).id(), "");
  EXPECT_FALSE(TaskSchema(Json{{"id", "s"}}).task_type());
  try {
    TaskSchema(Json{{"task_type", ""}});
    ADD_FAILURE();
  } catch (const core::ValidationError& e) {
    EXPECT_THAT(e.what(), HasSubstr("task_type must be provided"));
  }
  EngineException ex(EngineExceptionCode::TASK_CREATION_FAILED, "no room");
  EXPECT_EQ(int(ex.code), -100);
  EXPECT_EQ(ex.message, "no room");

  // Two objects are made so that the change to the first can be seen not to reach the second, as
  // it would if they shared one default list.
  EngineConfigurationExtra a, b;
  Json runtime = a.get("runtime_dirs");
  runtime.push_back("x");
  a.set("runtime_dirs", runtime);
  EXPECT_EQ(a.runtime_dirs(), std::vector<std::string>{"x"});
  EXPECT_TRUE(b.runtime_dirs().empty());
  // The nested braces build a list with a single object in it. That object gives only a target, so
  // the level read below is the default.
  EngineConfigurationExtra c(Json{{"verbose", {{{"target", "t"}}}}});
  ASSERT_EQ(c.verbose().size(), 1u);
  EXPECT_EQ(c.verbose()[0].level(), 20);
  EXPECT_EQ(int(EngineType::INVALID), 100000);
}

// ---- the task store over the shared collection

TEST_F(EngineStartTest, TaskManagerUpdatesOneTaskDocument) {
  // The nested progress and the state are there to be left alone by the updates below.
  ASSERT_TRUE(layout.tasks->insert_one(
      Json{{"id", "t1"}, {"state", 4}, {"progress", {{"total", 0.5}, {"stages", {{"a", 1}}}}}, {"dataset_out", {"d0"}}}));
  EngineTaskManager tm(layout.tasks);
  EXPECT_EQ(tm.append_dataset_out("missing", "d1"), 0);
  EXPECT_EQ(tm.append_dataset_out("t1", "d1"), 1);
  // A push does not look for duplicates: the same id goes in twice and both calls count one
  // changed document.
  EXPECT_EQ(tm.append_dataset_out("t1", "d1"), 1);
  EXPECT_EQ((*layout.tasks->find_one(Json{{"id", "t1"}}))["dataset_out"], (Json{"d0", "d1", "d1"}));
  // The dotted path replaces the total alone; a "progress" key holding a new object would have
  // dropped the stages with it.
  EXPECT_EQ(tm.update_task("t1", Json{{"progress.total", 0.75}}), 1);
  EXPECT_EQ(tm.update_task("t1", Json{{"dataset_out", Json::array()}}), 1);
  // Comparing the whole document shows that the state and the stages came through the four updates
  // that hit it.
  EXPECT_EQ(*layout.tasks->find_one(Json{{"id", "t1"}}),
            (Json{{"id", "t1"}, {"state", 4}, {"progress", {{"total", 0.75}, {"stages", {{"a", 1}}}}},
                  {"dataset_out", Json::array()}}));
  EXPECT_EQ(tm.update_task("missing", Json{{"state", 1}}), 0);
  // The updates for the unknown id changed nothing and also inserted nothing, so the collection
  // still holds one document.
  EXPECT_EQ(layout.tasks->find_many(Json::object())->size(), 1u);

  // ClientTask does not keep undeclared fields, so extra_field is gone as soon as the record is
  // built.
  ClientTask ct(Json{{"schema_id", kSchemaId}, {"state", 4}, {"extra_field", 1}});
  EXPECT_FALSE(ct.has("extra_field"));
}

}  // namespace
}  // namespace tolvo::engine
