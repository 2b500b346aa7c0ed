// The link settings: what the serial commands and the still channel read. The settings file code
// fills them when the camera window is created; until then they hold the defaults.
#pragma once

#include <cstdint>

inline constexpr std::int32_t kLinkModeUsb = 2;

struct LinkSettings {
  std::int32_t linkMode = 0;           // "Interface": 2 USB, anything else serial
  std::uint16_t port = 1;              // "Com": DetectCamera may change it
  std::uint16_t portAddress = 0x3F8;   // derived from "Com"
  std::int32_t speed = 38400;          // "Baud": bits per second
  std::int32_t irq = 4;                // derived from "Com"
  std::int32_t timeout = 5000;         // "Timeout": kept, not used by the link
  std::uint32_t rxTimeout = 330;       // "RxTimeout": idle time of one attempt, ms
  std::int32_t retry = 40;             // "Retry": attempts per command
  std::int32_t eraseMode = 0;
  std::int32_t liveMode = 0;
  std::int32_t frameWidth = 640;
  std::int32_t frameHeight = 480;
  std::int32_t userSpeed = 0;          // "BaudUser"
  std::uint16_t userPort = 0;          // "ComUser": 0 means find the port
};

// The process-wide record.
LinkSettings& TheLinkSettings();

inline bool LinkIsUsb() { return TheLinkSettings().linkMode == kLinkModeUsb; }
