/*
 * Checks line formatting, thresholds, propagation and rotation on loggers and handlers built
 * locally, then the process logger that create_logger sets up. CollectingHandler keeps formatted
 * lines in memory, while the rotation cases hand records straight to a file handler in a temporary
 * folder. The process logger can be created once per process, so its cases pass a body to
 * run_child inside a death test. A failed CHILD_CHECK ends that child with code 1, and the parent
 * compares the exit code and the complete standard error text. Cases that touch process-wide state
 * in the parent, such as the root logger or TZ, put it back.
 */
#include "tolvo/core/model/logging_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tolvo/core/model/logging_test_support.h"
#include "tolvo/core/model/verbose_config.h"
#include "tolvo/core/util/console.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using log_testing::read_file;
using log_testing::TempDir;

// Overrides only emit(), so the base class still applies the threshold and the format; each entry
// is a finished line ending in "\n". The vector is read without a lock, so use it only where no
// other thread is logging.
class CollectingHandler : public LogHandler {
 public:
  std::vector<std::string> lines;

 protected:
  void emit(const std::string& line) override { lines.push_back(line); }
};

// Simulates a write failure: the exception leaves emit() and has to be stopped before it reaches
// the code that logs.
class ThrowingHandler : public LogHandler {
 protected:
  void emit(const std::string&) override { throw std::runtime_error("disk on fire"); }
};

// Binary mode keeps the byte count exact for the size checks. The stream closes on return, so the
// bytes are in the file before a handler opens it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A member function shows that __func__ gives just "run", without the class name or signature.
struct Widget {
  void run(Logger& lg) { lg.log(WARNING, __func__, "widget ran"); }
};

// Goes to the root logger as long as nothing in this process has called create_logger; the test
// below relies on that.
void refresh_items() { TLOG_WARNING("items refreshed"); }

// Groups are logger name, function and message. The function may be empty, and the final \n is
// part of the pattern because regex_match has to cover the whole string.
const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (\S+) - (\S*) - (.*)\n)");

TEST(LogFormat, DefaultLineCarriesTimeNameBareFunctionAndMessage) {
  Logger root("root", WARNING, nullptr);
  Logger lg("global_logger", DEBUG, &root);
  auto h = std::make_shared<CollectingHandler>();
  lg.add_handler(h);
  Widget().run(lg);
  ASSERT_EQ(h->lines.size(), 1u);
  std::smatch m;
  // The match results point into the matched string, so lines[0] must stay alive and unchanged
  // while m is read.
  ASSERT_TRUE(std::regex_match(h->lines[0], m, kLine)) << h->lines[0];
  EXPECT_EQ(m[1], "global_logger");
  EXPECT_EQ(m[2], "run");
  EXPECT_EQ(m[3], "widget ran");

  // The macros pass the bare name of the enclosing function; the _AS forms an explicit one.
  auto root_handler = std::make_shared<CollectingHandler>();
  root_logger().add_handler(root_handler);
  refresh_items();
  [] { TLOG_ERROR_AS("monitor_loop", "tick"); }();
  // Detached before the assertions: a failing ASSERT returns at once and would leave the handler
  // on the shared root logger for later tests.
  root_logger().remove_handler(root_handler);
  ASSERT_EQ(root_handler->lines.size(), 2u);
  ASSERT_TRUE(std::regex_match(root_handler->lines[0], m, kLine)) << root_handler->lines[0];
  EXPECT_EQ(m[1], "root");
  EXPECT_EQ(m[2], "refresh_items");
  ASSERT_TRUE(std::regex_match(root_handler->lines[1], m, kLine)) << root_handler->lines[1];
  EXPECT_EQ(m[2], "monitor_loop");
}

