/*
 * Plays a scripted USB device for the host model. Control requests are split by their type bits:
 * standard ones are answered from descriptors built on demand, the rest by request code, and
 * isochronous reads are filled with the frame number. Each of these entry points takes the same
 * mutex and notes what it saw in seen_, which tests read as a copy through Snapshot.
 */
#include "test_device.h"

#include <algorithm>

namespace usbtest {

using usbmodel::ControlReply;
using usbmodel::IsoPacketReply;
using usbmodel::SetupPacket;

TestDevice::TestDevice(std::vector<uint16_t> packetSizes) : sizes_(std::move(packetSizes)) {}

std::vector<uint8_t> TestDevice::Configuration() const {
  // Each setting adds a 9-byte interface and a 7-byte endpoint descriptor, so the four default
  // settings give 9 + 4 * 16 = 73. Control calls this with the mutex held, so it must not lock.
  size_t total = 9 + 16 * sizes_.size();
  std::vector<uint8_t> d = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
  for (size_t k = 0; k < sizes_.size(); ++k) {
    d.insert(d.end(), {9, 4, 0, static_cast<uint8_t>(k), 1, 0xFF, 0, 0, 0});
    d.insert(d.end(), {7, 5, 0x81, 0x01, static_cast<uint8_t>(sizes_[k]), static_cast<uint8_t>(sizes_[k] >> 8), 1});
  }
  return d;
}

ControlReply TestDevice::Control(const SetupPacket& s, std::span<uint8_t> data) {
  std::lock_guard lock(mu_);
  if ((s.bmRequestType & 0x60) == 0) {
    seen_.standard.push_back(s);
    if (s.bRequest == usbmodel::kReqGetDescriptor) {
      std::vector<uint8_t> d;
      if (s.wValue >> 8 == 1) d = {18, 1, 0x10, 0x01, 0, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
      if (s.wValue >> 8 == 2) d = Configuration();
      if (d.empty()) return ControlReply::Stall();
      // A short request gets a prefix: asking for 9 of 73 bytes returns 9.
      size_t n = std::min(d.size(), data.size());
      std::copy_n(d.begin(), n, data.begin());
      return ControlReply::Done(static_cast<uint32_t>(n));
    }
    if (s.bRequest == usbmodel::kReqSetInterface) {
      if (stallSetInterface || s.wValue >= sizes_.size()) return ControlReply::Stall();
      seen_.alternate = s.wValue;
    }
    // Configuring selects setting 0, so alternate stays -1 until this or a successful
    // set-interface.
    if (s.bRequest == usbmodel::kReqSetConfiguration) seen_.alternate = 0;
    return ControlReply::Done(0);
  }
  switch (s.bRequest) {
    case kEchoValue: {
      uint8_t reply[4] = {static_cast<uint8_t>(s.wValue), static_cast<uint8_t>(s.wValue >> 8), 0, 0};
      size_t n = std::min(sizeof reply, data.size());
      std::copy_n(reply, n, data.begin());
      return ControlReply::Done(static_cast<uint32_t>(n));
    }
    case kTakeData:
      seen_.outData.assign(data.begin(), data.end());
      return ControlReply::Done(static_cast<uint32_t>(data.size()));
    case kNeverAnswer:
      return ControlReply::NoReply();
    default:
      return ControlReply::Stall();
  }
}

void TestDevice::ControlAbandoned(const SetupPacket& setup) {
  (void)setup;
  std::lock_guard lock(mu_);
  seen_.abandoned++;
}

IsoPacketReply TestDevice::IsochronousIn(uint8_t endpoint, uint32_t frame, std::span<uint8_t> packet) {
  std::lock_guard lock(mu_);
  (void)endpoint;
  seen_.isoFrames.push_back(frame);
  seen_.isoRoom.push_back(packet.size());
  IsoPacketReply reply{static_cast<uint32_t>(packet.size())};
  // The hook runs under the mutex, so calling Snapshot from it would deadlock.
  if (isoHook && isoHook(frame, packet, &reply)) return reply;
  std::fill(packet.begin(), packet.end(), static_cast<uint8_t>(frame));
  return reply;
}

TestDevice::Seen TestDevice::Snapshot() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace usbtest
