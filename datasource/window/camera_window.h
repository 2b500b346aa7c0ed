// The camera window: a modeless dialog (template 500) with a 6 x 4 grid of thumbnail cells over
// the picture table, a scroll bar, two status fields and the commands of the window and its
// palette. Everything here runs on the thread of the application that calls the data source.
#pragma once

#include <windows.h>

#include <cstdint>

#include "command_palette.h"

class PictureCell;

inline constexpr WORD kCameraWindowTemplate = 500;
inline constexpr WORD kBusyBoxTemplate = 504;
inline constexpr WORD kCameraIcon = 400;
inline constexpr WORD kTopIcon = 1018;
inline constexpr WORD kBottomIcon = 1019;
inline constexpr WORD kLogoBitmap = 1026;

// Controls of the camera window.
inline constexpr int kLogoId = 1010;
inline constexpr int kFrameId = 1018;
inline constexpr int kScrollBarId = 1069;
inline constexpr int kTopButtonId = 1005;
inline constexpr int kBottomButtonId = 1006;
inline constexpr int kStatusFieldId = 1067;
inline constexpr int kProgressFieldId = 1068;

// Commands (WM_COMMAND ids) of the window; the palette sends the same.
inline constexpr int kSelectAllCommand = 1060;
inline constexpr int kDeselectAllCommand = 1061;
// kAcquireCommand (1062) comes with the cells, which post it on a double click.
inline constexpr int kExitCommand = 1063;
inline constexpr int kControlCommand = 1064;
inline constexpr int kSetupCommand = 1065;
inline constexpr int kSnapshotCommand = 1004;
inline constexpr int kVideoCommand = 1007;

inline constexpr int kGridColumns = 6;
inline constexpr int kGridRows = 4;
inline constexpr int kGridCells = kGridColumns * kGridRows;

inline constexpr UINT_PTR kMonitorTimer = 100;
inline constexpr UINT kMonitorPeriodMs = 500;

enum WindowState : int {
  STATE_BUSY = 0,
  STATE_NOT_CONNECTED = 1,
  STATE_READY = 2,
  STATE_VIDEO = 3,
};

inline constexpr int kStateGroups = 6;

// The one camera window of the data source.
struct CameraWindow {
  CommandPalette palette;  // created with the window, gone with it
  HWND window = nullptr;
  std::int32_t connected = 0;  // 1 after a successful connection
  std::int32_t video = 0;      // 1 while PC-camera video is shown
  HWND capture = nullptr;      // the capture window of the video
  std::int32_t rowCount = kGridRows;
  std::int32_t columnCount = kGridColumns;
  std::int32_t scrollPosition = kGridRows;  // the last row applied to the cells
  std::int32_t stateCache[kStateGroups] = {-2, -2, -2, -2, -2, -2};
  HICON icons[4] = {};  // the caption's and the two scroll buttons', freed with the window
  // Camera operations of the window in progress and modal dialogs of the window running: the
  // monitor leaves the table and the grid alone while either is above 0.
  std::int32_t operations = 0;
  std::int32_t modalDialogs = 0;
  bool acquiring = false;  // between WM_CAM_ACQUIRE_BEGIN and WM_CAM_ACQUIRE_END
};

// The open camera window, or null.
CameraWindow* TheCameraWindow();

// Steps of opening that belong to the window itself: registers the status bar and cell
// classes in the data source's module, reads the settings, creates the object and the modeless
// dialog from template 500 without a parent (initialised: caption, system menu, pipeline,
// centred, table cleared, not connected, icons). Null when the dialog cannot be created.
HWND CreateCameraDialog();

// Counts a camera operation of the window while it lives (the monitor skips its ticks).
class CameraOperation {
 public:
  CameraOperation();
  ~CameraOperation();
  CameraOperation(const CameraOperation&) = delete;
  CameraOperation& operator=(const CameraOperation&) = delete;
};
// The same for a modal dialog the window runs.
class ModalDialogScope {
 public:
  ModalDialogScope();
  ~ModalDialogScope();
  ModalDialogScope(const ModalDialogScope&) = delete;
  ModalDialogScope& operator=(const ModalDialogScope&) = delete;
};
// True while an operation or a modal dialog of the window, or an acquisition, is in progress.
bool CameraWindowBusy();

// The two status fields. Without a camera window they do nothing.
void ShowTotals();
void ShowProgressText(UINT id, int percent);
void ShowProgressFormatted(UINT id, int percent, int a, int b);
// Stores the flag the totals read, shows the totals and returns the old flag.
int SetConnected(int flag);

// The grid.
void UpdateScrollRange(int count);
void ScrollGrid(int code, int thumb);
// The cell among 1030 .. 1053, in id order, showing picture n, or null.
HWND FindCellForPicture(int n);
// Grid cell k (0 .. 23) of the camera window and its object, or null.
HWND GridCellWindow(int k);
PictureCell* GridCell(int k);
void SetWindowState(int state);

// The window's WM_TIMER goes here (the monitor); null ignores the ticks.
using CameraTimerHook = void (*)(HWND window, UINT_PTR timer);
void SetCameraTimerHook(CameraTimerHook hook);

// Turns the wait cursor on or off; while on, the message pump keeps it on.
void SetWaitCursor(bool on);

// The camera window's command handlers that the palette and tests reach directly.
void SelectAllPictures(bool select);
void AcquireSelected();
void ExitCameraWindow();
// Whether the window may tell the application of transfers now: the source enabled and waiting
// (state 5).
bool MayAnnounceTransfers();
// Shows the acquisition starting, sets the pending transfers to `count` and tells the
// application; when it may not or the source manager refuses, the list is forgotten, the window
// is ready again and false returns.
bool AnnounceTransfers(int count);

// What Control, Setup and Video run, so that the dialogs and the video window plug in; null
// leaves a command without effect. Snapshot outside video takes a picture over USB.
using CameraCommandHook = void (*)(HWND window);
void SetCameraCommandHook(int command, CameraCommandHook hook);
// What Control, Setup and Snapshot run while PC-camera video is shown.
void SetVideoModeCommandHook(int command, CameraCommandHook hook);