TEST(LogFormat, AscTimeIsLocalTimeWithMilliseconds) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether TZ was set at all.
  const std::string saved = old ? old : "";
  CollectingHandler h;
  h.set_format("%(asctime)s");
  const LogRecord record{INFO, "n", "f", "m", 1706611414123};  // 2024-01-30 10:43:34.123 UTC
  setenv("TZ", "UTC0", 1);
  tzset();
  const std::string utc = h.format(record);
  // POSIX offsets count westwards, so -5:30 means 5 h 30 min ahead of UTC: 10:43:34 becomes
  // 16:13:34. tzset() makes the change take effect for later local time conversions.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  const std::string ist = h.format(record);
  const std::string early = h.format({INFO, "n", "f", "m", 1706611414007});
  // An unset TZ is removed again rather than set to "", which would not select the system's
  // default zone.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(utc, "2024-01-30 10:43:34,123\n");
  EXPECT_EQ(ist, "2024-01-30 16:13:34,123\n");
  EXPECT_EQ(early, "2024-01-30 16:13:34,007\n");
}

TEST(LogFormat, OtherKeysFlagsAndUnknownText) {
  CollectingHandler h;
  h.set_format("%(levelname)-8s|%(levelno)s|%(msecs)03d|%(name)5s|%%|%(unknown)s|%(funcName)s|%(message)");
  // "INFO" is padded on the right to 8 characters, "lg" on the left to 5, and 1706611414007 leaves
  // 7 ms, written as 007. The unknown key and the closing "%(message)", which lacks its conversion
  // letter, come out unchanged.
  EXPECT_EQ(h.format({INFO, "lg", "f", "m", 1706611414007}), "INFO    |20|007|   lg|%|%(unknown)s|f|%(message)\n");
  h.set_format("%(levelname)s %(levelno)d %(message)s");
  EXPECT_EQ(h.format({CRITICAL, "lg", "f", "m", 0}), "CRITICAL 50 m\n");
  EXPECT_EQ(h.format({25, "lg", "f", "m", 0}), "Level 25 25 m\n");
  // A message with bytes that are not UTF-8 is written with U+FFFD in their place.
  EXPECT_EQ(h.format({WARNING, "lg", "f", "bad \xff byte", 0}), "WARNING 30 bad \xEF\xBF\xBD byte\n");
}

// Each handler applies its own threshold; records pass on to the parent's handlers, whose
// logger threshold does not filter them.
TEST(LogHandlers, LevelsAndPropagation) {
  Logger root("root", WARNING, nullptr);
  Logger lg("global_logger", DEBUG, &root);
  auto info = std::make_shared<CollectingHandler>();
  info->set_level(INFO);
  auto error = std::make_shared<CollectingHandler>();
  error->set_level(ERROR);
  auto at_root = std::make_shared<CollectingHandler>();
  lg.add_handler(info);
  lg.add_handler(error);
  lg.add_handler(error);  // added once only
  root.add_handler(at_root);
  EXPECT_EQ(lg.handlers().size(), 2u);
  lg.debug("d", "f");
  lg.info("i", "f");
  lg.warning("w", "f");
  lg.error("e", "f");
  lg.fatal("c", "f");
  // All five calls pass the logger's DEBUG threshold. The INFO handler drops only the debug record
  // (4 left), the ERROR handler keeps error and fatal (2), and the root's handler, still at
  // NOTSET, receives all 5 despite the root's WARNING.
  EXPECT_EQ(info->lines.size(), 4u);
  EXPECT_EQ(error->lines.size(), 2u);
  EXPECT_EQ(at_root->lines.size(), 5u);
  // The root itself drops records under its threshold.
  root.info("dropped", "f");
  EXPECT_EQ(at_root->lines.size(), 5u);
  root.remove_all_handlers();
  EXPECT_TRUE(root.handlers().empty());
}

TEST(LogHandlers, LastResortOnlyWithoutAnyHandler) {
  Logger root("root", WARNING, nullptr);
  Logger lg("global_logger", DEBUG, &root);
  testing::internal::CaptureStderr();
  // Passes the logger's own DEBUG threshold but is below WARNING, the lowest level that is written
  // when there are no handlers.
  lg.info("not shown", "f");
  lg.warning("careful", "f");
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed, so the bare message gets U+FFFD
  // in its place too.
  lg.fatal("bad \xc3", "f");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "careful\nbad \xEF\xBF\xBD\n");

  // A handler anywhere, even one whose threshold drops the record, ends the last resort.
  auto strict = std::make_shared<CollectingHandler>();
  strict->set_level(CRITICAL);
  root.add_handler(strict);
  testing::internal::CaptureStderr();
  lg.error("kept quiet", "f");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(strict->lines.empty());
}

