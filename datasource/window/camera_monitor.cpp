// Opening the camera window and following the camera afterwards.
#include "camera_monitor.h"

#include <algorithm>

#include "application.h"
#include "busy_box.h"
#include "camera_protocol.h"
#include "camera_window.h"
#include "link_settings.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "serial_port.h"
#include "settings.h"
#include "still_channel.h"

std::int32_t ConnectCountdown = 0;

namespace {

constexpr UINT kStringReady = 115;
constexpr UINT kStringConnecting = 121;
constexpr UINT kStringReadingThumbnail = 124;
constexpr int kDemoPictures = 5;
constexpr int kCountQueries = 10;
constexpr int kCountAttempts = 5;
constexpr int kConnectTicks = 5;
constexpr DWORD kSettleMs = 200;
// The first cell of the grid's last row.
constexpr int kLastRowCell = kGridCells - kGridColumns;

// The table has room for this many pictures, whatever the camera reports.
int LimitCount(int n) { return std::min(n, kPictureTableSize); }

void RedrawCellShowing(int n, int picture) {
  if (const HWND window = FindCellForPicture(n)) {
    if (PictureCell* cell = PictureCellOf(window)) {
      cell->SetPicture(picture);
      cell->RedrawAll();
    }
  }
}

// A repeated attempt starts from an empty grid: no cell may keep a thumbnail that is about to be
// freed, and no picture of the failed attempt may stay behind the new count.
void DropPictures() {
  for (int k = 0; k < kGridCells; ++k) {
    if (PictureCell* cell = GridCell(k)) {
      cell->SetPicture(-1);
      cell->RedrawAll();
    }
  }
  for (int n = 0; n < std::min<int>(PictureCount, kPictureTableSize); ++n) FreePictureThumbnail(n);
  ClearPictureTable();
  PictureCount = 0;
  UpdateScrollRange(0);
  ScrollGrid(SB_TOP, 0);
}

// Connects to the camera and puts its count in PictureCount.
int ConnectAndCount() {
  if (TheApp().demo != 0) {
    PictureCount = kDemoPictures;
    return kLinkOk;
  }
  LinkSettings& link = TheLinkSettings();
  link.linkMode = kLinkModeUsb;
  if (IsVideoStreamRunning() != 0) return kLinkTransmission;
  if (UsbReadyCheck() != kLinkOk || UsbReadMirrorFlag() != kLinkOk) return kLinkNotFound;
  std::int32_t speed = 0;
  int result = DetectCamera(speed);
  if (result != kLinkOk) return result;
  link.speed = speed;
  for (int query = 0; query < kCountQueries; ++query) {
    std::uint32_t count = 0;
    result = QueryPictureCount(&count, kCountAttempts);
    if (result == kLinkOk) {
      PictureCount = static_cast<int>(std::min<std::uint32_t>(count, kPictureTableSize));
      break;
    }
  }
  return result;
}

// Reads every thumbnail with progress, scrolling the grid one row for every 6 pictures after
// it is full. The result of the last read.
int ReadAllThumbnails(HWND window) {
  int result = kLinkOk;
  int cell = 0;
  for (int i = 0; i < PictureCount; ++i) {
    ShowProgressFormatted(kStringReadingThumbnail, (100 * i + 100) / PictureCount, i + 1, PictureCount);
    SetPicturePresent(i, 1);
    result = ReadThumbnailEntry(i);
    if (cell == kGridCells) {
      const HWND bar = GetDlgItem(window, kScrollBarId);
      EnableWindow(bar, TRUE);
      UpdateScrollRange(i + 2);
      SendMessageA(window, WM_COMMAND, kBottomButtonId, 0);
      EnableWindow(bar, FALSE);
      cell = kLastRowCell;
    }
    if (result == kLinkOk) {
      if (PictureCell* c = GridCell(cell)) {
        c->SetPicture(i);
        c->RedrawAll();
      }
    }
    ++cell;
  }
  for (int k = 0; k < std::min(PictureCount, kGridCells); ++k) EnableWindow(GridCellWindow(k), TRUE);
  WaitPumping(kSettleMs);
  return result;
}

// QA runs select their configured pictures as soon as the window is filled.
void SelectQaSamples() {
  WindowSettings& qa = TheWindowSettings();
  qa.sampleCount = std::clamp<std::int32_t>(qa.sampleCount, 0, PictureCount);
  for (int k = 0; k < qa.sampleCount; ++k) {
    const int n = qa.samples[k];
    SetPictureSelected(n, 1);
    if (const HWND window = FindCellForPicture(n)) {
      if (PictureCell* cell = PictureCellOf(window)) {
        cell->SetSelected(IsPictureSelected(n));
        cell->RedrawFrame();
      }
    }
  }
  // The totals were shown before anything was selected.
  ShowTotals();
}

void HideBusyBox(BusyBox& box) {
  box.StopTimer();
  box.Show(false);
}

// Empties the grid from the last picture to the first.
void RemoveAllPictures() {
  while (PictureCount > 0) {
    const int n = PictureCount - 1;
    DeletePictureEntry(n);
    RedrawCellShowing(n, -1);
    --PictureCount;
  }
  UpdateScrollRange(0);
  ScrollGrid(SB_BOTTOM, 0);
}

}  // namespace

