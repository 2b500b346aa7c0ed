// What the camera's sensor sees while it streams: a deliberate moving picture, so that a
// viewer (or a test) can tell frames apart and see them in order. Colour bars slide along the
// top, a ball crosses a gradient below them; both move with the frame number and come back to
// the start every 63 frames, when the number wraps.
#pragma once

#include "rgb_image.h"

namespace camsim::usbcam {

// The picture of frame `frameNumber` (1-63) at any size of at least 16 x 16.
RgbImage RenderScene(int width, int height, int frameNumber);

}  // namespace camsim::usbcam
