// A small scripted USB device for the host model's tests: one interface whose alternate
// settings carry one isochronous IN endpoint of the given packet sizes, a few vendor requests
// with fixed behaviour, and isochronous packets stamped with their frame number.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "usb_host.h"

namespace usbtest {

enum TestRequest : uint8_t {
  kEchoValue = 0x01,  // IN: the 16-bit value, little-endian, then zeros up to 4 bytes
  kTakeData = 0x02,   // OUT: kept in outData
  kRefuse = 0x03,     // stalls
  kNeverAnswer = 0x04,
};

class TestDevice : public usbmodel::UsbDeviceModel {
 public:
  // packetSizes[k] is the endpoint's wMaxPacketSize in alternate setting k.
  explicit TestDevice(std::vector<uint16_t> packetSizes = {0, 64, 512, 1023});

  std::vector<uint8_t> Configuration() const;

  usbmodel::ControlReply Control(const usbmodel::SetupPacket& setup, std::span<uint8_t> data) override;
  void ControlAbandoned(const usbmodel::SetupPacket& setup) override;
  usbmodel::IsoPacketReply IsochronousIn(uint8_t endpoint, uint32_t frame, std::span<uint8_t> packet) override;

  // Replaces the packet reply for chosen frames (return false to keep the default).
  std::function<bool(uint32_t frame, std::span<uint8_t> packet, usbmodel::IsoPacketReply* reply)> isoHook;
  bool stallSetInterface = false;

  struct Seen {
    std::vector<usbmodel::SetupPacket> standard;
    std::vector<uint8_t> outData;
    std::vector<uint32_t> isoFrames;
    std::vector<size_t> isoRoom;
    int abandoned = 0;
    int alternate = -1;
  };
  Seen Snapshot() const;

 private:
  std::vector<uint16_t> sizes_;
  mutable std::mutex mu_;
  Seen seen_;
};

}  // namespace usbtest
