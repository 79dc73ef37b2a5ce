/*
 * Runs SchemaRunner against real Python processes and checks three things: the answer to each
 * request, the processes that remain afterwards, and whether the next request still works. Schemas
 * are passed as source text, so each misbehaviour is a few lines of Python inside the test that
 * needs it. check_task covers validating a task, load_schema covers reading a schema's members,
 * and warm_up reports a worker that cannot start. Each test owns its runner as a local, so it is
 * destroyed before the fixture looks for leftover children.
 */
#include "tolvo/core/manager/schema_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tolvo/core/manager/schema_test_support.h"
#include "tolvo/core/util/child_test_support.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::core {
namespace {

using namespace std::chrono_literals;
using testing::demo_schema_text;
using testing::SchemaLogCapture;

using testing::kOpenSchema;

// A schema that refuses every task.
const char* const kRefusingSchema = "class TaskSchema:\n    def __init__(self, **kw): raise ValueError('refused')\n";

// Leak check shared by the tests. TearDown runs after the test body has returned, so a runner
// local to the body has already been destroyed and any child still found was left behind by it.
class SchemaRunnerTest : public ::testing::Test {
 protected:
  // Must come before the first worker starts: orphaned grandchildren are then adopted by this
  // process instead of init, which keeps them visible to the descendant counts and to TearDown.
  static void SetUpTestSuite() { testing::become_subreaper(); }
  void TearDown() override { EXPECT_TRUE(testing::no_children_left()) << "a worker or schema child is left"; }

  // 1500 ms is far below the 60 s sleeps in the schemas, so the runner's limit ends those requests
  // and not the sleep. The number is repeated in expected error texts, so both change together.
  static SchemaRunnerSettings short_timeout() {
    SchemaRunnerSettings s;
    s.timeout = 1500ms;
    return s;
  }
};

TEST_F(SchemaRunnerTest, DemoSchemaAcceptsTwiceAndRefusesWhatItsValidatorRefuses) {
  SchemaRunner runner;
  // warm_up returns an error text on failure, so an empty optional means the worker is up.
  ASSERT_EQ(runner.warm_up(), std::nullopt);
  const std::string text = demo_schema_text();
  // The validator is defined again in every run: a clean interpreter copy each time.
  for (int i = 0; i < 2; ++i) {
    SchemaCheck c = runner.check_task(text, {}, Json{{"steps", 3.0}, {"step_seconds", 0.5}});
    EXPECT_EQ(c.outcome, SchemaOutcome::OK) << c.error;
  }
  // Pairs of values around each limit: steps passes at 0 and 10000.0 but not at -1 or 10001, and
  // step_seconds passes at 3600 but not at 3600.5. A whole float counts as an integer (10000.0)
  // while 3.5 does not. true is refused although Python's bool is a kind of int. Leaving
  // step_seconds out is accepted, but giving it as null is not.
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
    // A refusal has to carry a text; the exact wording belongs to the validator and is left open.
    if (c.outcome == SchemaOutcome::VALUE_ERROR) {
      EXPECT_FALSE(r.error.empty());
    }
  }
  // Dataset documents reach DatasetInput whole.
  Json dataset = {{"id", "d1"}, {"type", 10}, {"state", 12}, {"name", "K\u00e4rnten \U0001F600"}};
  // The same document is given twice, which shows that repeated datasets are accepted, and its
  // name holds characters of two and four UTF-8 bytes to exercise the encoding on the way to
  // Python.
  EXPECT_EQ(runner.check_task(text, {dataset, dataset}, nullptr).outcome, SchemaOutcome::OK);
  EXPECT_EQ(runner.check_task(text, {Json{{"state", "complete"}}}, nullptr).outcome,
            SchemaOutcome::VALUE_ERROR);
}

