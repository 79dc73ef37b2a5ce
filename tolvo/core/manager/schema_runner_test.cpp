#include "tolvo/core/manager/schema_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tolvo/core/manager/schema_test_support.h"
#include "tolvo/core/util/child_test_support.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;
using testing::demo_schema_text;
using testing::SchemaLogCapture;

// A schema whose three records accept anything.
const char* const kOpenSchema = R"(
class DatasetInput:
    def __init__(self, **kw): pass
class TaskParameters:
    def __init__(self, **kw): pass
class TaskSchema:
    def __init__(self, **kw): pass
)";

class SchemaRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::become_subreaper(); }
  void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a worker or schema child is left"; }

  static SchemaRunnerSettings short_timeout() {
    SchemaRunnerSettings s;
    s.timeout = 1500ms;
    return s;
  }
};

TEST_F(SchemaRunnerTest, DemoSchemaAcceptsTwiceAndRefusesWhatItsValidatorRefuses) {
  SchemaRunner runner;
  ASSERT_EQ(runner.warm_up(), std::nullopt);
  const std::string text = demo_schema_text();
  // The validator is defined again in every run: a clean interpreter copy each time.
  for (int i = 0; i < 2; ++i) {
    SchemaCheck c = runner.check_task(text, {}, Json{{"steps", 3.0}, {"step_seconds", 0.5}});
    EXPECT_EQ(c.outcome, SchemaOutcome::OK) << c.error;
  }
  struct Case {
    Json para;
    SchemaOutcome outcome;
  } cases[] = {
      {nullptr, SchemaOutcome::OK},
      {Json::object(), SchemaOutcome::OK},
      {Json{{"steps", 0}, {"step_seconds", 3600}, {"unknown", "ignored"}}, SchemaOutcome::OK},
      {Json{{"steps", 10000.0}}, SchemaOutcome::OK},
      {Json{{"steps", 3.5}}, SchemaOutcome::VALUE_ERROR},
      {Json{{"steps", 10001}}, SchemaOutcome::VALUE_ERROR},
      {Json{{"steps", -1}}, SchemaOutcome::VALUE_ERROR},
      {Json{{"steps", true}}, SchemaOutcome::VALUE_ERROR},
      {Json{{"steps", "3"}}, SchemaOutcome::VALUE_ERROR},
      {Json{{"step_seconds", 3600.5}}, SchemaOutcome::VALUE_ERROR},
      {Json{{"step_seconds", -0.1}}, SchemaOutcome::VALUE_ERROR},
      {Json{{"step_seconds", nullptr}}, SchemaOutcome::VALUE_ERROR},
  };
  for (const Case& c : cases) {
    SchemaCheck r = runner.check_task(text, {}, c.para);
    EXPECT_EQ(r.outcome, c.outcome) << c.para.dump() << ": " << r.error;
    if (c.outcome == SchemaOutcome::VALUE_ERROR) {
      EXPECT_FALSE(r.error.empty());
    }
  }
  // Dataset documents reach DatasetInput whole.
  Json dataset = {{"id", "d1"}, {"type", 10}, {"state", 12}, {"name", "K\u00e4rnten \U0001F600"}};
  EXPECT_EQ(runner.check_task(text, {dataset, dataset}, nullptr).outcome, SchemaOutcome::OK);
  EXPECT_EQ(runner.check_task(text, {Json{{"state", "complete"}}}, nullptr).outcome,
            SchemaOutcome::VALUE_ERROR);
}

TEST_F(SchemaRunnerTest, OutcomesAndEveryFailureIsFollowedByAWorkingRequest) {
  SchemaLogCapture log;
  SchemaRunner runner(short_timeout());
  struct Case {
    std::string name;
    std::string text;
    SchemaOutcome outcome;
    std::string error_part;
  } cases[] = {
      {"syntax", "class TaskSchema(:\n", SchemaOutcome::SYNTAX_ERROR, "<string>"},
      {"type error", "raise TypeError('odd type')", SchemaOutcome::VALUE_ERROR, "odd type"},
      {"value error in TaskSchema", "class TaskSchema:\n  def __init__(self): raise ValueError('no')\n",
       SchemaOutcome::VALUE_ERROR, "no"},
      {"no TaskSchema", "x = 1", SchemaOutcome::OTHER_ERROR, "TaskSchema"},
      {"name error", "undefined_name", SchemaOutcome::OTHER_ERROR, "NameError"},
      {"sys.exit", "import sys\nsys.exit(3)", SchemaOutcome::OTHER_ERROR, "SystemExit: 3"},
      {"os._exit", "import os\nos._exit(4)", SchemaOutcome::FAILED, "exit status 4"},
      {"kills itself", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)", SchemaOutcome::FAILED,
       "killed by signal 9"},
      {"kills the worker", "import os, signal\nos.kill(os.getppid(), signal.SIGKILL)\nimport time\ntime.sleep(5)",
       SchemaOutcome::FAILED, "worker ended"},
      {"loops while printing", "while True:\n    print('spam ' * 100)", SchemaOutcome::FAILED,
       "did not finish within 1500 ms"},
      {"sleeps", "import time\ntime.sleep(60)", SchemaOutcome::FAILED, "did not finish"},
      {"prints and reads its input", "import sys\nprint('hello from the schema')\nassert sys.stdin.read() == ''\n" +
       std::string(kOpenSchema), SchemaOutcome::OK, ""},
  };
  for (const Case& c : cases) {
    auto begin = std::chrono::steady_clock::now();
    SchemaCheck r = runner.check_task(c.text, {}, nullptr);
    EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << r.error;
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.name << ": " << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << c.name;
    SchemaCheck next = runner.check_task(kOpenSchema, {}, Json{{"a", 1}});
    EXPECT_EQ(next.outcome, SchemaOutcome::OK) << "after " << c.name << ": " << next.error;
  }
  // What schemas print is logged at debug level, capped.
  bool hello = false, capped = false;
  for (const std::string& m : log.messages()) {
    if (m.rfind("task schema output: ", 0) != 0) continue;
    hello = hello || m.find("hello from the schema") != std::string::npos;
    capped = capped || (m.find("more bytes dropped") != std::string::npos && m.size() < 70000);
  }
  EXPECT_TRUE(hello);
  EXPECT_TRUE(capped);
}

