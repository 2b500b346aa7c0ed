// Photographs for tests and benchmarks: ImageMagick's built-in pictures ("logo:", "rose:",
// "wizard:", "granite:"), resampled by ImageMagick itself. Native builds only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rgb_image.h"

namespace camsim {

// Everything a shell command writes to its standard output (empty when it cannot run).
std::vector<std::uint8_t> CommandOutput(const std::string& command);

// The picture at width x height, or an invalid picture when `convert` cannot make it.
RgbImage BuiltinPicture(const std::string& convert, const std::string& name, int width, int height);

}  // namespace camsim