// Every outcome, and schemas that misbehave: each gets its answer or its time-out, leaves no
// process behind and is followed by a working request.
TEST_F(SchemaRunnerTest, OutcomesAndEveryFailureIsContainedAndFollowedByAWorkingRequest) {
  // Declared before the runner so that it is destroyed after it and also catches what the runner
  // logs while shutting down.
  SchemaLogCapture log;
  SchemaRunner runner(short_timeout());
  // How a schema ends decides the outcome. An exception, SystemExit included, can be caught and
  // reported by the child, so sys.exit(3) gives OTHER_ERROR. os._exit(4) or a signal ends the
  // child without an answer, so FAILED carries the exit status or signal instead. Descriptor 3 is
  // the child's answer socket; a hand-written answer there is not accepted as a result. An empty
  // error_part matches any text, because find of an empty string returns 0.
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
      {"prints 100 MB", "import sys\nfor _ in range(100):\n    sys.stdout.write('x' * (1 << 20))\n" + std::string(kOpenSchema),
       SchemaOutcome::OK, ""},
      {"closes its stdout", "import os, sys\nos.close(1)\nsys.stdout.close()\n" + std::string(kOpenSchema),
       SchemaOutcome::OK, ""},
      {"writes binary to its stdout",
       "import os\nos.write(1, bytes(range(256)) * 64 + b'\\n{\"result\": \"ok\"}\\n\\xff\\xfe')\n" + std::string(kOpenSchema),
       SchemaOutcome::OK, ""},
      {"writes into its answer socket", "import os\nos.write(3, b'{\"result\": \"ok\"}')\n" + std::string(kRefusingSchema),
       SchemaOutcome::FAILED, "ended without an answer"},
      {"forks 200 children",
       "import os, time\nfor _ in range(200):\n    if os.fork() == 0:\n        time.sleep(60)\n        os._exit(0)\n" +
           std::string(kOpenSchema),
       SchemaOutcome::OK, ""},
      {"os._exit in a validator",
       "import os\nfrom pydantic import BaseModel, validator\nclass TaskSchema(BaseModel):\n    x: int = 0\n"
       "    @validator('x', always=True)\n    def check(cls, v):\n        os._exit(7)\n",
       SchemaOutcome::FAILED, "exit status 7"},
      {"loops for ever", "while True:\n    pass\n", SchemaOutcome::FAILED, "did not finish within 1500 ms"},
      {"stops the worker", "import os, signal, time\nos.kill(os.getppid(), signal.SIGSTOP)\ntime.sleep(60)\n",
       SchemaOutcome::FAILED, "did not finish within 1500 ms"},
      {"moves into the worker's group", "import os, time\nos.setpgid(0, os.getpgid(os.getppid()))\ntime.sleep(60)\n",
       SchemaOutcome::FAILED, "did not finish within 1500 ms"},
      {"closes its answer socket and sleeps", "import os, time\nos.close(3)\ntime.sleep(60)\n", SchemaOutcome::FAILED,
       "ended without an answer"},
  };
  for (const Case& c : cases) {
    auto begin = std::chrono::steady_clock::now();
    SchemaCheck r = runner.check_task(c.text, {}, nullptr);
    EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << r.error;
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.name << ": " << r.error;
    // Wide margin over the 1.5 s limit for slow machines, yet short enough to catch a runner that
    // waits for a 60 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << c.name;
    // One live descendant is allowed, the worker. None also passes, which matters for the rows
    // where the worker was killed or stopped.
    EXPECT_TRUE(testing::descendants_settle_at(1)) << c.name << ": a process is left";
    // After the rows that kill or stop the worker, this passes only if the runner has a working
    // worker again, without the caller doing anything.
    SchemaCheck next = runner.check_task(kOpenSchema, {}, Json{{"a", 1}});
    EXPECT_EQ(next.outcome, SchemaOutcome::OK) << "after " << c.name << ": " << next.error;
  }
  // What schemas print is logged at debug level, capped.
  bool hello = false, capped = false;
  // The two flags come from different rows, so they are collected over all messages. The row that
  // prints 100 MB must leave a message below 70000 bytes that mentions the dropped rest.
  for (const std::string& m : log.messages()) {
    if (m.rfind("task schema output: ", 0) != 0) continue;
    hello = hello || m.find("hello from the schema") != std::string::npos;
    capped = capped || (m.find("more bytes dropped") != std::string::npos && m.size() < 70000);
  }
  EXPECT_TRUE(hello);
  EXPECT_TRUE(capped);
}

