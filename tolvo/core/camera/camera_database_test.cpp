// The camera manager against the real ExifTool on real images, and against scripted stand-ins.
#include "tolvo/core/camera/camera_database.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tolvo/core/camera/camera_test_support.h"
#include "tolvo/core/util/child_process.h"

namespace tolvo::cameras {
namespace {

using core::Json;
using namespace std::chrono_literals;
using namespace tolvo::cameras::testing;

// Reads until the first empty result. The sequence points to its manager, so the manager has to
// live until this function returns.
std::vector<ImageMetaEntry> drain(ImageMetaSequence sequence) {
  std::vector<ImageMetaEntry> out;
  while (auto e = sequence.next()) out.push_back(std::move(*e));
  return out;
}

// Runs a program to its end; its standard output.
std::string run_program(const std::string& exe, const std::vector<std::string>& args) {
  core::ChildStart s = core::ChildProcess::start(exe, args);
  // A failed start comes back as text, so the caller's check of the output fails and prints the
  // reason.
  if (!s.child) return "cannot start: " + s.error;
  s.child->close_input();
  // The condition is never true, so reading goes on until the program's output ends.
  s.child->read_until([](const std::string&, const std::string&) { return false; });
  s.child->stop(10s);
  // The error output follows the standard output, so a message on either one shows up in a failed
  // assertion.
  return s.child->out() + s.child->err();
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test ends with a check that no process is left behind. On Linux a subreaper becomes the
// parent of orphaned descendants, so a grandchild whose own parent has died can still be found by
// that check.
class CameraDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { become_subreaper(); }
  void TearDown() override { EXPECT_TRUE(no_children_left()) << "a child or grandchild is left"; }

  // Gives a manager whose ExifTool is a script that misbehaves as `mode` says. The idle timeout of
  // 1000 ms appears word for word in the error texts expected below, so both must change together.
  static CameraDatabase standin_manager(const std::string& mode) {
    ExifToolSettings s;
    s.executable = standin(mode);
    s.idle_timeout = 1000ms;
    s.stop_grace = 200ms;
    return CameraDatabase("a", s);
  }

  CameraDatabase manager{"a"};
  LogCapture log;
  TempDir dir;
  // A capture time without a zone is read as local time, so the expected timestamps hold only
  // while this member keeps the zone fixed.
  PinnedTimeZone zone;
};

TEST_F(CameraDatabaseTest, FixtureImagesThroughRealExifTool) {
  // Expected values as `exiftool -j -G -n` reports them; times in the pinned zone.
  struct Case {
    const char* name;
    std::pair<int64_t, int64_t> resolution;
    const char* make;
    const char* model;
    // An empty optional expects that the record has no value at all, not a zero.
    std::optional<double> focal_length;
    double lon, lat, alt;
    std::optional<double> timestamp;
    std::optional<std::string> camera_sn;
    bool thumbnail;
  } cases[] = {
      {"Apple.jpg", {4032, 3024}, "Apple", "iPhone 7", 3.99, -1.45667777777778, 53.3828472222222, 72.36649215,
       1475079485.0, std::nullopt, true},
      {"Canon.jpg", {160, 120}, "Canon", "Canon EOS DIGITAL REBEL", 34.0, 0, 0, 0, 1070516812.0, std::nullopt, false},
      // A focal length of 0 is no focal length; a position without altitude is none.
      {"GPS.jpg", {2400, 1600}, "FUJIFILM", "FinePixS1Pro", std::nullopt, 0, 0, 0, 1026568708.0, std::nullopt, true},
      {"GoPro.jpg", {4000, 3000}, "GoPro", "HERO6 Black", 3.0, -73.9933542999722, 40.6584191999722, 3.983,
       1507021109.0, "C3221324657219", true},
      {"Nikon.jpg", {1600, 1200}, "NIKON", "E775", 8.6, 0, 0, 0, 996663443.0, std::nullopt, true},
      {"Sony.jpg", {3264, 2448}, "SONY", "DSC-F828", 12.5, 0, 0, 0, 1071751893.0, std::nullopt, true},
      {"XMP.jpg", {100, 80}, "FUJIFILM", "FinePix2400Zoom", 6.0, 0, 0, 0, 990290201.0, std::nullopt, false},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back((fixture_images() / c.name).string());
  std::vector<ImageMetaEntry> entries = drain(manager.get_meta_from_image(paths));
  // Stops the test on a wrong count, since the loop below uses the same index for entries, cases
  // and paths.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Case& c = cases[i];
    const ImageMetadata& m = entries[i].metadata;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries[i].index, i);
    EXPECT_EQ(entries[i].path, paths[i]);
    EXPECT_EQ(m.resolution(), c.resolution);
    EXPECT_EQ(m.camera_make(), c.make);
    EXPECT_EQ(m.camera_model(), c.model);
    EXPECT_EQ(m.focal_length(), c.focal_length);
    EXPECT_EQ(m.orientation(), 1);
    // The position is present even for images without one; it then holds zeros, as the Canon and
    // Nikon cases expect.
    EXPECT_EQ(m.gps()->longitude(), c.lon);
    EXPECT_EQ(m.gps()->latitude(), c.lat);
    EXPECT_EQ(m.gps()->altitude(), c.alt);
    EXPECT_EQ(m.timestamp(), c.timestamp);
    EXPECT_EQ(m.camera_sn(), c.camera_sn);
    EXPECT_EQ(m.thumbnail().has_value(), c.thumbnail);
    EXPECT_FALSE(m.rtk_mode());
    // These images yield no calibration of their own, so each one gets the estimate from its size:
    // for Apple.jpg (4032 + 3024) / 2 = 3528.
    ASSERT_TRUE(m.calibration());
    EXPECT_EQ(m.calibration()->source(), CalibrationSource::CALCULATED_EXIF);
    EXPECT_EQ(m.calibration()->value()->fx(), (c.resolution.first + c.resolution.second) / 2.0);
  }
  EXPECT_EQ(entries[0].metadata.lens_model(), "iPhone 7 back camera 3.99mm f/1.8");
  EXPECT_EQ(entries[0].metadata.lens_make(), "Apple");
  EXPECT_TRUE(log.matching("ERROR").empty());
}

TEST_F(CameraDatabaseTest, PairsBySourceFileAndSkipsWhatCannotBePaired) {
  fs::copy_file(fixture_images() / "Nikon.jpg", dir.path / "b.jpg");
  fs::copy_file(fixture_images() / "Canon.jpg", dir.path / "-ver.jpg");  // would be an option if relative
  fs::create_directories(dir.path / "d.jpg");
  fs::copy_file(fixture_images() / "Sony.jpg", dir.path / "d.jpg" / "inner.jpg");
  std::ofstream(dir.path / "text.jpg") << "hello\n";
  std::ofstream(dir.path / "empty.jpg");
  fs::copy_file(fixture_images() / "Apple.jpg", dir.path / "line\nbreak.jpg");
  fs::copy_file(fixture_images() / "GoPro.jpg", dir.path / "S\xc3\xb8rv\xc3\xa1gur \xc3\xa9 .jpg ");
  const std::string d = dir.path.string();

  // The relative names in the request are meant against the temporary folder, so the current
  // folder is changed for the run.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  const std::vector<std::string> request = {
      "b.jpg",                 // 0: relative, read
      "-ver.jpg",              // 1: relative, looks like an option, read
      d + "/missing.jpg",      // 2: no such file
      d + "/d.jpg",            // 3: a folder: its inner file is not asked for
      d + "/text.jpg",         // 4: read, but has no size: skipped by the rules
      d + "/empty.jpg",        // 5: ExifTool reports an error
      d + "/line\nbreak.jpg",  // 6: cannot travel as one line
      d + "/bad\xff.jpg",      // 7: not UTF-8
      "",                      // 8: empty
      d + "/b.jpg",            // 9: read again, by its absolute name
      d + "/S\xc3\xb8rv\xc3\xa1gur \xc3\xa9 .jpg ",  // 10: UTF-8, blanks inside and at the end
  };
  // ExifTool runs inside this call, not when the sequence is made, so the entries must be drained
  // before the folder is changed back.
  std::vector<ImageMetaEntry> entries = drain(manager.get_meta_from_image(request));
  // Restored ahead of the assertions: a failing ASSERT leaves the function at once and would keep
  // later tests in the temporary folder.
  fs::current_path(cwd);

