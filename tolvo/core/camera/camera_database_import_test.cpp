/*
 * Runs the import on small JSON files in a temporary folder and reads the resulting table back to
 * check it. One shared content object holds the matching cases, and the failure tests change a
 * copy of it or prepare the database so that a chosen step fails. Each test gets its own folder
 * and database path from the fixture, so rows add up only within a test that imports twice.
 */
#include "tolvo/core/camera/camera_database_import.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tolvo/core/camera/camera_test_support.h"
#include "tolvo/core/model/record.h"
#include "tolvo/core/store/sqlite_connection.h"

namespace tolvo::cameras {
namespace {

using core::Json;
using namespace tolvo::cameras::testing;

// An empty optional stands for SQL NULL, which keeps a missing value apart from an empty text.
struct Row {
  int64_t id;
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  bool calibration_null;
};

// Opens its own connection after the import has returned, so it sees only committed rows. The
// order by id is the order of insertion.
std::vector<Row> rows_of(const fs::path& db) {
  core::SqliteConnection conn = core::open_connection(db.string());
  core::SqliteStatement s =
      conn.prepare("SELECT id, camera_models, lens_models, calibration_records FROM camera_database ORDER BY id");
  std::vector<Row> rows;
  while (s.step()) {
    Row r{s.column_int64(0), std::nullopt, std::nullopt, s.column_type(3) == core::ColumnType::NUL};
    if (s.column_type(1) != core::ColumnType::NUL) r.camera = s.column_text(1);
    if (s.column_type(2) != core::ColumnType::NUL) r.lens = s.column_text(2);
    rows.push_back(r);
  }
  return rows;
}

class CameraDatabaseImportTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // when the path is returned. Each call overwrites the same camdb.json.
  fs::path write_input(const Json& content) {
    fs::path p = dir.path / "camdb.json";
    std::ofstream(p) << content.dump();
    return p;
  }
  TempDir dir;
  // Built from dir.path, so `dir` has to be declared before it.
  fs::path db = dir.path / "camera_database.db";
};

// Two cameras share the model FC6310 but only one lens has that name, and camera M1 has a mount
// beside a lens that is also called M1. Its sensor id "none" matches no sensor. The last lens has
// neither make nor mount and a title outside ASCII.
const Json kContent = {
    {"sensors",
     {{{"id", "s1"}, {"type", "RGB"}, {"pixel_pitch", 3.3}, {"max_width_pix", 4000}, {"max_height_pix", 3000},
       {"width", 13.2}, {"height", 8.8}}}},
    {"lens_models",
     {{{"display_name", "Built-in"}, {"type", "Perspective"}, {"model", "FC6310"}, {"make", "DJI"},
       {"focal_range", {8.8, 8.8, 24}}},
      {{"display_name", "Mount lens"}, {"type", "Fish Eye"}, {"model", "M1"}, {"make", "Zeiss"}, {"mount", "E"},
       {"focal_range", {16, 35, 1}}},
      {{"display_name", "Lens \xc3\xa9"}, {"type", "Perspective"}, {"model", "L2"}, {"focal_range", {50, 50}}}}},
    {"cam_models",
     {{{"display_name", "Phantom"}, {"model", "FC6310"}, {"make", "DJI"}, {"sensor_id", "s1"}},
      {{"display_name", "Phantom 2"}, {"model", "FC6310"}, {"make", "DJI"}, {"sensor_id", "s1"}},
      {{"display_name", "Body"}, {"model", "M1"}, {"make", "Sony"}, {"sensor_id", "none"}, {"mount", "E"}}}},
    {"calibration_records", {{{"cam_model", "FC6310"}, {"calibration", {{"source", 2}}}}}},
};

TEST_F(CameraDatabaseImportTest, CameraRowsThenLeftLensRows) {
  build_camera_bd_from_json(write_input(kContent).string(), db.string());
  const std::string sensor =
      "{\"type\": \"RGB\", \"width\": 13.2, \"height\": 8.8, \"pixel_pitch\": 3.3, \"valid_pix_width\": 4000, "
      "\"valid_pix_height\": 3000}";
  std::vector<Row> rows = rows_of(db);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].camera, "{\"title\": \"Phantom\", \"model\": \"FC6310\", \"make\": \"DJI\", \"sensor_info\": " +
                                sensor + ", \"mount\": \"\", \"lens\": {\"type\": \"Perspective\", \"focal_range\": "
                                         "[8.8, 8.8, 24.0]}}");
  // The lens model went with the first camera of its name.
  EXPECT_EQ(rows[1].camera, "{\"title\": \"Phantom 2\", \"model\": \"FC6310\", \"make\": \"DJI\", \"sensor_info\": " +
                                sensor + ", \"mount\": \"\"}");
  // A mount means no built-in lens; an unknown sensor gives an empty object.
  EXPECT_EQ(rows[2].camera,
            "{\"title\": \"Body\", \"model\": \"M1\", \"make\": \"Sony\", \"sensor_info\": {}, \"mount\": \"E\"}");
  // This lens shares the model name M1 with a camera but keeps its own row, because that camera
  // has a mount. The third number of its range is gone, and the integers 16 and 35 come out as
  // 16.0 and 35.0.
  EXPECT_EQ(rows[3].lens,
            "{\"title\": \"Mount lens\", \"model\": \"M1\", \"make\": \"Zeiss\", \"mount\": \"E\", \"type\": \"Fish "
            "Eye\", \"focal_range\": [16.0, 35.0]}");
  EXPECT_EQ(rows[4].lens,
            "{\"title\": \"Lens \\u00e9\", \"model\": \"L2\", \"make\": \"\", \"mount\": \"\", \"type\": "
            "\"Perspective\", \"focal_range\": [50.0, 50.0]}");
  // Rows 0 to 2 hold cameras and rows 3 and 4 lenses; each row fills just one of the two columns.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(rows[i].camera.has_value(), i < 3);
    EXPECT_EQ(rows[i].lens.has_value(), i >= 3);
    EXPECT_TRUE(rows[i].calibration_null);
  }

  // A second run appends every row again.
  build_camera_bd_from_json(write_input(kContent).string(), db.string());
  rows = rows_of(db);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[5].id, 6);
  EXPECT_EQ(rows[5].camera, rows[0].camera);
}

