// The serial transport: one COM port opened per camera command, a request written, the reply
// gathered into LinkReceiveBuffer against an idle timeout. Runs on the camera window's thread
// and keeps that window alive while it waits.
#pragma once

#include <windows.h>

#include <cstdint>

#include "link_protocol.h"

// Every exchange's reply, from the first byte on. One per process: exchanges never overlap.
extern std::uint8_t LinkReceiveBuffer[kLinkReceiveBufferBytes];

// The device name of port 1..255 in the form every port opens by: the bare "COMn" names only
// reach COM1..COM9.
inline constexpr std::size_t kComPortNameBytes = 16;
void ComPortName(std::uint16_t port, char (&name)[kComPortNameBytes]);

// INVALID_HANDLE_VALUE on failure with the system error in `error` (0 when the speed was refused).
HANDLE OpenComPort(std::uint16_t port, std::uint32_t speed, DWORD& error);
void CloseComPort(HANDLE port);
// 0 or the system error code.
DWORD ComWrite(HANDLE port, const void* bytes, DWORD count, DWORD& written);
DWORD ComRead(HANDLE port, void* bytes, DWORD count, DWORD& read);

struct TransactResult {
  TransactOutcome outcome;
  std::uint32_t received;
};

// One attempt: the caller has cleared the bytes it will look at. A live frame's completion size
// grows once by the length in its reply; one too long for the buffer ends the attempt
// incomplete at once, with nothing more read.
TransactResult ComTransact(HANDLE port, const std::uint8_t* request, std::uint32_t requestBytes, ReplyKind kind,
                           std::uint32_t idleMs);

// The dialog whose keys the pump leaves to the dialog manager.
void SetCameraWindowHandle(HWND window);
HWND CameraWindowHandle();
// Called after each pump so a busy cursor set by the caller survives; null for none.
void SetWaitCursorRestorer(void (*restore)());

void PumpMessages(HWND window);
void WaitPumping(DWORD ms);