  // Requests 0, 1, 9 and 10 remain. Each entry keeps its place in the request, not its place among
  // the results, and the path as the caller wrote it.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].index, 0u);
  EXPECT_EQ(entries[0].path, "b.jpg");
  EXPECT_EQ(entries[0].metadata.camera_model(), "E775");
  EXPECT_EQ(entries[1].index, 1u);
  EXPECT_EQ(entries[1].path, "-ver.jpg");
  EXPECT_EQ(entries[1].metadata.camera_make(), "Canon");
  // The same file was asked for twice, once by relative and once by absolute name, and each
  // request gets its own entry.
  EXPECT_EQ(entries[2].index, 9u);
  EXPECT_EQ(entries[2].metadata.camera_model(), "E775");
  EXPECT_EQ(entries[3].index, 10u);
  EXPECT_EQ(entries[3].path, request[10]);
  EXPECT_EQ(entries[3].metadata.camera_model(), "HERO6 Black");

  EXPECT_EQ(log.matching("exiftool returned no metadata for '" + d + "/missing.jpg'").size(), 1u);
  // ExifTool goes into a folder it is given and reports the files inside. The inner file matches
  // no request and is dropped, and the folder itself is then left without an answer, hence the two
  // log lines.
  EXPECT_EQ(log.matching("dropped exiftool metadata of a file that was not asked for: '" + d + "/d.jpg/inner.jpg'").size(), 1u);
  EXPECT_EQ(log.matching("exiftool returned no metadata for '" + d + "/d.jpg'").size(), 1u);
  EXPECT_EQ(log.matching("skipped the metadata of '" + d + "/text.jpg': the image has no resolution").size(), 1u);
  EXPECT_EQ(log.matching("exiftool could not read '" + d + "/empty.jpg': File is empty").size(), 1u);
  // Requests 6, 7 and 8: the line break, the invalid UTF-8 and the empty name.
  EXPECT_EQ(log.matching("skipped image file name").size(), 3u);
  EXPECT_EQ(log.matching("exit status 1").size(), 1u);  // the batch still yields what was read
}

