// Opening the camera window (connect, read every thumbnail with progress) and the 500 ms
// monitor that follows the camera afterwards: plugged in or out, the capture driver's video
// stream, pictures taken or erased on the camera itself.
#pragma once

#include <windows.h>

#include <cstdint>

// While above 0 the monitor counts down instead of asking the camera.
extern std::int32_t ConnectCountdown;

// The data source's camera window opener: the window handle, or null when the dialog cannot be
// created.
HWND OpenCameraWindowAndConnect(int showCommand);

// The camera window's WM_TIMER handler.
void CameraMonitor(HWND window, UINT_PTR timer);

// 0, or the thumbnail reader's result (append) or -1 (remove with no pictures).
int AppendNewestPicture();
int RemoveNewestPicture();
