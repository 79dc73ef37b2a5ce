// The engine manager's and the task manager's consoles: their output, byte for byte against the
// golden files, for the command tables and their edge cases.
#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "tolvo/core/manager/manager_test_support.h"
#include "tolvo/core/manager/schema_test_support.h"

namespace tolvo::core::testing {
namespace {

using namespace std::chrono_literals;

// Opened in binary mode so that line ends are compared as they are in the file. A missing golden
// file is reported by name, and the test goes on with an empty text.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/tolvo/core/manager/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Adding 100 keeps the last part at three digits for n from 0 to 899, so the ids have a fixed
// length of 25 and sort by n: tid(4) ends in 104.
std::string tid(int n) { return "9" + std::string(21, '0') + std::to_string(100 + n); }

const std::string kE1 = "0123456789abcdef0123456789abcdef";
const std::string kE2 = "fedcba9876543210fedcba9876543210";


class ConsoleTest : public ManagerFixture {
 public:
  // Called by each test and not from SetUp, because the managers take up stored engines and tasks
  // when they are constructed, so seeding usually comes first. The task manager needs the engine
  // manager's pointer, and _attach then closes the circle the other way.
  void build() {
    em = std::make_unique<EngineManager>(engines_store, tmp.file("engines"));
    SchemaRunnerSettings settings;
    settings.timeout = 3000ms;
    tm = std::make_unique<TaskManager>(em.get(), dm.get(), tasks_store, tmp.file("tasks"), settings);
    em->_attach(tm.get(), dm.get());
  }
  // Joins the output of all lines into one text. If a command throws, that text is lost, so tests
  // of exceptions call cli with a stream of their own.
  std::string em_cli(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const auto& line : lines) em->cli(line, out);
    return out.str();
  }
  std::string tm_cli(const std::vector<std::string>& lines) {
    std::ostringstream out;
    for (const auto& line : lines) tm->cli(line, out);
    return out.str();
  }
  std::vector<Json> tasks() { return tm->get_task_all(); }
};

// Commands without arguments, in another letter case or unknown must only print; none of them may
// register an engine.
TEST_F(ConsoleTest, EngineListAndRefusals) {
  build();
  EXPECT_EQ(em_cli({"list"}), golden("em_list_empty.txt"));
  EXPECT_EQ(em_cli({"reg", "unreg", "LIST", "Reg x.py", "Unreg x", "bogus", "dump"}), golden("em_messages.txt"));
  EXPECT_EQ(em->engine_count(), 0);
}

TEST_F(ConsoleTest, EngineListOfStoredEnginesAndUnregister) {
  Json first = engine_doc(kE1, {{"s_first", "x = 1"}});
  first["credential_sha256"] = std::string(64, 'a');  // never printed
  seed_engines({first, engine_doc(kE2, {{"s_third", "x = 3"}})});
  build();
  em->_get_engine(kE2)->set_state(EngineState(Json{{"login_state", 0}, {"free_slots", 2}, {"reserved", 1}}));
  EXPECT_EQ(em_cli({"list", "list x y"}), golden("em_list_two.txt"));
  // Only the first id counts: kE1 leaves the store, while kE2 stays although it is named too, and
  // nothing is printed about it.
  EXPECT_EQ(em_cli({"unreg " + kE1 + " " + kE2}), "");
  EXPECT_EQ(em_cli({"list"}), golden("em_list_after_unreg.txt"));
  EXPECT_EQ(engines_store->find_one(Json{{"id", kE1}}), std::nullopt);
  EXPECT_NE(engines_store->find_one(Json{{"id", kE2}}), std::nullopt);
}

TEST_F(ConsoleTest, EngineRegistrationFromTwoFiles) {
  build();
  const std::string a = tmp.file("a.py"), b = tmp.file("b.py");
  std::ofstream(a) << "id = 'schema_one'\nname = 'One'\ndescription = 'first'\n";
  std::ofstream(b) << "id = 'schema_two'\nname = 'Two'\ndescription = 'second'\n";
  // Two spaces and a tab between the words show that any run of blanks separates arguments. Both
  // files end up as schemas of one engine, not of two.
  EXPECT_EQ(em_cli({"reg  " + a + "\t" + b}), "");
  auto list = em->engines();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front()->task_schemas().size(), 2u);
  EXPECT_THAT(tm->task_schema_ids(), ::testing::ElementsAre("schema_one", "schema_two"));
  const std::string listed = em_cli({"list"});
  EXPECT_EQ(listed, "There are 1 registered engines.\n0. engine_id: " + list->front()->id() +
                        "; online: False; free_slots: 0\n");
  // A schema file that cannot be read (a folder) goes back to the caller.
  EXPECT_THROW(em->cli("reg " + tmp.file("missing.py") + " " + tmp.path().string()), std::exception);
  EXPECT_EQ(em->engines()->size(), 1u);
}