TEST_F(CameraDatabaseTest, RelativeNameIsJudgedWithTheCurrentFolder) {
  // A relative name is sent with the current folder in front: a line break there would split
  // it into two arguments, the second of them an option.
  fs::path folder = dir.path / "x\n-ver";
  fs::create_directories(folder);
  fs::copy_file(fixture_images() / "Nikon.jpg", folder / "b.jpg");
  fs::path cwd = fs::current_path();
  fs::current_path(folder);
  std::vector<ImageMetaEntry> entries = drain(manager.get_meta_from_image({"b.jpg"}));
  fs::current_path(cwd);
  // The name "b.jpg" is harmless by itself; joined with the folder it would arrive as a line
  // ending in "/x" and a second line "-ver/b.jpg".
  EXPECT_TRUE(entries.empty());
  // The log names the file as the caller gave it, without the folder in front.
  EXPECT_EQ(log.matching("skipped image file name 'b.jpg'").size(), 1u);
  // No complaint about a missing answer or a failed run follows, only the skipped name.
  EXPECT_TRUE(log.matching("exiftool").empty());
}

TEST_F(CameraDatabaseTest, DroneXmpWrittenByExifToolEndToEnd) {
  fs::path copy = dir.path / "drone.jpg";
  // The tags are written into a copy, so the shared fixture image stays as it is for the other
  // tests.
  fs::copy_file(fixture_images() / "Apple.jpg", copy);
  fs::path config = dir.path / "drone.config";
  // Defines three extra tags in the DJI group so that the command below can write them.
  std::ofstream(config) << "%Image::ExifTool::UserDefined = (\n"
                           "  'Image::ExifTool::DJI::XMP' => {\n"
                           "    UTCAtExposure => { }, CameraSerialNumber => { }, LensSerialNumber => { },\n"
                           "  },\n);\n1;\n";
  std::string out = run_program(
      "/usr/bin/exiftool",
      {"-config", config.string(), "-overwrite_original", "-XMP-rdf:About=DJI Meta Data", "-XMP-drone-dji:RtkFlag=50",
       "-XMP-drone-dji:RtkStdLon=0.01", "-XMP-drone-dji:RtkStdLat=0.02", "-XMP-drone-dji:RtkStdHgt=0.03",
       "-XMP-drone-dji:GpsLatitude=22.5", "-XMP-drone-dji:GpsLongitude=+113.9",
       "-XMP-drone-dji:AbsoluteAltitude=+120.5", "-XMP-drone-dji:RelativeAltitude=+0.00",
       "-XMP-drone-dji:GimbalYawDegree=12.5", "-XMP-drone-dji:GimbalPitchDegree=-90.0",
       "-XMP-drone-dji:GimbalRollDegree=+0.00",
       "-XMP-drone-dji:DewarpData=2022-01-01;3700.1,3700.2,10.8,26.07,-0.1,0.01,0.001,0.002,-0.003",
       "-XMP-drone-dji:UTCAtExposure=2022:01:01 10:00:00.5", "-XMP-drone-dji:CameraSerialNumber=123",
       "-XMP-drone-dji:LensSerialNumber=L-77", copy.string()});
  // This summary line is the proof that the tags were written; without it the checks below would
  // run on a plain Apple image.
  ASSERT_NE(out.find("1 image files updated"), std::string::npos) << out;

  std::vector<ImageMetaEntry> entries = drain(manager.get_meta_from_image({copy.string()}));
  ASSERT_EQ(entries.size(), 1u);
  const ImageMetadata& m = entries[0].metadata;
  // The RtkFlag of 50 is read as a fixed solution.
  EXPECT_EQ(m.rtk_mode(), core::RtkMode::FIXED);
  EXPECT_EQ(m.rtk_std()->to_json(), (Json{{"latitude", 0.02}, {"longitude", 0.01}, {"altitude", 0.03}}));
  // The position comes from the drone tags and replaces the one in the Apple image; the leading
  // plus signs are accepted as part of the numbers.
  EXPECT_EQ(m.gps()->to_json(), (Json{{"crs", ""}, {"longitude", 113.9}, {"latitude", 22.5}, {"altitude", 120.5}}));
  // A relative altitude of "+0.00" is a real value and must not be taken for a missing one.
  EXPECT_EQ(m.relative_altitude(), 0.0);
  EXPECT_EQ(m.attitude()->to_json(), (Json{{"roll", 0.0}, {"pitch", -90.0}, {"yaw", 12.5}}));
  ASSERT_TRUE(m.calibration());
  // DewarpData supplies the calibration, so the source is EXIF and not the estimate from the size.
  EXPECT_EQ(m.calibration()->source(), CalibrationSource::EXIF);
  // The third and fourth numbers after the semicolon are offsets from the image centre: 2016 +
  // 10.8 = 2026.8 for cx and 1512 + 26.07 = 1538.07 for cy. The ninth number is k3.
  EXPECT_EQ(m.calibration()->value()->cx(), 4032 / 2.0 + 10.8);
  EXPECT_EQ(m.calibration()->value()->cy(), 3024 / 2.0 + 26.07);
  EXPECT_EQ(m.calibration()->value()->k3(), -0.003);
  // The exposure time is taken as UTC: 1640995200 is midnight on that day, ten hours add 36000
  // seconds, and the half second is kept.
  EXPECT_EQ(m.timestamp(), 1641031200.5);
  EXPECT_EQ(m.camera_sn(), "123");  // reported as a number
  EXPECT_EQ(m.lens_sn(), "L-77");
  EXPECT_EQ(m.camera_make(), "Apple");  // EXIF fills what the drone branch left empty
}

