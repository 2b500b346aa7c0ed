// How the camera hands a compressed stream over USB: 8-byte units, with filler units that the
// receiver drops (first four bytes zero).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace camsim {

// True when a unit starting here reads as filler.
bool IsFillerUnit(std::span<const std::uint8_t> unit);

// True when a packet starting with this unit reads as the start of a new video frame.
bool LooksLikeFrameStart(std::span<const std::uint8_t> unit);

struct StillPacking {
  int fillerEvery = 0;     // a filler unit after every this many data units; 0: none
  bool endMarker = true;   // an all-zero unit after the data, which ends it
};

// A still picture as read from the camera's bulk pipe. The last data unit is completed with
// 0xFF bytes, which lie after the last macroblock and are never decoded.
std::vector<std::uint8_t> PackStillPicture(std::span<const std::uint8_t> stream, const StillPacking& packing = {});

// A video frame cut into isochronous packets of exactly packetSize bytes (a multiple of 8,
// at least 16). A filler unit goes in front of any data unit that would otherwise open a
// packet and read as a frame start, and filler completes the last packet.
std::vector<std::vector<std::uint8_t>> PackVideoFrame(std::span<const std::uint8_t> stream, std::size_t packetSize);

}  // namespace camsim
