#include "tolvo/core/camera/exiftool.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tolvo/core/camera/camera_test_support.h"
#include "tolvo/core/util/json_depth_test_support.h"

namespace tolvo::cameras {
namespace {

using namespace std::chrono_literals;
using namespace tolvo::cameras::testing;

class ExifToolTest : public ::testing::Test {
 protected:
  // As a subreaper this process inherits grandchildren whose parent has died, which lets the check
  // in TearDown find them too.
  static void SetUpTestSuite() { become_subreaper(); }
  void TearDown() override { EXPECT_TRUE(no_children_left()) << "a child or grandchild is left"; }

  static ExifToolSettings standin_settings(const std::string& mode) {
    ExifToolSettings s;
    s.executable = standin(mode);
    // Short limits keep the hanging modes quick. The 1000 appears again in the error texts
    // StandInFailures expects, so change both together.
    s.idle_timeout = 1000ms;
    s.stop_grace = 200ms;
    return s;
  }
};

TEST_F(ExifToolTest, RealExifToolReadsTheFixtures) {
  std::vector<std::string> paths;
  for (const char* name : {"Apple.jpg", "GPS.jpg", "Canon.jpg"}) paths.push_back((fixture_images() / name).string());
  ExifToolRun run = run_exiftool_batch(ExifToolSettings{}, paths);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.answer.size(), 3u);
  // The answer pairs with the request through SourceFile, which repeats the path exactly as it was
  // sent.
  EXPECT_EQ(run.answer[0]["SourceFile"], paths[0]);
  EXPECT_EQ(run.answer[0]["EXIF:Make"], "Apple");  // group names and numeric values
  EXPECT_EQ(run.answer[0]["EXIF:Orientation"], 1);
  EXPECT_EQ(run.answer[2]["SourceFile"], paths[2]);
}

// Without paths the batch command is left out, so success here rests on start, the version query
// and stop alone.
TEST_F(ExifToolTest, NoPathsStillStartsAndStops) {
  ExifToolRun run = run_exiftool_batch(ExifToolSettings{}, {});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.answer.empty());
}

TEST_F(ExifToolTest, MissingFileGivesStatusOneAndTheOthers) {
  std::string good = (fixture_images() / "Nikon.jpg").string();
  ExifToolRun run = run_exiftool_batch(ExifToolSettings{}, {"/nonexistent/x.jpg", good});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.answer.size(), 1u);
  EXPECT_EQ(run.answer[0]["SourceFile"], good);
  EXPECT_NE(run.errors.find("File not found"), std::string::npos) << run.errors;

  // With no readable file left there is no output, and the same status 1 that was tolerated above
  // now fails the run.
  run = run_exiftool_batch(ExifToolSettings{}, {"/nonexistent/x.jpg"});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "execute returned a non-zero exit status: 1");
}

