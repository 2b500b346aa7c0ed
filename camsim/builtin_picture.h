// Photographs for tests and benchmarks: ImageMagick's built-in pictures ("logo:", "rose:",
// "wizard:", "granite:"), resampled by ImageMagick itself. Native builds only.
#pragma once

#include <string>

#include "rgb_image.h"

namespace camsim {

// The picture at width x height, or an invalid picture when `convert` cannot make it.
RgbImage BuiltinPicture(const std::string& convert, const std::string& name, int width, int height);

}  // namespace camsim