HWND OpenCameraWindowAndConnect(int showCommand) {
  SetCameraTimerHook(CameraMonitor);
  const HWND window = CreateCameraDialog();
  if (!window) return nullptr;
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  SetCameraWindowHandle(window);
  ConnectCountdown = 0;

  {
    CameraOperation opening;
    for (bool first = true;; first = false) {
      if (!first) DropPictures();
      ShowProgressText(kStringConnecting, -1);
      SetWaitCursor(true);
      SetWindowState(STATE_BUSY);
      int result = ConnectAndCount();
      UpdateWindow(window);
      if (result != kLinkOk) {
        SetConnected(0);
        PictureCount = 0;
      } else {
        SetConnected(1);
        result = ReadAllThumbnails(window);
      }
      if (TheApp().qa != 0) SelectQaSamples();
      SetWaitCursor(false);
      if (result == kLinkOk) {
        SetWindowState(STATE_READY);
        if (CameraWindow* camera = TheCameraWindow()) camera->connected = 1;
        break;
      }
      SetWindowState(STATE_NOT_CONNECTED);
      if (ShowErrorBox(window, result, MB_RETRYCANCEL) != IDRETRY) break;
    }
  }

  ShowProgressText(kStringReady, -1);
  SetFocus(window);
  SetTimer(window, kMonitorTimer, kMonitorPeriodMs, nullptr);
  return window;
}

void CameraMonitor(HWND window, UINT_PTR timer) {
  // The samples of demonstration mode need no camera to follow; looking for one would find none
  // and take them away.
  if (TheApp().demo != 0) return;
  BusyBox& box = MonitorBusyBox();
  if (!box.Exists() && box.Create(window)) box.Show(false);
  // Another camera operation is pumping messages: the table and the grid are its own.
  if (CameraWindowBusy()) return;
  CameraWindow* camera = TheCameraWindow();
  if (timer != kMonitorTimer || !camera) return;

  if (camera->video) {
    ConnectCountdown = 0;
    return;
  }
  if (IsVideoStreamRunning() != 0) {
    ConnectCountdown = 1;
    SetWindowState(STATE_NOT_CONNECTED);
    return;
  }
  const bool present = StillDevicePresent() != 0;
  if (!camera->connected && !present) return;
  if (!camera->connected) {
    ConnectCountdown = kConnectTicks;
    camera->connected = 1;
    box.SetText(kStringConnecting);
    box.StartTimer();
    box.CentreOverParent();
    box.Show(true);
    return;
  }
  if (!present) {
    camera->connected = 0;
    SetConnected(0);
    SetWindowState(STATE_NOT_CONNECTED);
    HideBusyBox(box);
    // A camera pulled out while connecting is not made ready by the rest of the countdown.
    ConnectCountdown = 0;
    // Its pictures are gone with it; the window stays not connected.
    RemoveAllPictures();
    return;
  }
  if (ConnectCountdown > 0) {
    if (--ConnectCountdown == 0) {
      CameraOperation reconnect;
      UsbReadyCheck();
      UsbReadMirrorFlag();
      SetWindowState(STATE_READY);
      HideBusyBox(box);
    }
    return;
  }

  CameraOperation poll;
  int n = 0;
  if (UsbPictureCount(&n) != kLinkOk) n = 0;
  if (n < 0) return;
  n = LimitCount(n);
  if (n == 0 && PictureCount > 0) {
    RemoveAllPictures();
    SetWindowState(STATE_READY);
    SetConnected(1);
    return;
  }
  while (PictureCount < n) {
    if (AppendNewestPicture() != kLinkOk) return;
    SetConnected(1);
  }
  while (PictureCount > n) {
    if (RemoveNewestPicture() != 0) return;
    SetConnected(1);
  }
}

int AppendNewestPicture() {
  CameraOperation append;
  const int result = ReadThumbnailEntry(PictureCount);
  if (result != kLinkOk) return result;
  SetPicturePresent(PictureCount, 1);
  ++PictureCount;
  UpdateScrollRange(PictureCount);
  SetWindowState(STATE_READY);
  PictureCell* last = GridCell(kGridCells - 1);
  if (last && last->PictureNumber() < 0) {
    for (int k = 0; k < kGridCells; ++k) {
      PictureCell* cell = GridCell(k);
      if (cell && cell->PictureNumber() < 0) {
        cell->SetPicture(PictureCount - 1);
        cell->RedrawAll();
        EnableWindow(GridCellWindow(k), TRUE);
        break;
      }
    }
  } else {
    ScrollGrid(SB_BOTTOM, 0);
  }
  return kLinkOk;
}

int RemoveNewestPicture() {
  if (PictureCount <= 0) return -1;
  const int n = PictureCount - 1;
  DeletePictureEntry(n);
  RedrawCellShowing(n, -1);
  --PictureCount;
  UpdateScrollRange(PictureCount);
  ScrollGrid(SB_BOTTOM, 0);
  SetWindowState(STATE_READY);
  return 0;
}