TEST_F(CameraDatabaseTest, LazyRunAndFailedRuns) {
  ExifToolSettings missing;
  missing.executable = "no-such-exiftool";
  CameraDatabase none("b", missing);
  ImageMetaSequence sequence = none.get_meta_from_image({"a.jpg", "b.jpg"});
  EXPECT_TRUE(log.lines().empty());  // nothing runs before the first request
  // The first next() makes the run, which fails because the program cannot be found. The failure
  // shows as an empty result and a log line, not as an exception.
  EXPECT_FALSE(sequence.next());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG get_meta_from_image - -->>  ['a.jpg', 'b.jpg']",
                             "ERROR get_meta_from_image - \"no-such-exiftool\" is not found, on path or as absolute path"}));
  // Asking again after the failed run still gives no entry.
  EXPECT_FALSE(sequence.next());

  struct Case {
    const char* mode;
    const char* error;
  } cases[] = {
      {"hang", "exiftool gave no answer for 1000 ms"},
      {"grandchild", "exiftool gave no answer for 1000 ms"},
      {"garbage", "execute_json received invalid JSON output from exiftool"},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_TRUE(drain(standin_manager(c.mode).get_meta_from_image({"/x/a.jpg"})).empty()) << c.mode;
    EXPECT_EQ(log.matching(std::string("ERROR get_meta_from_image - ") + c.error).size(), 1u) << c.mode;
    // Checked for each mode here, since the check in TearDown could not tell which mode left a
    // process behind.
    EXPECT_TRUE(no_children_left()) << c.mode;
  }
  // No input at all: ExifTool starts and stops, and nothing comes out.
  log.clear();
  // With both lists empty there is nothing to report, so not even the debug line with the file
  // names appears.
  EXPECT_TRUE(drain(manager.get_meta_from_image()).empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CameraDatabaseTest, InMemoryImagesAndNoOpOperations) {
  std::vector<std::string> data = {read_bytes(fixture_images() / "GoPro.jpg"), "not an image",
                                   read_bytes(fixture_images() / "Canon.jpg")};
  // The empty file list selects the in-memory images.
  std::vector<ImageMetaEntry> entries = drain(manager.get_meta_from_image({}, data));
  // The second image is unreadable and skipped, yet the third keeps index 2, so a caller can still
  // match entries to its data. In-memory images have an empty path, and the log calls them by
  // their zero-based position, as in 'image 1'.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].index, 0u);
  EXPECT_EQ(entries[0].path, "");
  EXPECT_EQ(entries[0].metadata.camera_model(), "HERO6 Black");
  EXPECT_EQ(entries[1].index, 2u);
  EXPECT_EQ(entries[1].metadata.camera_make(), "Canon");
  EXPECT_EQ(log.matching("skipped the metadata of 'image 1'").size(), 1u);

  // The lookups and maintenance operations change nothing, whatever the argument.
  ImageMetadata m = entries[0].metadata;
  // Taken before the calls, so that a change to any field of the record would show in the
  // comparison at the end.
  const Json before = m.to_json();
  CameraDatabase other("other");
  for (const CameraDatabase* db : {&manager, &other}) {
    db->get_camera_model("x");
    db->add_camera_model("");
    db->add_lens_model("x");
    db->update_camera_model("x");
    db->update_lens_model("x");
    db->get_calibration_from_database({"a", "b"});
    // This is the one call in the loop that gets a record it could change; it also receives a
    // calibration and still must leave the record alone.
    db->_get_calibration_from_database(m, m.calibration());
  }
  EXPECT_EQ(m.to_json(), before);
}

}  // namespace
}  // namespace tolvo::cameras
