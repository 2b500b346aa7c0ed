// The Camera Control dialog.
#include "control_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "application.h"
#include "busy_box.h"
#include "camera_monitor.h"
#include "camera_protocol.h"
#include "camera_window.h"
#include "hbapi.h"
#include "hbui.h"
#include "link_result.h"
#include "link_settings.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "tooltips.h"

namespace {

constexpr UINT kStringReady = 115;
constexpr UINT kStringErasing = 126;
constexpr UINT kStringTaking = 127;
constexpr UINT kStringStartingLive = 128;
constexpr UINT kStringStoppingLive = 129;
constexpr UINT kStringViewfinder = 145;
constexpr DWORD kEraseReadyMs = 50000;
constexpr DWORD kShootReadyMs = 70000;
constexpr DWORD kLiveReadyMs = 1000;

// The controls the dialog enables and disables as one.
constexpr int kControls[] = {kEraseAllRadio, kEraseLastRadio, kEraseButton, kLivePreviewBox, kShootButton, IDOK};

constexpr ToolTipText kTools[] = {
    {kEraseAllRadio, 154}, {kEraseLastRadio, 155}, {kEraseButton, 156}, {kLivePreviewBox, 157}, {kShootButton, 158}};

ControlDialog* g_dialog = nullptr;

HINSTANCE Instance() { return TheApp().instance ? TheApp().instance : GetModuleHandleA(nullptr); }

std::string LoadText(UINT id) {
  char text[256] = "";
  LoadStringA(Instance(), id, text, sizeof text);
  return text;
}

PictureCell* Viewfinder(HWND dialog) {
  const HWND cell = GetDlgItem(dialog, kViewfinderCell);
  return cell ? PictureCellOf(cell) : nullptr;
}

void RedrawViewfinder(HWND dialog) {
  if (PictureCell* cell = Viewfinder(dialog)) cell->RedrawContents();
}

void EnableControls(HWND dialog, bool enable) {
  for (const int id : kControls) {
    const bool on = enable && (id != kEraseButton || PictureCount > 0);
    EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE);
  }
}

// As the dialog manager moves the focus, so that a push button given it becomes the default one.
void Focus(HWND dialog, int id) {
  SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, id)), TRUE);
}

// --- Tooltips ------------------------------------------------------------------------------

void CreateTooltips(HWND dialog, ControlDialog& d) {
  d.tooltip = CreateToolTips(dialog, Instance(), kTools, std::size(kTools));
  StartModalToolTipRelay(dialog, d.tooltip);
}

void DestroyTooltips(ControlDialog& d) {
  StopModalToolTipRelay();
  if (d.tooltip) DestroyWindow(d.tooltip);
  d.tooltip = nullptr;
}

// --- Viewfinder ----------------------------------------------------------------------------

// A live frame shows as it came: both are 80 x 60 at 24 bits with bottom-up rows, so the rows
// are copied one by one, each checked against both pictures.
void ShowLiveFrame(HWND dialog, ControlDialog& d) {
  if (!d.viewfinder || d.liveFrame.Empty()) return;
  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(d.viewfinder));
  if (!header) return;
  const DWORD infoBytes = hbDibBitmapInfoSize(header);
  const DWORD rowBytes = hbDibRowSize(header);
  const std::size_t blockBytes = GlobalSize(d.viewfinder);
  const std::size_t needed =
      std::size_t{infoBytes} + std::size_t{rowBytes} * static_cast<std::size_t>(d.liveFrame.Height());
  const bool fits = header->biBitCount == 24 && d.liveFrame.BitsPerPixel() == 24 &&
                    header->biWidth == d.liveFrame.Width() && header->biHeight == d.liveFrame.Height() &&
                    rowBytes >= d.liveFrame.RowBytes() && needed <= blockBytes;
  if (fits) {
    BYTE* bits = reinterpret_cast<BYTE*>(header) + infoBytes;
    for (std::int32_t row = 0; row < d.liveFrame.Height(); ++row) {
      std::memcpy(bits + static_cast<std::size_t>(row) * rowBytes, d.liveFrame.Row(row), d.liveFrame.RowBytes());
    }
  }
  GlobalUnlock(d.viewfinder);
  if (fits) RedrawViewfinder(dialog);
}

// The frame buffer starts white like the viewfinder, so that a frame the link cannot show
// leaves the picture white.
void PrepareLiveFrame(ControlDialog& d) {
  if (!d.liveFrame.Empty() || !d.liveFrame.Create(kViewfinderWidth, kViewfinderHeight, 24, 0)) return;
  std::memset(d.liveFrame.Bits(), 0xFF, d.liveFrame.ImageBytes());
}

// --- Live view -----------------------------------------------------------------------------

int LiveStart(HWND dialog, ControlDialog& d) {
  int result = ConnectCamera();
  if (result == kLinkOk) result = SetLiveMode(1);
  if (result != kLinkOk) return result;
  result = CaptureLiveFrame();
  if (result != kLinkOk) {
    SetLiveMode(0);
    d.liveRunning = 0;
    return result;
  }
  SetTimer(dialog, kLiveTimer, kLivePeriodMs, nullptr);
  d.failures = 0;
  d.liveRunning = 1;
  return kLinkOk;
}

