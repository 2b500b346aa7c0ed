// The USB still-picture channel: the camera's still-image driver reached through its device
// interface, four control requests and the bulk pipe "PIPE00" (or, with PICTORA_STILL_BRIDGE,
// the same requests over loopback TCP). Every request opens the device and closes it again.
#pragma once

#include <windows.h>

#include <cstdint>

#include "link_result.h"
#include "still_bridge.h"

class PictureHolder;

// An open device: a file handle of the driver, or a bridge connection.
struct StillHandle {
  HANDLE file = INVALID_HANDLE_VALUE;
  BridgeSocket bridge = kNoBridgeSocket;
  bool Valid() const { return file != INVALID_HANDLE_VALUE || bridge != kNoBridgeSocket; }
};

StillHandle OpenStillDevice();
void CloseStillDevice(StillHandle& handle);
// Path of the last interface opened (every open overwrites it).
const char* StillDevicePath();
int StillDevicePresent();

// DeviceIoControl with `buffer` as input and output of `size` bytes; `returned` (optional) gets
// the reply's byte count. 0, or -5 when the device cannot be opened or the call fails.
LinkResult StillRequest(std::uint32_t code, std::uint8_t* buffer, std::uint32_t size,
                        std::uint32_t* returned = nullptr);

// A status request: asked again while the device says busy, for a bounded time. A reply
// shorter than `needed` bytes carries no status to rely on. Requests are at most
// kStillStatusRequestBytes long; a longer one is refused unsent.
inline constexpr std::uint32_t kStillStatusRequestBytes = 8;
LinkResult StatusRequest(std::uint32_t code, std::uint8_t* buffer, std::uint32_t size, std::uint32_t needed);

LinkResult UsbReadyCheck();
LinkResult UsbReadMirrorFlag();
LinkResult UsbPictureCount(int* count);
LinkResult UsbTakePicture();
LinkResult UsbErasePictures(bool all);
// Decodes picture `index` (0-based) into StillPicture().
LinkResult UsbReadPicture(int index);
DWORD IsVideoStreamRunning();

// The shared holder UsbReadPicture fills, and the mirror flag it decodes with.
PictureHolder& StillPicture();
bool StillMirrorFlag();

// How long, and how often, a busy status is asked again before the request counts as failed.
inline constexpr DWORD kStillBusyLimitMs = 5000;
inline constexpr int kStillBusyLimitRequests = 1000;

// The "Memory full!" box; tests answer it. Null restores MessageBoxA.
using LinkMessageBoxProc = int (*)(HWND owner, const char* text, const char* caption, UINT type);
void SetLinkMessageBoxProc(LinkMessageBoxProc proc);
