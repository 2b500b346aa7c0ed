// The Camera Control dialog (template 502): erases all pictures or the last one in the camera,
// and, through the hidden "Take Picture" group, takes a picture and shows the serial live view in
// its viewfinder cell. Run modally from the camera window's Control command; every camera
// operation updates the window's grid and the picture table directly.
#pragma once

#include <windows.h>

#include <cstdint>

#include "picture_holder.h"

inline constexpr WORD kControlDialogTemplate = 502;

inline constexpr int kEraseAllRadio = 1070;
inline constexpr int kEraseLastRadio = 1071;
inline constexpr int kEraseButton = 1072;
inline constexpr int kLivePreviewBox = 1073;
inline constexpr int kViewfinderCell = 1074;
inline constexpr int kShootButton = 1076;

inline constexpr UINT_PTR kLiveTimer = 0;
inline constexpr UINT kLivePeriodMs = 3000;
// Consecutive not-ready ticks after which each further one reconnects and turns live mode on.
inline constexpr std::int32_t kLiveFailuresBeforeReconnect = 10;

// The dialog's object while it runs.
struct ControlDialog {
  HGLOBAL viewfinder = nullptr;  // 80 x 60, 24-bit, owned by the dialog
  std::int32_t liveFlag = 0;     // the user's live-preview choice
  std::int32_t eraseChoice = 0;  // 0 all pictures, 1 last picture
  HWND tooltip = nullptr;
  std::int32_t failures = 0;     // consecutive not-ready live ticks
  std::int32_t liveRunning = 0;
  std::int32_t inTimer = 0;
  HWND window = nullptr;
  PictureHolder liveFrame;       // what the camera's live frames land in
};

// The camera window's Control command (a CameraCommandHook): runs the dialog modally over
// `window` and returns when it closes.
void ControlCommand(HWND window);

// The running dialog, or null.
ControlDialog* TheControlDialog();
