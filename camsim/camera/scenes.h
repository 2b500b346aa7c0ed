// Where the simulated camera's pictures come from: ImageMagick's built-in photographs (a drawn
// scene when ImageMagick is missing) and image files of a folder.
#pragma once

#include <string>
#include <vector>

#include "camera_model.h"

namespace camsim::camera {

// Scene n is one of ImageMagick's built-in pictures in turn, made by `convert` once per size.
SceneSource BuiltinScenes(const std::string& convert);

// A drawn scene that differs with n; needs nothing outside.
RgbImage DrawnScene(int n, int width, int height);

// The readable pictures of a folder in name order: PPM files directly, other image files
// through `convert`. Unreadable files are named in `skipped`.
std::vector<RgbImage> FolderPictures(const std::string& folder, const std::string& convert,
                                     std::vector<std::string>& skipped);

}  // namespace camsim::camera
