// Results of the camera link: 0 is success, every failure a negative code with its own message
// in the string table (see ErrorStringId of the data source).
#pragma once

using LinkResult = int;

inline constexpr LinkResult kLinkOk = 0;
inline constexpr LinkResult kLinkNoMemory = -1;
inline constexpr LinkResult kLinkReadFailed = -2;    // pipe read of the picture data
inline constexpr LinkResult kLinkTransmission = -3;  // bad status or undecodable data
inline constexpr LinkResult kLinkNotFound = -5;      // no valid reply, no camera
inline constexpr LinkResult kLinkMemoryFull = -6;    // camera's flash is full
inline constexpr LinkResult kLinkBadIndex = -7;
inline constexpr LinkResult kLinkEraseFailed = -11;
inline constexpr LinkResult kLinkPortError = -13;
inline constexpr LinkResult kLinkPortMissing = -14;
inline constexpr LinkResult kLinkPortBusy = -15;