TEST_F(ConsoleTest, TaskListings) {
  // The tasks on an engine name a registered one, so that construction leaves them as they are.
  seed_engines({engine_doc(kE1, {{"schema_a", "x = 1"}})});
  seed_tasks({
      task_doc(tid(0), TaskState::QUEUING, "schema_a", {{"progress", {{"total", -1.0}}}}),
      task_doc(tid(1), TaskState::RUNNING, "schema_a",
               {{"progress", {{"total", 0.456}, {"stages", nullptr}}}, {"engine_id", kE1}}),
      task_doc(tid(2), TaskState::PAUSED, "schema_b", {{"engine_id", kE1}}),  // null progress
      task_doc(tid(3), TaskState::FINISHED, "schema_a", {{"progress", {{"total", 1}}}}),
      task_doc(tid(4), TaskState::WAITING_FOR_DATASET, "schema_b"),
      task_doc(tid(5), TaskState::ASSIGNING, "schema_b", {{"progress", {{"total", 0.125}}}, {"engine_id", kE1}}),
  });
  build();
  EXPECT_EQ(tm_cli({"list"}), golden("tm_list.txt"));
  EXPECT_EQ(tm_cli({"list all"}), golden("tm_list_all.txt"));
  // Leading blanks, wider gaps and words after "all" change nothing, but an unknown word in the
  // place of "all" is answered with a message, as the next line checks.
  EXPECT_EQ(tm_cli({"  list   all  more"}), golden("tm_list_all.txt"));
  EXPECT_EQ(tm_cli({"list foo", "create a b", "List", "bogus all"}), golden("tm_messages.txt"));
}

TEST_F(ConsoleTest, TaskListingEmptyAndStoppedByAnInvalidDocument) {
  build();
  EXPECT_EQ(tm_cli({"list"}), golden("tm_list_empty.txt"));
  // Seeded after build(), so the listing must read the store at the time of the command. The
  // second task has the schema id "short", which the record refuses.
  seed_tasks({task_doc(tid(0), TaskState::QUEUING), task_doc(tid(9), TaskState::RUNNING, "short"),
              task_doc(tid(8), TaskState::RUNNING)});
  // A separate stream keeps what was printed before the exception, which is what the golden file
  // holds.
  std::ostringstream out;
  EXPECT_THROW(tm->cli("list", out), RecordError);
  EXPECT_EQ(out.str(), golden("tm_list_stopped.txt"));
}

TEST_F(ConsoleTest, SchemaTableInInsertionOrder) {
  seed_engines({engine_doc(kE1, {{"s_first", "x = 1"}, {"s_second", "x = 2"}}),
                engine_doc(kE2, {{"s_third", "x = 3"}, {"s_first", "x = 4"}})});
  build();
  EXPECT_EQ(tm_cli({"schema"}), golden("tm_schema.txt"));
  // Both engines bring s_first. The one seeded later wins, so the text is "x = 4" and not "x = 1".
  EXPECT_EQ(*tm->task_schema("s_first"), "x = 4");

  em.reset();
  tm.reset();
  // With no engines stored, a newly built task manager knows no schemas: the table is filled from
  // the stored engines.
  engines_store->delete_many(Json::object());
  build();
  EXPECT_EQ(tm_cli({"schema"}), "");
}

TEST_F(ConsoleTest, CreateTasks) {
  build();
  tm->_set_task_schema("open_schema", kOpenSchema);
  EXPECT_EQ(tm_cli({"create open_schema ds1"}), "missing parameters\n");
  EXPECT_TRUE(tasks().empty());

  EXPECT_EQ(tm_cli({"create open_schema ds1 {\"a\":1}"}), "");
  std::vector<Json> made = tasks();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["schema_id"], "open_schema");
  EXPECT_EQ(made[0]["dataset_in"], Json::array({"ds1"}));
  EXPECT_EQ(made[0]["para"], (Json{{"a", 1}}));

  // The last word is the number of tasks, so this adds three to the one above. Null parameters are
  // accepted and left out of the stored task.
  EXPECT_EQ(tm_cli({"create open_schema ds2 null 3"}), "");
  made = tasks();
  ASSERT_EQ(made.size(), 4u);
  std::set<std::string> ids;
  for (const Json& t : made) ids.insert(t["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 4u);
  // Starts at 1 because the first task comes from the earlier command and has parameters.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(made[i]["dataset_in"], Json::array({"ds2"}));
    EXPECT_FALSE(made[i].contains("para"));
  }

  // Counts that are not decimal integers, and counts of none.
  EXPECT_EQ(tm_cli({"create open_schema ds1 {} x", "create open_schema ds1 {} 1.5",
                    "create open_schema ds1 {} 99999999999999999999"}),
            "missing parameters\nmissing parameters\nmissing parameters\n");
  // 0 and -2 are proper integers, so there is no message; they just create nothing.
  EXPECT_EQ(tm_cli({"create open_schema ds1 {} 0", "create open_schema ds1 {} -2"}), "");
  // Parameters that are not JSON, not an object, or a schema id of the wrong length: thrown to
  // the caller before any task is created.
  std::ostringstream out;
  EXPECT_THROW(tm->cli("create open_schema ds1 {bad", out), std::invalid_argument);
  // Nesting past the bound is refused while parsing, before any copy could recurse that deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(tm->cli("create open_schema ds1 {\"a\":" + deep + "}", out), std::invalid_argument);
  EXPECT_THROW(tm->cli("create open_schema ds1 [1] 2", out), RecordError);
  EXPECT_THROW(tm->cli("create short ds1 {}", out), RecordError);
  EXPECT_EQ(out.str(), "");
  // Still the four tasks from before: even the refused command with a count of 2 left none behind.
  EXPECT_EQ(tasks().size(), 4u);
}

}  // namespace
}  // namespace tolvo::core::testing
