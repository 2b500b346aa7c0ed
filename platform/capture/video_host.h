// The capture driver hosted in this process: the simulated camera plugged into the USB model,
// ZRCap2 loaded on the stream class host, and one capture stream kept reading. The capture
// window of the capture-library stand-in draws what it delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace capture {

// A stream format as a capture client sees it (the BITMAPINFOHEADER fields that matter).
struct VideoFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t compression = 0;  // 0 for RGB, else the FOURCC the driver offers
  uint16_t bitCount = 24;
  uint32_t imageSize = 0;    // bytes of one frame in this format
};

// One frame, whatever the stream's format: a bottom-up 24-bit BGR DIB body, rows padded to
// 4 bytes, ready for a DIB section or a bitmap file.
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t number = 0;  // counts frames since the stream started
  std::vector<uint8_t> bgr;
};

// A video-source property the driver exposes (brightness, contrast, saturation, sharpness,
// white balance, gamma, backlight compensation, exposure).
struct PropertyInfo {
  std::string name;  // shown beside its slider
  long minimum = 0;
  long maximum = 0;
  long step = 1;
  long defaultValue = 0;
};

class VideoHost {
 public:
  virtual ~VideoHost() = default;

  // The sizes and formats the driver offers, in its own order.
  virtual std::vector<VideoFormat> Formats() = 0;
  virtual VideoFormat CurrentFormat() = 0;
  // Takes a format the driver offers; a running stream restarts with it. False when refused.
  virtual bool SetFormat(const VideoFormat& format) = 0;

  // Opens the capture pin with the current format, runs it and keeps reads queued.
  virtual bool Start() = 0;
  // Stops and closes the pin; nothing is delivered after it returns.
  virtual void Stop() = 0;
  virtual bool Running() = 0;

  // Called on a host thread for every completed frame (never after Stop returns).
  virtual void SetFrameCallback(std::function<void(const Frame&)> callback) = 0;
  // The newest completed frame; false before the first one.
  virtual bool LatestFrame(Frame& frame) = 0;

  virtual std::vector<PropertyInfo> Properties() = 0;
  virtual bool GetProperty(size_t index, long& value) = 0;
  virtual bool SetProperty(size_t index, long value) = 0;

  // The camera's button, as a user presses it.
  virtual void PressButton() = 0;
};

// Plugs the simulated camera in and loads the driver (driver entry, adapter initialisation).
// Null with a reason in `error` when the driver does not come up.
std::unique_ptr<VideoHost> CreateDriverHost(std::string& error);

}  // namespace capture
