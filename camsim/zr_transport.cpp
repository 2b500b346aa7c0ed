/*
 * Cuts a compressed stream into 8-byte units and lays them out for the bulk or the isochronous
 * pipe. Both packers start from the same padded units and insert filler only between or after
 * them, so dropping the filler units gives back the data in order.
 */
#include "zr_transport.h"

#include <algorithm>
#include <array>

namespace camsim {
namespace {

using Unit = std::array<std::uint8_t, 8>;

// A filler unit that does not end still-picture data (its last byte is not zero).
constexpr Unit kFiller = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

std::vector<Unit> DataUnits(std::span<const std::uint8_t> stream) {
  // Rounds up: 13 bytes make two units, the second holding 5 data bytes and three 0xFF.
  std::vector<Unit> units((stream.size() + 7) / 8);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i].fill(0xFF);
    const std::size_t n = std::min<std::size_t>(8, stream.size() - 8 * i);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(8 * i), n, units[i].begin());
  }
  return units;
}

void Append(std::vector<std::uint8_t>& out, const Unit& unit) { out.insert(out.end(), unit.begin(), unit.end()); }

}  // namespace

bool IsFillerUnit(std::span<const std::uint8_t> unit) {
  return unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 0;
}

bool LooksLikeFrameStart(std::span<const std::uint8_t> unit) {
  return unit.size() >= 2 && unit[0] == 0 && unit[1] >= 1 && unit[1] <= 63;
}

std::vector<std::uint8_t> PackStillPicture(std::span<const std::uint8_t> stream, const StillPacking& packing) {
  std::vector<std::uint8_t> out;
  int sinceFiller = 0;
  for (const Unit& unit : DataUnits(stream)) {
    Append(out, unit);
    // The count restarts after each filler, and one also follows the last data unit when the total
    // is a multiple of fillerEvery.
    if (packing.fillerEvery > 0 && ++sinceFiller == packing.fillerEvery) {
      Append(out, kFiller);
      sinceFiller = 0;
    }
  }
  if (packing.endMarker) Append(out, Unit{});
  return out;
}

std::vector<std::vector<std::uint8_t>> PackVideoFrame(std::span<const std::uint8_t> stream, std::size_t packetSize) {
  std::vector<std::vector<std::uint8_t>> packets;
  // With room for two units, a packet opened by a filler still carries data, so the loop below
  // always advances.
  if (packetSize < 16 || packetSize % 8 != 0) return packets;
  const std::vector<Unit> units = DataUnits(stream);
  std::size_t next = 0;
  while (next < units.size()) {
    std::vector<std::uint8_t> packet;
    packet.reserve(packetSize);
    // The first packet is exempt because it holds the real frame start.
    if (next > 0 && LooksLikeFrameStart(units[next])) Append(packet, kFiller);
    while (packet.size() < packetSize && next < units.size()) Append(packet, units[next++]);
    while (packet.size() < packetSize) Append(packet, kFiller);
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace camsim
