// The capture window of our avicap32.dll: the messages it answers, for the data source and its
// tests. The values are the capture library's own; the class name is ours.
#pragma once

namespace capture {

// The window class capCreateCaptureWindowA creates.
inline constexpr char kCaptureWindowClass[] = "ZRCaptureWindow";

// Capture messages the window handles (wParam / lParam as the capture library defines them).
inline constexpr unsigned kCapDriverConnect = 0x40A;     // driver index (0 only) / 0: TRUE when connected
inline constexpr unsigned kCapDriverDisconnect = 0x40B;  // 0 / 0: TRUE when a driver was connected
inline constexpr unsigned kCapFileSaveDib = 0x419;       // 0 / path: the current frame as a 24-bit .bmp
inline constexpr unsigned kCapDlgVideoFormat = 0x429;    // 0 / 0: modal "Video Format" dialog
inline constexpr unsigned kCapDlgVideoSource = 0x42A;    // 0 / 0: modal "Video Source" dialog
inline constexpr unsigned kCapGetVideoFormat = 0x42C;    // buffer size / BITMAPINFOHEADER buffer
inline constexpr unsigned kCapSetVideoFormat = 0x42D;    // buffer size / BITMAPINFOHEADER
inline constexpr unsigned kCapSetPreview = 0x432;        // 1 on, 0 off / 0
inline constexpr unsigned kCapSetPreviewRate = 0x434;    // milliseconds / 0
inline constexpr unsigned kCapSetScale = 0x435;          // 1 scales the picture to the client / 0

// Our own message (WM_APP range, so no capture message can collide with it): presses the
// camera's button as a user would, so the driver's button poll sees it while the stream runs.
// wParam and lParam 0; TRUE when a driver is connected, else FALSE.
inline constexpr unsigned kCapPressButton = 0x8000 + 0x3A0;

}  // namespace capture
