/*
 * Turns the sensors, cameras and lenses of a JSON file into rows of JSON text and appends them to
 * an SQLite table. The rows are complete in memory before the database is opened, so content that
 * fails to load or convert leaves no new database file behind. Cameras must be converted before
 * lenses, because each camera may take a lens out of the shared list and only the remaining ones
 * become lens rows.
 */
#include "tolvo/core/camera/camera_database_import.h"

#include <stdexcept>
#include <vector>

#include "tolvo/core/camera/camera_records.h"
#include "tolvo/core/store/sqlite_connection.h"
#include "tolvo/core/util/json_text.h"

namespace tolvo::cameras {

using core::Json;

namespace {

// The pixel limits change their names on the way: max_width_pix is stored as valid_pix_width and
// max_height_pix as valid_pix_height.
Json sensor_object(const SensorProperties& s) {
  return Json{{"type", s.get("type")},
              {"width", s.get("width")},
              {"height", s.get("height")},
              {"pixel_pitch", s.get("pixel_pitch")},
              {"valid_pix_width", s.get("max_width_pix")},
              {"valid_pix_height", s.get("max_height_pix")}};
}

// Changes `lenses`: a lens built into this camera is removed, so a later camera of the same model
// finds it gone and gets no "lens" key.
Json camera_object(const CameraModelProperties& camera, const std::vector<SensorProperties>& sensors,
                   std::vector<LensModelProperties>& lenses) {
  Json object{{"title", camera.get("display_name")},
              {"model", camera.get("model")},
              {"make", camera.get("make")},
              {"sensor_info", Json::object()},
              {"mount", camera.get("mount")}};
  // The first sensor with the camera's id wins; without a match sensor_info stays the empty object
  // set above.
  for (const SensorProperties& s : sensors) {
    if (s.id() == camera.sensor_id()) {
      object["sensor_info"] = sensor_object(s);
      break;
    }
  }
  // A camera without a mount has its lens built in: the lens model of the same name goes with
  // the camera and is no lens row of its own.
  if (camera.mount().empty()) {
    for (auto it = lenses.begin(); it != lenses.end(); ++it) {
      if (it->model() == camera.model()) {
        object["lens"] = Json{{"type", it->get("type")}, {"focal_range", it->get("focal_range")}};
        // Erasing invalidates the iterator, so the loop has to end here, and the lens fields must
        // be copied before it.
        lenses.erase(it);
        break;
      }
    }
  }
  return object;
}

Json lens_object(const LensModelProperties& lens) {
  // The size is checked before the two elements are read. Further numbers are dropped, so [16, 35,
  // 1] is stored as [16, 35], while a built-in lens keeps its whole list and skips this check.
  const Json& range = lens.get("focal_range");
  if (!range.is_array() || range.size() < 2)
    throw std::out_of_range("the focal_range of lens model '" + lens.model() + "' holds fewer than two numbers");
  return Json{{"title", lens.get("display_name")},
              {"model", lens.get("model")},
              {"make", lens.get("make")},
              {"mount", lens.get("mount")},
              {"type", lens.get("type")},
              {"focal_range", Json::array({range[0], range[1]})}};
}

// One prepared statement serves the whole batch; the reset makes it ready for the next row's
// value.
void insert_rows(core::SqliteConnection& conn, const char* sql, const std::vector<std::string>& rows) {
  core::SqliteStatement statement = conn.prepare(sql);
  for (const std::string& row : rows) {
    statement.bind(1, row);
    statement.run();
    statement.reset();
  }
}

}  // namespace

void build_camera_bd_from_json(const std::string& file, const std::string& database) {
  const CameraBaseContent content = CameraBaseContent::from_file(file);
  const std::vector<SensorProperties> sensors = content.sensors();
  std::vector<LensModelProperties> lenses = content.lens_models();

  std::vector<std::string> camera_rows;
  for (const CameraModelProperties& camera : content.cam_models())
    camera_rows.push_back(core::write_json(camera_object(camera, sensors, lenses)));
  std::vector<std::string> lens_rows;
  for (const LensModelProperties& lens : lenses) lens_rows.push_back(core::write_json(lens_object(lens)));

  core::SqliteConnection conn = core::open_connection(database);
  // Created ahead of the transaction, so the table stays even when the rows are rolled back.
  conn.execute(
      "CREATE TABLE IF NOT EXISTS camera_database\n"
      "                    (id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "                    camera_models JSON, lens_models JSON, calibration_records JSON)");
  // Both batches or neither: the guard rolls back unless the commit is reached.
  core::SqliteTransaction transaction(conn);
  insert_rows(conn, "INSERT INTO camera_database (camera_models) VALUES (?)", camera_rows);
  insert_rows(conn, "INSERT INTO camera_database (lens_models) VALUES (?)", lens_rows);
  transaction.commit();
}

}  // namespace tolvo::cameras
