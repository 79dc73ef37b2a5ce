#pragma once
// An empty camera manager that the dataset manager holds until the real one is linked in: the
// lookups and maintenance operations of the camera manager, all without effect. The image
// metadata reader is not part of it; it comes with the real camera manager.
#include <string>
#include <utility>

namespace tolvo::core::camera_stand_in {

class CameraDatabase {
 public:
  // Keeps nothing of `file`.
  explicit CameraDatabase(const std::string& /*file*/) {}

  void get_camera_model(const std::string& /*model*/) const {}
  void add_camera_model(const std::string& /*model*/) const {}
  void add_lens_model(const std::string& /*model*/) const {}
  void update_camera_model(const std::string& /*model*/) const {}
  void update_lens_model(const std::string& /*model*/) const {}
  void get_calibration_from_database(const std::pair<std::string, std::string>& /*sn*/) const {}
};

}  // namespace tolvo::core::camera_stand_in