TEST(LogHandlers, FailingHandlerDoesNotReachTheCaller) {
  Logger lg("global_logger", DEBUG, nullptr);
  auto after = std::make_shared<CollectingHandler>();
  // The failing handler is added first, so the second one gets the record only if the exception is
  // contained per handler and does not end the whole loop.
  lg.add_handler(std::make_shared<ThrowingHandler>());
  lg.add_handler(after);
  EXPECT_NO_THROW(lg.error("still logged", "f"));
  EXPECT_EQ(after->lines.size(), 1u);
}

TEST(LogHandlers, Kinds) {
  TempDir dir;
  ConsoleLogHandler console;
  RotatingFileLogHandler file((dir.path / "a.log").string(), 100, 2);
  EXPECT_TRUE(console.is_stream_handler());
  EXPECT_FALSE(console.is_file_handler());
  EXPECT_TRUE(file.is_stream_handler());
  EXPECT_TRUE(file.is_file_handler());
  EXPECT_TRUE(fs::exists(dir.path / "a.log"));  // created when the handler is made
}

TEST(VerboseConfigRecord, DefaultsConversionAndTolerantReaders) {
  VerboseConfig empty;
  EXPECT_EQ(empty.to_json().dump(), R"({"target":"","level":20})");
  VerboseConfig given(Json{{"target", "engine"}, {"level", 10.0}});
  EXPECT_EQ(given.target(), "engine");
  EXPECT_EQ(given.level(), DEBUG);
  // Comparing level() with DEBUG would not reveal a stored 10.0; this checks that the constructor
  // converted the value itself to an integer.
  EXPECT_TRUE(given.get("level").is_number_integer());
  EXPECT_THROW(VerboseConfig(Json{{"level", "DEBUG"}}), ValidationError);
  given.set("level", "loud");  // stored unchecked; the reader must not throw
  EXPECT_EQ(given.level(), INFO);
}

// The record only views the text, so the caller's string must outlive the handle() call. Time 0
// does no harm because the rotation tests format the message alone.
LogRecord message_record(std::string_view text) { return {INFO, "n", "f", text, 0}; }

// A file at `before` bytes and one line of `line` bytes (with its "\n") under a limit of 1000.
TEST(RotatingFile, RotatesWhenSizePlusLineReachesTheLimit) {
  struct Case {
    size_t before;
    size_t line;
    bool rotates;
  } cases[] = {
      {940, 100, true},   // 60 bytes short, a record of 100 characters
      {900, 100, true},   // the record would end exactly at the limit
      {899, 100, false},  // one byte below
      {0, 1500, false},   // an empty file has nothing to keep
  };
  for (const auto& c : cases) {
    // A new folder per case, so that a ".1" file from an earlier case cannot be taken for a
    // rotation.
    TempDir dir;
    const fs::path log = dir.path / "tolvo_engine.log";
    const std::string old_content(c.before, 'o');
    write_file(log, old_content);
    // Opened after the file has its content, so bytes written before the handler existed must
    // count towards the limit.
    RotatingFileLogHandler h(log.string(), 1000, 10);
    h.set_format("%(message)s");
    // One character less than the wanted line, as the format adds the "\n".
    const std::string message(c.line - 1, 'n');
    h.handle(message_record(message));
    SCOPED_TRACE(testing::Message() << c.before << " + " << c.line);
    if (c.rotates) {
      EXPECT_EQ(read_file(fs::path(log.string() + ".1")), old_content);
      EXPECT_EQ(read_file(log), message + "\n");
    } else {
      EXPECT_FALSE(fs::exists(log.string() + ".1"));
      EXPECT_EQ(read_file(log), old_content + message + "\n");  // opened for appending
    }
  }
}

