// The camera window's PC-camera mode: a Video for Windows capture window, connected to the
// system's capture driver, shows the live video over the grid; Snapshot hands the current frame
// to the application as one transfer and Setup and Control open the driver's own dialogs.
#pragma once

#include <windows.h>

#include <cstdint>

#include "application.h"

// Messages of the capture window (the capture library's values).
inline constexpr UINT kCapDriverConnect = 0x40A;
inline constexpr UINT kCapDriverDisconnect = 0x40B;
inline constexpr UINT kCapFileSaveDib = 0x419;
inline constexpr UINT kCapDlgVideoFormat = 0x429;
inline constexpr UINT kCapDlgVideoSource = 0x42A;
inline constexpr UINT kCapGetVideoFormat = 0x42C;
inline constexpr UINT kCapSetVideoFormat = 0x42D;
inline constexpr UINT kCapSetPreview = 0x432;
inline constexpr UINT kCapSetPreviewRate = 0x434;
inline constexpr UINT kCapSetScale = 0x435;

inline constexpr char kCaptureWindowName[] = "ZR CAPTURE";
inline constexpr int kCaptureWindowId = 7648;
inline constexpr int kVideoWidth = 320;
inline constexpr int kVideoHeight = 240;
inline constexpr int kPreviewRateMs = 33;
// Driver slots asked for a description, and the name prefix of the one taken.
inline constexpr UINT kCaptureDriverSlots = 10;
inline constexpr char kCaptureDriverPrefix[] = "Microsoft";
inline constexpr int kDriverTextLength = 100;
// The format buffer: an information header and one colour entry.
inline constexpr WPARAM kVideoFormatBytes = 44;
inline constexpr char kVideoFailedText[] = "Can not open video mode!";
inline constexpr char kSnapshotName[] = "\\TEMP.BMP";
inline constexpr std::size_t kSnapshotPathLength = 256;

// The two entries of the capture library the data source uses.
using CapGetDriverDescriptionProc = BOOL(WINAPI*)(UINT index, LPSTR name, INT nameLength, LPSTR version,
                                                  INT versionLength);
using CapCreateCaptureWindowProc = HWND(WINAPI*)(LPCSTR name, DWORD style, int x, int y, int width, int height,
                                                 HWND parent, int id);
struct CaptureLibrary {
  CapGetDriverDescriptionProc getDriverDescription = nullptr;
  CapCreateCaptureWindowProc createCaptureWindow = nullptr;
};

// The system's avicap32.dll, loaded from the system directory at the first use and kept; both
// entries null while it or one of them is missing.
const CaptureLibrary& SystemCaptureLibrary();
// Tests stand in for the library and the message box; null goes back to the real ones.
void SetCaptureLibrary(const CaptureLibrary* library);
void SetVideoMessageBoxProc(MessageBoxProc proc);

// The camera window's commands in PC-camera mode (CameraCommandHook). Video switches the mode
// on or off; the others act only while it is on.
void VideoCommand(HWND window);
void VideoSnapshotCommand(HWND window);
void VideoFormatCommand(HWND window);  // Control: the driver's format dialog
void VideoSourceCommand(HWND window);  // Setup: the driver's source dialog

// Registers the commands above with the camera window.
void InstallVideoCommands();
