// Files a capture is written to: YUV4MPEG2 for IYUV, an uncompressed AVI for RGB24 (bottom-up
// 24-bit DIB frames with an idx1 index), and a PNG sequence for either.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace zrcap {

struct VideoFormat {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::Rgb24;
  int64_t avgTimePerFrame = 333333;  // 100 ns units
};

// Bytes of one frame as the driver delivers it: bottom-up BGR rows padded to 4 bytes, or
// IYUV planes (Y, then U and V at half width and height).
uint32_t FrameBytes(const VideoFormat& format);

// Frame rate as a reduced fraction numerator / denominator of frames per second.
void FrameRate(const VideoFormat& format, uint32_t& numerator, uint32_t& denominator);

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // `size` must be FrameBytes(format); anything else is refused.
  virtual bool Write(const uint8_t* data, size_t size) = 0;
  // Completes the file (headers, index); further writes are refused.
  virtual bool Close() = 0;
  const std::string& Error() const { return error_; }
  uint64_t Frames() const { return frames_; }

 protected:
  explicit FrameSink(const VideoFormat& format);
  bool Fail(std::string text);  // keeps the first error; answers false
  bool Accept(size_t size);     // a frame of the right size while open
  VideoFormat format_;
  uint32_t bytes_;
  bool closed_ = false;
  std::string error_;
  uint64_t frames_ = 0;
};

// Each returns null with `error` set when the file or folder cannot be created or the format
// does not suit the container.
std::unique_ptr<FrameSink> OpenY4m(const std::string& path, const VideoFormat& format, std::string& error);
std::unique_ptr<FrameSink> OpenAvi(const std::string& path, const VideoFormat& format, std::string& error);
std::unique_ptr<FrameSink> OpenPngSequence(const std::string& folder, const VideoFormat& format, std::string& error);

// The file name of frame `index` (from 1) of a PNG sequence.
std::string PngFrameName(const std::string& folder, uint64_t index);

// Top-down RGB (3 bytes a pixel, no padding) of a delivered frame.
std::vector<uint8_t> ToTopDownRgb(const VideoFormat& format, const uint8_t* data);

}  // namespace zrcap
