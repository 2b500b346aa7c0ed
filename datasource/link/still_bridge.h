// The still channel over loopback TCP to the camera simulator, chosen when
// PICTORA_STILL_BRIDGE=host:port is set. One connection stands for one open handle of the
// still-image driver; the calls mirror CreateFile, DeviceIoControl and ReadFile.
#pragma once

#include <windows.h>

#include <cstdint>

#include "still_bridge_wire.h"

// True when the variable is set (read afresh at every open).
bool StillBridgeSelected();

using BridgeSocket = std::uintptr_t;
inline constexpr BridgeSocket kNoBridgeSocket = ~static_cast<BridgeSocket>(0);

// Connects and opens the device or its pipe; kNoBridgeSocket with a Win32 error code on failure
// (a host that is not loopback, or a variable that does not parse, reads as no device).
BridgeSocket BridgeOpen(stillbridge::Op op, DWORD& error);
void BridgeClose(BridgeSocket socket);
// DeviceIoControl with the buffer as input and output of `size` bytes; the first `got` bytes
// are the reply.
bool BridgeControl(BridgeSocket socket, std::uint32_t code, std::uint8_t* buffer, std::uint32_t size,
                   std::uint32_t& got, DWORD& error);
// ReadFile on the pipe: at most `size` bytes into `buffer`; `got` is what arrived.
bool BridgePipeRead(BridgeSocket socket, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& got, DWORD& error);