int LiveStop(HWND dialog, ControlDialog& d) {
  d.liveRunning = 0;
  KillTimer(dialog, kLiveTimer);
  SetLiveMode(0);
  return kLinkOk;
}

void LiveTick(HWND dialog, ControlDialog& d) {
  // A camera exchange of the previous tick may be pumping messages right now.
  if (d.inTimer || !d.liveRunning) return;
  d.inTimer = 1;
  if (WaitCameraReady(kLiveReadyMs) != kLinkOk) {
    ++d.failures;
    if (d.failures >= kLiveFailuresBeforeReconnect && ConnectCamera() == kLinkOk) SetLiveMode(1);
  } else if (d.liveRunning) {
    PrepareLiveFrame(d);
    if (ReadLiveFrame(d.liveFrame) == kLinkOk) ShowLiveFrame(dialog, d);
    CaptureLiveFrame();
    d.failures = 0;
  }
  d.inTimer = 0;
}

// --- Commands ------------------------------------------------------------------------------

void RedrawCellShowing(int n) {
  if (const HWND window = FindCellForPicture(n)) {
    if (PictureCell* cell = PictureCellOf(window)) {
      cell->SetPicture(-1);
      cell->RedrawAll();
    }
  }
}

// Runs one attempt of an operation with the wait cursor on and the controls disabled, and again
// while it fails and the user answers Retry. The box shows `shownCode`, or the attempt's result
// when that is 0.
template <typename Attempt>
void RunRetried(HWND dialog, int shownCode, Attempt attempt) {
  for (;;) {
    SetWaitCursor(true);
    EnableControls(dialog, false);
    const int result = attempt();
    EnableControls(dialog, true);
    SetWaitCursor(false);
    if (result == kLinkOk || ShowErrorBox(dialog, shownCode != 0 ? shownCode : result, MB_RETRYCANCEL) != IDRETRY) {
      return;
    }
  }
}

int EraseOnce(ControlDialog& d) {
  if (d.eraseChoice == 1) {
    const int result = ErasePictures(1);
    if (result != kLinkOk) return result;
    RemoveNewestPicture();
  } else {
    const int result = ErasePictures(-1);
    if (result != kLinkOk) return result;
    // From the end, as the camera window's grid empties.
    while (PictureCount > 0) {
      const int n = PictureCount - 1;
      DeletePictureEntry(n);
      RedrawCellShowing(n);
      --PictureCount;
    }
  }
  WaitCameraReady(kEraseReadyMs);
  UpdateScrollRange(PictureCount);
  return kLinkOk;
}

void Erase(HWND dialog, ControlDialog& d) {
  // Whatever went wrong, the user is told that erasing failed.
  RunRetried(dialog, kLinkEraseFailed, [&] {
    ShowProgressText(kStringErasing, -1);
    const int result = EraseOnce(d);
    if (d.liveFlag) LiveStart(dialog, d);
    return result;
  });
  Focus(dialog, PictureCount > 0 ? kEraseButton : IDOK);
  ShowTotals();
  ShowProgressText(kStringReady, -1);
  SetConnected(1);
}

void LivePreview(HWND dialog, ControlDialog& d) {
  // A retried start starts again, although the failure unchecked the box.
  const bool start = IsDlgButtonChecked(dialog, kLivePreviewBox) == BST_CHECKED;
  RunRetried(dialog, 0, [&] {
    if (!start) {
      ShowProgressText(kStringStoppingLive, -1);
      d.liveFlag = 0;
      return LiveStop(dialog, d);
    }
    CheckDlgButton(dialog, kLivePreviewBox, BST_CHECKED);
    ShowProgressText(kStringStartingLive, -1);
    const int result = LiveStart(dialog, d);
    d.liveFlag = result == kLinkOk ? 1 : 0;
    if (result != kLinkOk) CheckDlgButton(dialog, kLivePreviewBox, BST_UNCHECKED);
    return result;
  });
  ShowTotals();
  ShowProgressText(kStringReady, -1);
}

// The new picture goes to the first grid cell that shows none.
void ShowNewPicture(int n) {
  for (int k = 0; k < kGridCells; ++k) {
    PictureCell* cell = GridCell(k);
    if (cell && cell->PictureNumber() < 0) {
      cell->SetPicture(n);
      EnableWindow(GridCellWindow(k), TRUE);
      cell->RedrawAll();
      return;
    }
  }
}

int ShootOnce(HWND dialog, ControlDialog& d) {
  if (d.liveFlag) LiveStop(dialog, d);
  int result = ConnectCamera();
  if (result == kLinkOk) result = TakePicture();
  if (result == kLinkOk) {
    WaitCameraReady(kShootReadyMs);
    result = ReadThumbnailEntry(PictureCount);
  }
  if (result == kLinkOk) {
    if (d.viewfinder && hbDibCopy(d.viewfinder, PictureThumbnail(PictureCount), nullptr, nullptr, nullptr) == 0) {
      RedrawViewfinder(dialog);
    }
    ShowNewPicture(PictureCount);
    ++PictureCount;
    UpdateScrollRange(PictureCount);
  }
  if (d.liveFlag) LiveStart(dialog, d);
  return result;
}

