// One capture: the simulated camera on the USB model, the driver on the stream class host, a
// client that sets the format, keeps reads queued, runs, plays faults and writes the frames.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "options.h"

namespace zrcap {

struct Summary {
  uint64_t frames = 0;           // reads completed with a whole picture
  uint64_t written = 0;          // frames that reached the capture file
  double seconds = 0;            // model time from run to the last frame handled
  double fps = 0;
  int64_t firstPicture = -1;     // picture numbers as the driver stamped them
  int64_t lastPicture = -1;
  uint64_t dropped = 0;          // the driver's drop count at the end
  uint64_t discontinuities = 0;  // frames flagged as following a gap
  uint64_t resets = 0;           // stream resets the driver scheduled
  uint64_t cancelled = 0;        // reads completed as cancelled (resets, stop)
  uint64_t empty = 0;            // reads completed without data
  uint64_t errors = 0;           // reads failed otherwise, or with a wrong size
  uint64_t faultsPlayed = 0;
  uint64_t framesAfterFaults = 0;  // frames received after the last fault was played
  bool unplugged = false;        // the driver found the camera gone
  bool trigger = false;          // the driver saw the camera's button ("TriggerEvent" 1)
  std::vector<std::string> problems;  // driver faults (SRBs lost or completed twice), leaks, write errors
  std::string failure;           // why the capture could not run; empty when it ran
};

// Runs the capture; progress goes to `progress` unless options.quiet. Answers the exit status:
// 0 captured, 1 failed.
int RunCapture(const Options& options, Summary& summary, std::ostream& progress);

// The closing summary, a few lines of "name: value".
std::string FormatSummary(const Summary& summary);

}  // namespace zrcap
