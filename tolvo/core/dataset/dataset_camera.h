#pragma once
// The camera manager type that every dataset manager owns. Swap the include and the alias for
// the real camera manager once it is linked (and add its library to this folder's DEPS).
#include "tolvo/core/dataset/camera_stand_in.h"

namespace tolvo::core {

using DatasetCameraManager = camera_stand_in::CameraDatabase;

}  // namespace tolvo::core
