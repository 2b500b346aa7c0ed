// The camera's serial commands. Each opens the port "Com" at "Baud", makes up to "Retry"
// attempts and closes the port; in USB mode each returns at once or passes to the still
// channel. Results are LinkResult codes.
#pragma once

#include <cstdint>

#include "link_protocol.h"
#include "link_result.h"

class PictureHolder;

// The frame of every serial command: the request, what it expects back, the attempts (0 or less:
// none). `value` receives the count or the live frame's length of a passing reply.
LinkResult CameraExchange(const std::uint8_t* request, std::uint32_t requestBytes, ReplyKind kind, int attempts,
                          std::uint32_t* value);

// attempts 0 or less: "Retry".
LinkResult QueryPictureCount(std::uint32_t* count, int attempts = 0);
LinkResult SetCameraSpeed(std::int32_t speed);
// -1 erases all pictures, any other value the last one.
LinkResult ErasePictures(int which);
LinkResult TakePicture();
LinkResult SetLiveMode(int on);
LinkResult CaptureLiveFrame();
// Creates the 80 x 60 24-bit viewfinder picture when it is empty. A frame of exactly 80 x 60 x 3
// bytes (blue, green, red, bottom row first) is copied into it; any other frame leaves it as it is.
LinkResult ReadLiveFrame(PictureHolder& viewfinder);
// limitMs 0: 60,000.
LinkResult WaitCameraReady(std::uint32_t limitMs);
LinkResult DetectCamera(std::int32_t& speed);
LinkResult GetLinkSpeed(std::int32_t& speed);
LinkResult ConnectCamera();

inline constexpr int kViewfinderWidth = 80;
inline constexpr int kViewfinderHeight = 60;
