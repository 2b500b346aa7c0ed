// Command line of zrcap, the capture client: what to capture, from which simulated camera,
// with which faults and device settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zrcap {

enum class PixelFormat { Rgb24, Iyuv };

// A fault played on the camera or the bus `atSeconds` after the stream started running.
struct FaultPlan {
  enum class Kind { TransferError, PacketError, ShortPacket, Oversize, Unplug, Button };
  Kind kind = Kind::TransferError;
  double atSeconds = 0;
};

// A device property set before the stream runs: `value`, or automatic control when `automatic`.
struct PropertySetting {
  std::string name;
  long value = 0;
  bool automatic = false;
};

struct Options {
  std::string output;          // capture file; empty: none
  std::string pngDirectory;    // PNG sequence; empty: none
  int width = 320;
  int height = 240;
  PixelFormat format = PixelFormat::Rgb24;
  int queue = 4;               // read requests kept queued
  double seconds = 5;          // capture time when no frame count is given
  long frames = 0;             // stop after this many frames (0: by time)
  int sensor = 0;              // the camera's sensor type (selects the driver's format list)
  uint16_t fwYear = 2000;      // firmware date
  uint8_t fwMonth = 8, fwDay = 15;
  std::vector<FaultPlan> faults;
  std::vector<PropertySetting> settings;
  bool unthrottled = false;    // bus frames as fast as transfers take them
  double timeScale = 1.0;      // model time against real time
  bool masterClock = true;
  unsigned usbdiVersion = 0x300;
  bool quiet = false;
  bool help = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is good
};

ParseResult ParseOptions(const std::vector<std::string>& args);
std::string HelpText();

const char* FaultName(FaultPlan::Kind kind);
// Names accepted by --set.
const std::vector<std::string>& PropertyNames();

}  // namespace zrcap
