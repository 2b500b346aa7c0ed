// Inside the USB model: a configuration descriptor read into interfaces and endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbmodel {

struct EndpointInfo {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
};

struct InterfaceInfo {
  uint8_t number = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  uint8_t subClass = 0;
  uint8_t protocol = 0;
  std::vector<EndpointInfo> endpoints;
};

struct ConfigurationInfo {
  uint8_t configurationValue = 0;
  uint8_t numInterfaces = 0;
  std::vector<InterfaceInfo> interfaces;  // every alternate setting of every interface

  const InterfaceInfo* Find(uint8_t number, uint8_t alternateSetting) const;
};

// Walks `length` bytes (bounded by wTotalLength as well); false for a descriptor that is not a
// configuration descriptor or whose pieces overrun it. Endpoints of an interface are those that
// follow its descriptor; they must be as many as its bNumEndpoints.
bool ParseConfiguration(const uint8_t* data, size_t length, ConfigurationInfo* out);

// The first descriptor of `type` at or after `start`, inside [begin, end); null when none or
// when a descriptor is malformed (length below 2 or past the end).
const uint8_t* FindDescriptor(const uint8_t* begin, const uint8_t* end, const uint8_t* start, int type);

}  // namespace usbmodel
