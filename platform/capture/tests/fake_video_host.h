// A driver host of the tests' own: the driver's sizes and formats and its eight properties,
// frames of a moving picture made on a thread of its own as the real host delivers them, and a
// record of what the capture window asked of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video_host.h"

namespace capturetest {

using capture::Frame;
using capture::PropertyInfo;
using capture::VideoFormat;

// Stands in for a capture host without any driver: Start spawns a thread that paints a frame in
// the current format, stores it as the latest, hands it to the callback and sleeps about 30 ms
// until Stop ends it. One mutex guards the format, property values, callback, latest frame and
// stop flag, which client calls share with that thread. Counts of hosts, starts and button presses
// go to a record owned by the test, which must outlive the host because the destructor still
// writes to it.
constexpr uint32_t kIyuv = 0x56555949;  // "IYUV"

// Rows are padded to a multiple of 4 bytes: a width of 161 needs 483 bytes and takes 484.
inline VideoFormat Rgb(uint32_t w, uint32_t h) { return {w, h, 0, 24, ((w * 3 + 3) & ~3u) * h}; }
// A full-size luma plane plus two quarter-size chroma planes, so 160x120 takes 28800 bytes.
inline VideoFormat Iyuv(uint32_t w, uint32_t h) { return {w, h, kIyuv, 12, w * h * 3 / 2}; }

// What a fake saw, kept after the window has freed it.
struct FakeRecord {
  std::atomic<int> hosts{0};     // alive now
  std::atomic<int> created{0};
  std::atomic<int> starts{0};
  std::atomic<int> buttonPresses{0};
  std::atomic<bool> running{false};
};

class FakeVideoHost : public capture::VideoHost {
 public:
  explicit FakeVideoHost(FakeRecord& record) : record_(record) {
    ++record_.hosts;
    ++record_.created;
    formats_ = {Rgb(160, 120), Iyuv(160, 120), Rgb(320, 240), Iyuv(320, 240), Rgb(352, 288), Rgb(640, 480)};
    // Starts at 320x240 RGB, so reordering the list above changes the default.
    current_ = formats_[2];
    properties_ = {{"Brightness", 0, 255, 25, 128},  {"Contrast", 0, 127, 12, 64},
                   {"Saturation", 64, 128, 8, 128},  {"Sharpness", 0, 63, 6, 16},
                   {"White Balance", 1, 31, 3, 16},  {"Gamma", 0, 15, 1, 8},
                   {"Backlight Comp", 0, 1, 1, 0},   {"Exposure", 0, 255, 15, 32}};
    for (const PropertyInfo& p : properties_) values_.push_back(p.defaultValue);
  }
  ~FakeVideoHost() override {
    Stop();
    --record_.hosts;
  }

  std::vector<VideoFormat> Formats() override { return formats_; }
  VideoFormat CurrentFormat() override {
    std::lock_guard<std::mutex> hold(lock_);
    return current_;
  }
  bool SetFormat(const VideoFormat& format) override {
    for (const VideoFormat& f : formats_) {
      if (f.width == format.width && f.height == format.height && f.compression == format.compression) {
        std::lock_guard<std::mutex> hold(lock_);
        // Stores the list's own entry, so bit count and image size never come from the caller. A
        // running stream is not restarted; the next frame made picks up the new size.
        current_ = f;
        return true;
      }
    }
    return false;
  }

  bool Start() override {
    if (thread_.joinable()) return true;
    stop_ = false;
    record_.running = true;
    ++record_.starts;
    thread_ = std::thread([this] { Produce(); });
    return true;
  }
  void Stop() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Set under the lock so it cannot slip in between the thread's check and its wait, which
      // would lose the wake-up.
      stop_ = true;
    }
    wake_.notify_all();
    // Joined without holding the lock, which the thread needs to finish. No callback runs once
    // this returns, and the callback itself must not call Stop, since a thread cannot join itself.
    thread_.join();
    record_.running = false;
  }
  bool Running() override { return thread_.joinable(); }

  void SetFrameCallback(std::function<void(const Frame&)> callback) override {
    std::lock_guard<std::mutex> hold(lock_);
    callback_ = std::move(callback);
  }
  bool LatestFrame(Frame& frame) override {
    std::lock_guard<std::mutex> hold(lock_);
    // False until the first frame; afterwards the last picture stays available, even after Stop.
    if (latest_.bgr.empty()) return false;
    frame = latest_;
    return true;
  }

  std::vector<PropertyInfo> Properties() override { return properties_; }
  bool GetProperty(size_t index, long& value) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (index >= values_.size()) return false;
    value = values_[index];
    return true;
  }
  bool SetProperty(size_t index, long value) override {
    std::lock_guard<std::mutex> hold(lock_);
    // The index test comes first because it protects the range lookups. Both limits are accepted,
    // so Brightness takes 255 and refuses 256; the step is not enforced.
    if (index >= values_.size() || value < properties_[index].minimum || value > properties_[index].maximum)
      return false;
    values_[index] = value;
    return true;
  }

  void PressButton() override { ++record_.buttonPresses; }

 private:
  // A picture whose colour moves with the frame number, so consecutive frames differ.
  Frame Make(uint64_t number) {
    // One copy serves the whole picture, so a format change midway cannot mix two sizes.
    const VideoFormat f = CurrentFormat();
    Frame frame;
    frame.width = f.width;
    frame.height = f.height;
    frame.number = number;
    const uint32_t stride = (f.width * 3 + 3) & ~3u;
    frame.bgr.assign(static_cast<size_t>(stride) * f.height, 0);
    for (uint32_t y = 0; y < f.height; ++y) {
      for (uint32_t x = 0; x < f.width; ++x) {
        uint8_t* p = &frame.bgr[y * stride + x * 3];
        // Wraps at 256: frame 7 gives 259, stored as 3.
        p[0] = static_cast<uint8_t>(number * 37);
        p[1] = static_cast<uint8_t>(x + number * 11);
        p[2] = static_cast<uint8_t>(200 + y % 40);
      }
    }
    return frame;
  }

  void Produce() {
    // Numbering restarts at 0 with each Start.
    for (uint64_t number = 0;; ++number) {
      Frame frame = Make(number);
      std::function<void(const Frame&)> callback;
      {
        std::unique_lock<std::mutex> hold(lock_);
        if (stop_) return;
        latest_ = frame;
        callback = callback_;
      }
      // Called on a copy with the lock released, so the callback may itself ask for the current
      // format or latest frame without deadlock.
      if (callback) callback(frame);
      std::unique_lock<std::mutex> hold(lock_);
      // About the camera's frame rate; Stop wakes it at once.
      if (wake_.wait_for(hold, std::chrono::milliseconds(30), [this] { return stop_; })) return;
    }
  }

  FakeRecord& record_;
  std::vector<VideoFormat> formats_;
  std::vector<PropertyInfo> properties_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  VideoFormat current_;
  std::vector<long> values_;
  std::function<void(const Frame&)> callback_;
  Frame latest_;
  std::thread thread_;
};

}  // namespace capturetest
