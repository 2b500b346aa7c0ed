// Encoder of the camera's compressed picture stream: what the camera's compression engine
// produces from a sensor picture, for the simulated camera, the tools and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rgb_image.h"
#include "zr_format.h"

namespace camsim {

struct EncodeOptions {
  int width = 320;   // decode size: multiples of 16
  int height = 240;
  int quality = 2;   // 0-8, the index the decoder scales its tables with
  BlockLayout layout = BlockLayout::Yuv420;
  // The stream is meant for a decoder whose mirror flag is set: the picture is stored mirrored
  // so that such a decoder shows it the right way round.
  bool mirror = false;
  int frameNumber = 1;              // 1-63
  bool biomorphicTables = false;    // the tables the driver uses for sensor types 8 and 12
  bool repeatBlocks = true;         // code a block equal to the one before it as a repeat
};

enum class EncodeError { None, BadSize, BadPicture, BadQuality, BadFrameNumber, BadLayout };

const char* DescribeEncodeError(EncodeError error);

struct EncodeStats {
  int codedBlocks = 0;
  int repeatBlocks = 0;
};

// Encodes a picture of exactly options.width x options.height into `stream` (replaced).
EncodeError EncodePicture(const RgbImage& picture, const EncodeOptions& options, std::vector<std::uint8_t>& stream,
                          EncodeStats* stats = nullptr);

// The 6-byte frame header: 0, the frame number, then what the camera was asked for (width and
// height in macroblocks, quality index, bit 0 mirror and bits 1-2 layout) for anyone reading a
// captured stream by hand; the decoder skips these bytes.
std::array<std::uint8_t, kFrameHeaderBytes> FrameHeader(const EncodeOptions& options);

// Forward transform of one block of centred samples (row y, column x at 8y + x) into
// coefficients at k = 8u + v, u the horizontal frequency: the inverse of the decoder's
// transform without the 16x scale of its tables.
std::array<double, 64> ForwardDct(const std::array<double, 64>& samples);

}  // namespace camsim