TEST(RotatingFile, BackupsShiftAndTheOldestIsDropped) {
  TempDir dir;
  const std::string log = (dir.path / "x.log").string();
  RotatingFileLogHandler h(log, 3, 3);
  h.set_format("%(message)s");
  // Each line is 3 bytes, equal to the limit. L1 goes into an empty file without rotation, then L2
  // to L5 rotate once each; the fourth rotation pushes L1 out past ".3".
  for (const char* m : {"L1", "L2", "L3", "L4", "L5"}) h.handle(message_record(m));
  EXPECT_EQ(read_file(log), "L5\n");
  EXPECT_EQ(read_file(log + ".1"), "L4\n");
  EXPECT_EQ(read_file(log + ".2"), "L3\n");
  EXPECT_EQ(read_file(log + ".3"), "L2\n");
  EXPECT_FALSE(fs::exists(log + ".4"));
}

TEST(RotatingFile, OpenFailureThrows) {
  EXPECT_THROW(RotatingFileLogHandler("/nonexistent-folder/x.log", 100, 1), std::system_error);
}

// A file that cannot be reopened after rotation drops records quietly and recovers later.
TEST(RotatingFile, LostFolderDropsRecordsWithoutFailing) {
  TempDir dir;
  const fs::path sub = dir.path / "logs";
  fs::create_directory(sub);
  const std::string log = (sub / "x.log").string();
  RotatingFileLogHandler h(log, 10, 2);
  h.set_format("%(message)s");
  // 11 bytes with its "\n", already over the limit of 10, so the next record calls for a rotation
  // and thus a reopening, which fails once the folder is gone.
  h.handle(message_record("first line"));
  fs::remove_all(sub);
  EXPECT_NO_THROW(h.handle(message_record("lost")));
  fs::create_directory(sub);
  h.handle(message_record("back"));
  EXPECT_EQ(read_file(log), "back\n");
}

// ---- the process logger: global state, so each case runs in a fresh process.

#define CHILD_CHECK(cond)                                                                  \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      write_stderr("check failed at line " + std::to_string(__LINE__) + ": " #cond "\n"); \
      std::_Exit(1);                                                                       \
    }                                                                                      \
  } while (0)

// The body runs in the child with a temporary folder of its own; the child exits with 0 when
// every CHILD_CHECK held. The "threadsafe" style starts the child as a new process, so the
// child's logger state is fresh whatever the parent did.
template <class Body>
[[noreturn]] void run_child(Body body) {
  {
    // The inner block ends the folder's lifetime before _Exit, which runs no destructors.
    TempDir dir;
    body(dir.path.string());
  }
  std::_Exit(0);
}

class ProcessLoggerDeathTest : public testing::Test {
 protected:
  // Must be set before EXPECT_EXIT starts the child. A child in the "fast" style is a plain fork
  // and would inherit whatever loggers and handlers the parent has.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void log_before_create(const std::string&) {
  CHILD_CHECK(&logger() == &root_logger());
  CHILD_CHECK(root_logger().level() == WARNING);
  // Below the root's WARNING threshold. The parent compares the full standard error text, so a
  // stray line here would fail the case.
  TLOG_INFO("dropped");
  TLOG_WARNING("bare warning");
}

TEST_F(ProcessLoggerDeathTest, BeforeCreateTheRootLoggerWritesBareWarnings) {
  EXPECT_EXIT(run_child(log_before_create), testing::ExitedWithCode(0), testing::StrEq("bare warning\n"));
}

void create_twice(const std::string& dir) {
  // If create_logger left these on the root, propagation would print "hello" three more times.
  for (int i = 0; i < 3; ++i) root_logger().add_handler(std::make_shared<ConsoleLogHandler>());
  create_logger("first");
  CHILD_CHECK(root_logger().handlers().empty());
  CHILD_CHECK(logger().name() == "first");
  // The logger stays at DEBUG while the requested INFO goes to the handler, so handler thresholds
  // can be lowered later without touching the logger.
  CHILD_CHECK(logger().level() == DEBUG);
  CHILD_CHECK(logger().handlers().size() == 1);
  CHILD_CHECK(logger().handlers()[0]->level() == INFO);
  // Differs from the first call in name, file and level, so that any effect shows up in the checks
  // below.
  create_logger("second", dir + "/second.log", true, DEBUG);
  CHILD_CHECK(logger().name() == "first");
  CHILD_CHECK(logger().handlers().size() == 1);
  CHILD_CHECK(logger().handlers()[0]->level() == INFO);
  CHILD_CHECK(!fs::exists(dir + "/second.log"));
  TLOG_DEBUG("not shown");
  TLOG_INFO("hello");
}