TEST_F(SchemaRunnerTest, SchemaMembersForRegistration) {
  SchemaRunner runner;
  SchemaMembers demo = runner.load_schema(demo_schema_text());
  ASSERT_EQ(demo.outcome, SchemaOutcome::OK) << demo.error;
  EXPECT_EQ(demo.id, "tolvo_demo_steps");
  EXPECT_TRUE(demo.id_is_text);
  EXPECT_EQ(demo.name, "Demo steps");
  EXPECT_TRUE(demo.description && !demo.description->empty());
  EXPECT_EQ(demo.missing, std::nullopt);

  SchemaMembers no_description = runner.load_schema("id = 'abcdefgh'\nname = 7\n");
  ASSERT_EQ(no_description.outcome, SchemaOutcome::OK);
  EXPECT_EQ(no_description.id, "abcdefgh");
  EXPECT_EQ(no_description.name, "7");
  EXPECT_EQ(no_description.description, std::nullopt);
  ASSERT_TRUE(no_description.missing);
  EXPECT_NE(no_description.missing->find("description"), std::string::npos);

  SchemaMembers no_id = runner.load_schema("name = 'n'\ndescription = 'd'\n");
  EXPECT_EQ(no_id.id, std::nullopt);
  EXPECT_EQ(no_id.name, std::nullopt);  // not read once id failed
  ASSERT_TRUE(no_id.missing);
  EXPECT_NE(no_id.missing->find("id"), std::string::npos);

  SchemaMembers number_id = runner.load_schema("id = 12345678\nname = None\ndescription = ''\n");
  EXPECT_EQ(number_id.id, "12345678");
  EXPECT_FALSE(number_id.id_is_text);
  EXPECT_EQ(number_id.name, "None");

  EXPECT_EQ(runner.load_schema("id = (\n").outcome, SchemaOutcome::SYNTAX_ERROR);
  SchemaMembers fails = runner.load_schema("id = 'x' * 8\nraise ValueError('at run time')\n");
  EXPECT_EQ(fails.outcome, SchemaOutcome::OTHER_ERROR);
  EXPECT_NE(fails.error.find("ValueError: at run time"), std::string::npos);
}

TEST_F(SchemaRunnerTest, IsolatedFromTheCurrentFolderAndTheEnvironment) {
  // A module in the current folder (the service's work folder, writable by engines) and one
  // named by PYTHONPATH are both out of the schema's reach.
  test_support::TempDir dir;
  std::ofstream(dir.path / "planted.py") << "VALUE = 1\n";
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  const char* old = getenv("PYTHONPATH");
  std::string saved = old ? old : "";
  setenv("PYTHONPATH", dir.path.c_str(), 1);
  {
    SchemaRunner runner;
    SchemaCheck r = runner.check_task("import planted\n" + std::string(kOpenSchema), {}, nullptr);
    EXPECT_EQ(r.outcome, SchemaOutcome::OTHER_ERROR) << r.error;
    EXPECT_NE(r.error.find("ModuleNotFoundError"), std::string::npos) << r.error;
  }
  if (old) setenv("PYTHONPATH", saved.c_str(), 1); else unsetenv("PYTHONPATH");
  std::filesystem::current_path(cwd);
}

TEST_F(SchemaRunnerTest, WorkerThatCannotStart) {
  SchemaRunnerSettings relative;
  relative.python = "python3";  // never looked up on PATH
  SchemaRunnerSettings missing;
  missing.python = "/nonexistent/python3";
  SchemaRunnerSettings not_python;
  not_python.python = "/bin/true";
  for (const SchemaRunnerSettings& s : {relative, missing, not_python}) {
    SchemaRunner runner(s);
    std::optional<std::string> error = runner.warm_up();
    ASSERT_TRUE(error) << s.python;
    EXPECT_NE(error->find("the schema worker cannot start"), std::string::npos) << *error;
    SchemaCheck r = runner.check_task(kOpenSchema, {}, nullptr);
    EXPECT_EQ(r.outcome, SchemaOutcome::FAILED);
    EXPECT_NE(r.error.find("cannot start"), std::string::npos) << r.error;
    EXPECT_EQ(runner.load_schema("id = 'x'").outcome, SchemaOutcome::FAILED);
  }
}

TEST_F(SchemaRunnerTest, ChildrenEndWithTheWorker) {
  // A schema child that sleeps outlives no stop: the time-out kills the worker's whole group.
  test_support::TempDir dir;
  const std::string pid_file = (dir.path / "pid").string();
  {
    SchemaRunner runner(short_timeout());
    SchemaCheck r = runner.check_task(
        "import os, time\nopen(" + Json(pid_file).dump() + ", 'w').write(str(os.getpid()))\ntime.sleep(60)\n",
        {}, nullptr);
    EXPECT_EQ(r.outcome, SchemaOutcome::FAILED);
    std::ifstream in(pid_file);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // Reaped by this test process (a subreaper) once killed.
    EXPECT_TRUE(testing::no_children_left());
    EXPECT_EQ(kill(child, 0), -1);
  }
}

}  // namespace
}  // namespace tolvo::core
