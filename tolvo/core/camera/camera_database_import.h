#pragma once
// Import of a camera database file into the SQLite table "camera_database": one row per camera
// model, then one row per lens model that no camera took.
#include <string>

namespace tolvo::cameras {

inline constexpr const char* kCameraDatabasePath = "./test/camera_database.db";

// Reads the camera database file `file` (the JSON form of CameraBaseContent) and appends its
// rows to the table in `database`, creating file and table when missing. Both batches of rows
// are stored in one transaction: a failure stores none of them. Every failure reaches the
// caller: std::runtime_error for an unreadable or non-JSON file, the record errors for content
// that does not validate, std::out_of_range for a lens model with fewer than two focal_range
// numbers, core::SqliteError at the database.
void build_camera_bd_from_json(const std::string& file, const std::string& database = kCameraDatabasePath);

}  // namespace tolvo::cameras