void Shoot(HWND dialog, ControlDialog& d) {
  RunRetried(dialog, 0, [&] {
    ShowProgressText(kStringTaking, -1);
    // The box belongs to this attempt: its window goes when the shot is done and the object with
    // the attempt, so neither outlives it nor is released twice.
    BusyBox box;
    if (box.Create(GetWindow(dialog, GW_OWNER))) {
      box.SetText(kStringTaking);
      box.StartTimer();
      // Shown as the monitor shows its own: the shot takes seconds and the dots say it runs.
      box.CentreOverParent();
      box.Show(true);
    }
    const int result = ShootOnce(dialog, d);
    box.StopTimer();
    box.Destroy();
    return result;
  });
  Focus(dialog, kShootButton);
  ShowTotals();
  ShowProgressText(kStringReady, -1);
}

void FreeViewfinder(HWND dialog, ControlDialog& d) {
  if (PictureCell* cell = Viewfinder(dialog)) cell->SetImage(nullptr);
  if (d.viewfinder) GlobalFree(d.viewfinder);
  d.viewfinder = nullptr;
}

void Close(HWND dialog, ControlDialog& d) {
  SetWaitCursor(true);
  EnableControls(dialog, false);
  LinkSettings& link = TheLinkSettings();
  link.eraseMode = d.eraseChoice;
  link.liveMode = d.liveFlag;
  d.liveRunning = 0;
  if (d.liveFlag) {
    LiveStop(dialog, d);
    d.liveFlag = 0;
  }
  FreeViewfinder(dialog, d);
  SetWaitCursor(false);
  EndDialog(dialog, IDOK);
}

void Initialise(HWND dialog, ControlDialog& d) {
  d.window = dialog;
  hbCenterWindow(GetWindow(dialog, GW_OWNER), dialog);
  // Anything but "all pictures" erases only the last one.
  d.eraseChoice = TheLinkSettings().eraseMode == 0 ? 0 : 1;
  d.liveFlag = 0;
  d.inTimer = 0;
  CheckRadioButton(dialog, kEraseAllRadio, kEraseLastRadio, kEraseAllRadio + d.eraseChoice);
  if (PictureCount <= 0) EnableWindow(GetDlgItem(dialog, kEraseButton), FALSE);

  d.viewfinder = hbDibCreate(kViewfinderWidth, kViewfinderHeight, 24, nullptr);
  if (d.viewfinder) hbDibInvert(d.viewfinder);
  if (PictureCell* cell = Viewfinder(dialog)) {
    cell->SetImage(d.viewfinder);
    cell->SetCaption(LoadText(kStringViewfinder).c_str());
    cell->SetCaptionColour(kCaptionBlue);
  }

  d.liveRunning = d.liveFlag;
  CheckDlgButton(dialog, kLivePreviewBox, d.liveRunning ? BST_CHECKED : BST_UNCHECKED);
  Focus(dialog, kShootButton);
  CreateTooltips(dialog, d);
}

INT_PTR CALLBACK ControlDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    g_dialog = reinterpret_cast<ControlDialog*>(lParam);
    Initialise(dialog, *g_dialog);
    return FALSE;  // the focus is on Shoot
  }
  if (!g_dialog || g_dialog->window != dialog) return FALSE;
  ControlDialog& d = *g_dialog;
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) != BN_CLICKED) return FALSE;
      switch (LOWORD(wParam)) {
        case kEraseAllRadio: d.eraseChoice = 0; break;
        case kEraseLastRadio: d.eraseChoice = 1; break;
        case kEraseButton: Erase(dialog, d); break;
        case kLivePreviewBox: LivePreview(dialog, d); break;
        case kShootButton: Shoot(dialog, d); break;
        // Escape leaves as OK does, so that no live view and no viewfinder outlive the dialog.
        case IDOK:
        case IDCANCEL: Close(dialog, d); break;
        default: return FALSE;
      }
      return TRUE;
    case WM_TIMER:
      if (wParam == kLiveTimer) LiveTick(dialog, d);
      return TRUE;
    case WM_DESTROY:
      KillTimer(dialog, kLiveTimer);
      DestroyTooltips(d);
      FreeViewfinder(dialog, d);
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void ControlCommand(HWND window) {
  if (g_dialog) return;  // one at a time
  ControlDialog dialog;
  DialogBoxParamA(Instance(), MAKEINTRESOURCEA(kControlDialogTemplate), window, ControlDialogProc,
                  reinterpret_cast<LPARAM>(&dialog));
  DestroyTooltips(dialog);
  g_dialog = nullptr;
}

ControlDialog* TheControlDialog() { return g_dialog; }