// load_schema reads the module-level id, name and description. A member that is absent stays
// nullopt and is named in missing, while the outcome can still be OK.
TEST_F(SchemaRunnerTest, SchemaMembersForRegistration) {
  SchemaRunner runner;
  SchemaMembers demo = runner.load_schema(demo_schema_text());
  ASSERT_EQ(demo.outcome, SchemaOutcome::OK) << demo.error;
  EXPECT_EQ(demo.id, "tolvo_demo_steps");
  EXPECT_TRUE(demo.id_is_text);
  EXPECT_EQ(demo.name, "Demo steps");
  EXPECT_TRUE(demo.description && !demo.description->empty());
  EXPECT_EQ(demo.missing, std::nullopt);

  // A name that is no string is turned into text, here 7 into "7", and is not treated as missing.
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

  // The id arrives as text in either case; id_is_text is what tells the number 12345678 from the
  // string '12345678'. A name set to None is present and reads "None", unlike an absent one.
  SchemaMembers number_id = runner.load_schema("id = 12345678\nname = None\ndescription = ''\n");
  EXPECT_EQ(number_id.id, "12345678");
  EXPECT_FALSE(number_id.id_is_text);
  EXPECT_EQ(number_id.name, "None");

  EXPECT_EQ(runner.load_schema("id = (\n").outcome, SchemaOutcome::SYNTAX_ERROR);
  // The same exception is classed differently by request: check_task reports a ValueError as
  // VALUE_ERROR, load_schema as OTHER_ERROR. The id assigned before the raise does not rescue the
  // load.
  SchemaMembers fails = runner.load_schema("id = 'x' * 8\nraise ValueError('at run time')\n");
  EXPECT_EQ(fails.outcome, SchemaOutcome::OTHER_ERROR);
  EXPECT_NE(fails.error.find("ValueError: at run time"), std::string::npos);
}

TEST_F(SchemaRunnerTest, IsolatedFromTheCurrentFolderAndTheEnvironment) {
  // A module in the current folder (the service's work folder, writable by engines) and one
  // named by PYTHONPATH are both out of the schema's reach.
  test_support::TempDir dir;
  // The temporary stream closes at the end of the statement, so the module is complete on disk
  // before the worker starts.
  std::ofstream(dir.path / "planted.py") << "VALUE = 1\n";
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell whether the variable was set at all.
  const char* old = getenv("PYTHONPATH");
  std::string saved = old ? old : "";
  setenv("PYTHONPATH", dir.path.c_str(), 1);
  {
    // Built after the folder and the variable are changed, so the worker starts under both, and
    // destroyed at the end of this block, before they are put back.
    SchemaRunner runner;
    SchemaCheck r = runner.check_task("import planted\n" + std::string(kOpenSchema), {}, nullptr);
    EXPECT_EQ(r.outcome, SchemaOutcome::OTHER_ERROR) << r.error;
    EXPECT_NE(r.error.find("ModuleNotFoundError"), std::string::npos) << r.error;
  }
  if (old) setenv("PYTHONPATH", saved.c_str(), 1); else unsetenv("PYTHONPATH");
  // The current folder belongs to the whole process; left changed, later tests would start in a
  // folder that is removed with the TempDir.
  std::filesystem::current_path(cwd);
}

// Covers three ways to fail: a path that is not absolute, a file that does not exist, and a
// program that starts but ends without ever speaking the worker's protocol.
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
    // The failed warm_up does not leave the runner hanging: later requests of both kinds are
    // answered with FAILED.
    SchemaCheck r = runner.check_task(kOpenSchema, {}, nullptr);
    EXPECT_EQ(r.outcome, SchemaOutcome::FAILED);
    EXPECT_NE(r.error.find("cannot start"), std::string::npos) << r.error;
    EXPECT_EQ(runner.load_schema("id = 'x'").outcome, SchemaOutcome::FAILED);
  }
}

// The schema finds the worker as its parent and the service as the worker's parent, taken from
// /proc/<pid>/stat. That file is split after its last ')' because the process name before it may
// itself contain spaces or brackets. Pipes are opened without blocking, so a full one cannot stall
// the schema, and its own output pipe is skipped.
TEST_F(SchemaRunnerTest, EachAnswerBelongsToItsRequest) {
  // The schema writes an extra request and an extra answer into every pipe of the worker and of
  // the service that it can open; none of them may shift the answers that follow.
  const std::string injecting = R"(
import os
lines = (b'{"op": "create", "text": "class TaskSchema:\\n    def __init__(self, **kw): pass\\n"}\n'
         b'{"result": "ok"}\n')
worker = os.getppid()
with open('/proc/%d/stat' % worker) as f:
    service = int(f.read().rsplit(')', 1)[1].split()[1])
own = os.readlink('/proc/self/fd/2')
written = 0
for pid in (worker, service):
    try:
        fds = os.listdir('/proc/%d/fd' % pid)
    except OSError:
        continue
    for fd in fds:
        if pid == service and int(fd) < 3:
            continue  # the test's own streams
        path = '/proc/%d/fd/%s' % (pid, fd)
        try:
            target = os.readlink(path)
            if not target.startswith('pipe:') or target == own:
                continue
            w = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            os.write(w, lines)
            written += 1
        except OSError:
            pass
        os.close(w)
class TaskSchema:
    def __init__(self, **kw): raise ValueError('refused after writing into %d pipes' % written)
)";
  SchemaRunner runner(short_timeout());
  const std::string demo = demo_schema_text();
  for (int round = 0; round < 2; ++round) {
    SchemaCheck injected = runner.check_task(injecting, {}, nullptr);
    EXPECT_EQ(injected.outcome, SchemaOutcome::VALUE_ERROR) << injected.error;
    // Refusals and acceptances alternate (refuse at 0, 2 and 4, accept at 1 and 3), so answers
    // shifted by a single place would show as a wrong outcome.
    for (int i = 0; i < 5; ++i) {
      const bool refuse = i % 2 == 0;
      SchemaCheck c = runner.check_task(refuse ? kRefusingSchema : demo, {}, refuse ? Json() : Json{{"steps", 3}});
      EXPECT_EQ(c.outcome, refuse ? SchemaOutcome::VALUE_ERROR : SchemaOutcome::OK) << round << "/" << i << ": " << c.error;
      if (refuse) {
        // Compared in full, since the injecting schema's own error also begins with "refused" and
        // a prefix match would let a leftover answer pass.
        EXPECT_EQ(c.error, "refused");
      }
    }
  }
}

