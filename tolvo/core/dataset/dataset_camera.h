#pragma once
// The camera manager type that every dataset manager owns.
#include "tolvo/core/camera/camera_database.h"

namespace tolvo::core {

using DatasetCameraManager = cameras::CameraDatabase;

}  // namespace tolvo::core