TEST_F(ProcessLoggerDeathTest, SecondCreateChangesNothing) {
  EXPECT_EXIT(run_child(create_twice), testing::ExitedWithCode(0),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}"
                                    " - first - create_twice - hello\n"));
}

void create_without_outputs(const std::string&) {
  create_logger("quiet", "", false);
  CHILD_CHECK(logger().name() == "quiet");
  CHILD_CHECK(logger().handlers().empty());
  TLOG_INFO("not shown");
  TLOG_WARNING("careful");
  TLOG_FATAL("giving up");
}

TEST_F(ProcessLoggerDeathTest, NoStreamNoFileLeavesTheLastResort) {
  EXPECT_EXIT(run_child(create_without_outputs), testing::ExitedWithCode(0), testing::StrEq("careful\ngiving up\n"));
}

void levels_by_kind(const std::string& dir) {
  const std::string log = dir + "/app.log";
  create_logger("app", log, true, INFO, "%(levelname)s %(message)s");
  // The vector is a copy but shares the handler objects, so level changes made later are visible
  // through it.
  auto handlers = logger().handlers();
  CHILD_CHECK(handlers.size() == 2);
  CHILD_CHECK(!handlers[0]->is_file_handler() && handlers[1]->is_file_handler());
  // file only: the console keeps INFO
  set_logger_level(DEBUG, true, false);
  CHILD_CHECK(handlers[0]->level() == INFO && handlers[1]->level() == DEBUG);
  // Only the file handler is at DEBUG now, so this line is missing from standard error.
  TLOG_DEBUG("d1");
  // stream true reaches the file handler too, whatever file says
  set_logger_level(WARNING, false, true);
  CHILD_CHECK(handlers[0]->level() == WARNING && handlers[1]->level() == WARNING);
  // Written nowhere: both handlers are at WARNING, and having handlers at all rules out the bare
  // output.
  TLOG_INFO("i1");
  set_logger_level(DEBUG, false, true);
  CHILD_CHECK(handlers[0]->level() == DEBUG && handlers[1]->level() == DEBUG);
  CHILD_CHECK(logger().level() == DEBUG);
  TLOG_DEBUG("d2");
  // Read while the handler still has the file open, so lines must reach it without waiting for a
  // close.
  CHILD_CHECK(read_file(log) == "DEBUG d1\nDEBUG d2\n");
}

TEST_F(ProcessLoggerDeathTest, SetLoggerLevelSelectsHandlersByKind) {
  EXPECT_EXIT(run_child(levels_by_kind), testing::ExitedWithCode(0), testing::StrEq("DEBUG d2\n"));
}

void file_in_missing_folder(const std::string& dir) {
  bool failed = false;
  try {
    create_logger("app", dir + "/missing/app.log");
  } catch (const std::system_error&) {
    failed = true;
  }
  CHILD_CHECK(failed);
  CHILD_CHECK(logger().name() == "app");
  // The console handler was attached before the file failed to open, and it stays.
  CHILD_CHECK(logger().handlers().size() == 1);
  // The path is valid this time, but the logger already exists, so the call does nothing and no
  // file appears.
  create_logger("app", dir + "/app.log");
  CHILD_CHECK(!fs::exists(dir + "/app.log"));
}

TEST_F(ProcessLoggerDeathTest, UnopenableFileFailsButTheLoggerStays) {
  EXPECT_EXIT(run_child(file_in_missing_folder), testing::ExitedWithCode(0), testing::StrEq(""));
}

}  // namespace
}  // namespace tolvo::core