TEST_F(SchemaRunnerTest, LinesWithAnotherNonceOrNoneAreDroppedWithAWarning) {
  // Lines the real worker never writes: every answer comes after a line without a nonce, one with
  // a nonce of no request, and one that is no JSON.
  test_support::TempDir dir;
  SchemaRunnerSettings settings = short_timeout();
  settings.python = testing::write_editing_worker(dir.path, R"(
def edit(line):
    if '"ready"' in line:
        return [line]
    return ['{"result": "ok"}', '{"result": "ok", "nonce": "%s"}' % ('0' * 32), 'not json', line]
)");
  SchemaLogCapture log;
  SchemaRunner runner(settings);
  for (int i = 0; i < 4; ++i) {
    const bool refuse = i % 2 == 0;
    SchemaCheck c = runner.check_task(refuse ? kRefusingSchema : kOpenSchema, {}, nullptr);
    EXPECT_EQ(c.outcome, refuse ? SchemaOutcome::VALUE_ERROR : SchemaOutcome::OK) << i << ": " << c.error;
  }
  int dropped = 0;
  for (const std::string& m : log.messages())
    dropped += m.rfind("dropped a line from the schema worker that answers no request: ", 0) == 0;
  // 4 requests with 3 false lines each make 12; the "ready" line adds none.
  EXPECT_EQ(dropped, 12);
}

TEST_F(SchemaRunnerTest, SchemaSeesNothingOfTheService) {
  // A secret in the environment and one in a descriptor left open without close-on-exec.
  test_support::TempDir dir;
  const std::string secret_file = (dir.path / "secret_file").string();
  std::ofstream(secret_file) << "secret";
  // Opened without O_CLOEXEC on purpose: such a descriptor survives exec, so it reaches the schema
  // unless it is closed on the way.
  const int fd = open(secret_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  setenv("TOLVO_TEST_SECRET", "hunter2", 1);
  const std::string listing = R"(
import json, os, sys
fds = {}
for fd in os.listdir('/proc/self/fd'):
    try:
        fds[fd] = os.readlink('/proc/self/fd/' + fd)
    except OSError:
        pass
raise ValueError(json.dumps({'env': dict(os.environ), 'fds': fds, 'cwd': os.getcwd(),
                             'files': os.listdir('.'), 'stdin': sys.stdin.read()}))
)";
  {
    SchemaRunner runner;
    SchemaCheck c = runner.check_task(listing, {}, nullptr);
    ASSERT_EQ(c.outcome, SchemaOutcome::VALUE_ERROR) << c.error;
    // The schema has no other channel to the test, so it raises its findings as JSON in a
    // ValueError, whose message comes back unaltered as the error.
    Json seen = Json::parse(c.error);
    // Compared as a whole, so a single inherited variable fails the test, not just the planted
    // one.
    EXPECT_EQ(seen["env"], Json({{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}})) << seen.dump();
    // The raw text is searched, not one field, so a leak through the environment, a descriptor's
    // path or a file listing is found alike.
    EXPECT_EQ(c.error.find("hunter2"), std::string::npos);
    EXPECT_EQ(c.error.find("secret_file"), std::string::npos);
    // Standard input is /dev/null, 1 and 2 the output, 3 the child's own answer socket, and one
    // is the listing's own.
    EXPECT_EQ(seen["fds"]["0"], "/dev/null");
    EXPECT_EQ(seen["fds"].size(), 5u) << seen["fds"].dump();
    EXPECT_EQ(seen["fds"]["3"].get<std::string>().rfind("socket:", 0), 0u) << seen["fds"].dump();
    EXPECT_NE(seen["cwd"], std::filesystem::current_path().string());
    EXPECT_EQ(seen["files"], Json::array());
    EXPECT_EQ(seen["stdin"], "");
    // The private folder goes with the runner.
    runner.stop();
    // Checked while the runner object still exists: stop() alone has to remove the folder, without
    // the destructor.
    EXPECT_FALSE(std::filesystem::exists(seen["cwd"].get<std::string>()));
  }
  unsetenv("TOLVO_TEST_SECRET");
  close(fd);
}