TEST_F(ExifToolTest, ExecutableNeverComesFromTheCurrentFolder) {
  TempDir dir;
  fs::path marker = dir.path / "ran";
  fs::path fake = dir.path / "exiftool";
  // The fake leaves a marker file when it runs, so even a run whose result looks right is caught
  // if it started the wrong program.
  std::ofstream(fake) << "#!/bin/sh\ntouch " << marker.string() << "\nexit 1\n";
  // Without the execute permission the fake could not run anyway, and the test would prove
  // nothing.
  fs::permissions(fake, fs::perms::owner_all);
  fs::path cwd = fs::current_path();
  const char* old_path = getenv("PATH");
  // Copied before the loop, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_path ? old_path : "";
  fs::current_path(dir.path);

  struct Case {
    std::string path_env;
    std::string executable;
    std::string error;
  } cases[] = {
      {":.:/usr/bin", "exiftool", ""},  // the empty and "." entries are skipped: /usr/bin's runs
      {":.", "exiftool", "\"exiftool\" is not found, on path or as absolute path"},
      {"/usr/bin", "./exiftool", "\"./exiftool\" is not found, on path or as absolute path"},
      {"", "/usr/bin/exiftool", ""},
      {"/usr/bin", "/nonexistent/exiftool", "\"/nonexistent/exiftool\" is not found, on path or as absolute path"},
  };
  for (const Case& c : cases) {
    setenv("PATH", c.path_env.c_str(), 1);
    ExifToolSettings settings;
    settings.executable = c.executable;
    ExifToolRun run = run_exiftool_batch(settings, {});
    // EXPECT rather than ASSERT: an early return would skip restoring PATH and the current folder
    // for the tests that follow.
    EXPECT_EQ(run.ok, c.error.empty()) << c.path_env << " " << c.executable;
    EXPECT_EQ(run.error, c.error);
  }
  setenv("PATH", saved.c_str(), 1);
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ExifToolTest, StandInFailures) {
  const std::string batch = "/x/a.jpg";
  struct Case {
    std::string mode;
    // early_exit lists two texts because the exit may be noticed while starting or only once a
    // command waits for its answer.
    std::vector<std::string> errors;  // one of these
  } cases[] = {
      {"early_exit", {"exiftool did not execute successfully", "exiftool ended before it answered"}},
      {"old_version",
       {"Error retrieving Exiftool info.  Is your Exiftool version ('exiftool -ver') >= required version "
        "('12.15')?"}},
      {"garbage", {"execute_json received invalid JSON output from exiftool"}},
      {"hang", {"exiftool gave no answer for 1000 ms"}},
      {"grandchild", {"exiftool gave no answer for 1000 ms"}},
      {"exit_at_batch", {"exiftool ended before it answered"}},
      {"bad_status", {"Exiftool returned a status that is not an integer: =x="}},
  };
  for (const Case& c : cases) {
    auto begin = std::chrono::steady_clock::now();
    ExifToolRun run = run_exiftool_batch(standin_settings(c.mode), {batch});
    EXPECT_FALSE(run.ok) << c.mode;
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), run.error), c.errors.end())
        << c.mode << ": " << run.error;
    // A hanging mode should cost about 1000 ms of silence plus at most 200 ms of grace, so 5 s
    // leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << c.mode;
    // TearDown checks this as well, but only here can a leftover process be tied to its mode.
    EXPECT_TRUE(no_children_left()) << c.mode;
  }
}

TEST_F(ExifToolTest, StopOfAChildThatNoLongerReadsTakesOnlyTheGrace) {
  // A batch larger than the pipe fills it: the batch times out, and the quit request that
  // follows finds no room either. Stopping must then cost the grace period, not another idle
  // limit.
  ExifToolSettings settings = standin_settings("deaf");
  // A longer idle limit sets the two outcomes well apart: about 3.2 s when stopping costs only the
  // grace, 6 s when it waits for a second idle limit.
  settings.idle_timeout = 3000ms;
  // Each path has 107 characters and a line end, so 2000 of them make 216,000 bytes, more than the
  // 64 KiB a Linux pipe holds by default.
  std::vector<std::string> paths(2000, "/x/" + std::string(100, 'p') + ".jpg");
  auto begin = std::chrono::steady_clock::now();
  ExifToolRun run = run_exiftool_batch(settings, paths);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "exiftool gave no answer for 3000 ms");
  EXPECT_LT(took, 5500ms);  // one idle limit and the grace; two idle limits would be 6 s
}

TEST_F(ExifToolTest, StandInAnswersThatStillCount) {
  // A full error pipe does not block the reader.
  ExifToolRun run = run_exiftool_batch(standin_settings("noisy"), {"/x/a.jpg"});
  ASSERT_TRUE(run.ok) << run.error;
  // The full 1 MiB must arrive, with the status echo already taken off.
  EXPECT_EQ(run.errors.size(), 1048576u);

  // Two files asked for and one answered: the run still counts, and status 1 is how the caller
  // learns that something is absent.
  run = run_exiftool_batch(standin_settings("status_one"), {"/x/a.jpg", "/x/b.jpg"});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.answer.size(), 1u);
  EXPECT_EQ(run.answer[0]["SourceFile"], "/x/a.jpg");
}

// An answer nested past the bound is refused while it is parsed, like text that is no JSON.
TEST_F(ExifToolTest, DeepAnswerLadder) {
  core::test_support::expect_depth_ladder("exiftool answer", [](size_t depth) {
    setenv("TOLVO_STANDIN_DEPTH", std::to_string(depth).c_str(), 1);
    ExifToolRun run = run_exiftool_batch(standin_settings("deep"), {"/x/a.jpg"});
    // The ladder reads false as "refused for its depth". A timeout or a failed start would pass
    // for a refusal, so any other error ends the process at once.
    if (!run.ok && run.error != "execute_json received invalid JSON output from exiftool") {
      std::fprintf(stderr, "unexpected failure: %s\n", run.error.c_str());
      std::_Exit(2);
    }
    return run.ok && run.answer.size() == 1;
  });
}

}  // namespace
}  // namespace tolvo::cameras