TEST_F(CameraDatabaseImportTest, EmptyContentCreatesTheTableOnly) {
  build_camera_bd_from_json(write_input({{"sensors", Json::array()}, {"lens_models", Json::array()},
                                         {"cam_models", Json::array()}, {"calibration_records", Json::array()}})
                                .string(),
                            db.string());
  // The query fails on a missing table, so an empty result also shows that the table was created.
  EXPECT_TRUE(rows_of(db).empty());
}

TEST_F(CameraDatabaseImportTest, FailingLensBatchStoresNothing) {
  {
    // The inner scope closes this connection before the import opens its own. The trigger lets
    // camera rows through and aborts on the first lens row, so the failure comes when three camera
    // rows are already inserted.
    core::SqliteConnection conn = core::open_connection(db.string());
    conn.execute_script(
        "CREATE TABLE camera_database (id INTEGER PRIMARY KEY AUTOINCREMENT, camera_models JSON, lens_models JSON, "
        "calibration_records JSON);"
        "CREATE TRIGGER no_lenses BEFORE INSERT ON camera_database WHEN NEW.lens_models IS NOT NULL "
        "BEGIN SELECT RAISE(ABORT, 'no lenses here'); END;");
  }
  EXPECT_THROW(build_camera_bd_from_json(write_input(kContent).string(), db.string()), core::SqliteError);
  // The three camera rows must have been rolled back with the failed lens batch.
  EXPECT_TRUE(rows_of(db).empty());
}

TEST_F(CameraDatabaseImportTest, FailuresBeforeTheDatabase) {
  Json short_range = kContent;
  // Index 2 is lens L2, which no camera takes, so it reaches the length check for lens rows. A
  // short range on the built-in FC6310 lens would not get there.
  short_range["lens_models"][2]["focal_range"] = {50};
  EXPECT_THROW(build_camera_bd_from_json(write_input(short_range).string(), db.string()), std::out_of_range);
  // The error came while the rows were being built, before the database was opened.
  EXPECT_FALSE(fs::exists(db));

  Json invalid = kContent;
  invalid.erase("cam_models");
  EXPECT_THROW(build_camera_bd_from_json(write_input(invalid).string(), db.string()), core::ValidationError);
  EXPECT_THROW(build_camera_bd_from_json((dir.path / "missing.json").string(), db.string()), std::runtime_error);
  std::ofstream(dir.path / "bad.json") << "{not json";
  EXPECT_THROW(build_camera_bd_from_json((dir.path / "bad.json").string(), db.string()), std::runtime_error);
  EXPECT_FALSE(fs::exists(db));

  // The input is valid here, but the folder "no" does not exist and SQLite creates files, not
  // folders.
  EXPECT_THROW(build_camera_bd_from_json(write_input(kContent).string(), (dir.path / "no" / "db").string()),
               core::SqliteError);
}

}  // namespace
}  // namespace tolvo::cameras