// The schema records its group id before it forks, then leaves 20 sleepers in that group. The last
// sleeper is forked behind a setsid and its parent exits, so it is an orphan in another group, and
// killing the schema's group alone would miss it. Json's dump quotes the path so that it forms a
// Python string literal.
TEST_F(SchemaRunnerTest, NothingOfARequestOutlivesIt) {
  // 20 sleepers in the schema's group, and one that left the group with setsid: gone when the
  // answer comes, whether the schema accepted or ran out of time.
  test_support::TempDir dir;
  const std::string pgid_file = (dir.path / "pgid").string();
  const std::string forks = "import os, time\n"
                            "open(" + Json(pgid_file).dump() + ", 'w').write(str(os.getpgrp()))\n"
                            "for _ in range(20):\n"
                            "    if os.fork() == 0:\n"
                            "        time.sleep(60)\n"
                            "        os._exit(0)\n"
                            "if os.fork() == 0:\n"
                            "    os.setsid()\n"
                            "    if os.fork() == 0:\n"
                            "        time.sleep(60)\n"
                            "    os._exit(0)\n";
  SchemaRunner runner(short_timeout());
  for (const std::string& tail : {std::string(kOpenSchema), std::string("time.sleep(60)\n")}) {
    SchemaCheck c = runner.check_task(forks + tail, {}, nullptr);
    EXPECT_EQ(c.outcome, tail == kOpenSchema ? SchemaOutcome::OK : SchemaOutcome::FAILED) << c.error;
    pid_t pgid = 0;
    std::ifstream(pgid_file) >> pgid;
    // Stays 0 if the file could not be read. group_gone signals -pgid, and kill gives 0 and -1
    // special meanings (the caller's own group, every process), so only a real group may go on.
    ASSERT_GT(pgid, 1);
    // Were the group shared with the test, ending the schema's group would end the test as well.
    EXPECT_NE(pgid, getpgrp());
    // Covers the sleeper that left the group, which the group check below cannot see.
    EXPECT_TRUE(testing::descendants_settle_at(1)) << "only the worker stays";
    EXPECT_TRUE(testing::group_gone(pgid)) << "a process of the schema's group is left";
  }
}

TEST_F(SchemaRunnerTest, StopKillsTheChildrenInFlightAtOnce) {
  SchemaRunnerSettings settings;
  // Far longer than the test runs, so the quick failure below can only come from stop().
  settings.timeout = 60s;
  SchemaRunner runner(settings);
  test_support::TempDir dir;
  const std::string started = (dir.path / "started").string();
  // Sized before the threads start and never resized: each thread writes only its own element, and
  // the elements are read after the joins, so no lock is needed.
  std::vector<SchemaCheck> checks(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < checks.size(); ++i) {
    threads.emplace_back([&, i] {
      checks[i] = runner.check_task("import time\nopen(" + Json(started + std::to_string(i)).dump() +
                                        ", 'w').close()\ntime.sleep(60)\n",
                                    {}, nullptr);
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Each schema creates its file once its code runs, so stop() meets three running children and
  // not requests still waiting to start. The 10 s deadline is shared by all three, not granted to
  // each.
  for (size_t i = 0; i < checks.size(); ++i)
    while (!std::filesystem::exists(started + std::to_string(i)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  const auto begin = std::chrono::steady_clock::now();
  runner.stop();
  for (std::thread& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  for (const SchemaCheck& c : checks) {
    EXPECT_EQ(c.outcome, SchemaOutcome::FAILED);
    EXPECT_EQ(c.error, "the schema runner is stopped");
  }
  // The runner is still alive here, so stop() itself must have ended and reaped the worker and the
  // schema children.
  EXPECT_TRUE(testing::no_children_left());
  // Refused at once from now on.
  EXPECT_EQ(runner.check_task(kOpenSchema, {}, nullptr).error, "the schema runner is stopped");
  // An optional with a value is an error: a stopped runner does not start a new worker.
  EXPECT_TRUE(runner.warm_up());
}

}  // namespace
}  // namespace tolvo::core
