// The camera window.
#include "camera_window.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "adjustment.h"
#include "application.h"
#include "camera_messages.h"
#include "hbui.h"
#include "picture_cell.h"
#include "picture_source.h"
#include "picture_table.h"
#include "picture_transfer.h"
#include "pictora_source.h"
#include "serial_port.h"
#include "settings.h"
#include "still_channel.h"

namespace {

// The one camera window's state. CreateCameraDialog allocates it before the dialog exists, and
// WM_NCDESTROY deletes it after the child windows are gone. Null means there is no camera window,
// which is why the public functions test it before use. Its window member stays null until
// WM_INITDIALOG.
CameraWindow* g_window = nullptr;
CameraTimerHook g_timerHook = nullptr;
// Read by WM_SETCURSOR, which would otherwise bring the arrow back at the next mouse move.
bool g_waitCursor = false;

struct CommandHookSlot {
  int command;
  CameraCommandHook hook;
};
// The set of commands is fixed by these tables: setting a hook for a command that is not listed
// has no effect. A null hook makes the command do nothing. Snapshot is missing here because
// outside video OnCommand takes the picture itself.
CommandHookSlot g_commandHooks[] = {{kControlCommand, nullptr}, {kSetupCommand, nullptr}, {kVideoCommand, nullptr}};
// The same commands while PC-camera video is shown.
CommandHookSlot g_videoHooks[] = {{kControlCommand, nullptr}, {kSetupCommand, nullptr}, {kSnapshotCommand, nullptr}};

template <std::size_t N>
CameraCommandHook HookIn(const CommandHookSlot (&slots)[N], int command) {
  for (const CommandHookSlot& slot : slots) {
    if (slot.command == command) return slot.hook;
  }
  return nullptr;
}
template <std::size_t N>
void SetHookIn(CommandHookSlot (&slots)[N], int command, CameraCommandHook hook) {
  for (CommandHookSlot& slot : slots) {
    if (slot.command == command) slot.hook = hook;
  }
}
CameraCommandHook CommandHook(int command) { return HookIn(g_commandHooks, command); }

HINSTANCE Instance() { return TheApp().instance ? TheApp().instance : GetModuleHandleA(nullptr); }

HWND Field(int id) { return g_window ? GetDlgItem(g_window->window, id) : nullptr; }

std::string LoadText(UINT id) {
  // Longer strings are cut to 255 characters; a string that cannot be loaded gives an empty text.
  char text[256] = "";
  LoadStringA(Instance(), id, text, sizeof text);
  return text;
}

// Our own string table's formats take at most two numbers; anything else in them is shown as
// it stands rather than read as a conversion.
std::string FormatText(UINT id, int a, int b) {
  const std::string format = LoadText(id);
  std::string out;
  // Counts the numbers already placed. "%d of %d" with 12 and 3 becomes "12 of 3"; a third %d
  // would be copied unchanged, and %% becomes a single percent sign.
  int used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && used < 2) {
      out += std::to_string(used++ == 0 ? a : b);
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void SetProgressField(const char* text, int percent) {
  const HWND field = Field(kProgressFieldId);
  if (!field) return;
  hbStatusBarSetText(field, text, nullptr, FALSE);
  hbStatusBarSetProgress(field, percent, TRUE);
}

// The picture reader's "Reading picture %d..." while a transfer fetches a picture.
void TransferStatus(const char* text, int progress) { SetProgressField(text, progress); }

void RestoreWaitCursor() {
  if (g_waitCursor) SetCursor(LoadCursor(nullptr, IDC_WAIT));
}

// A click during an acquisition or another camera operation must not re-enable the commands.
void CellSelectionChanged(HWND) {
  if (!CameraWindowBusy()) SetWindowState(STATE_READY);
  ShowTotals();
}

void EnableItem(int id, BOOL enable) {
  if (const HWND item = GetDlgItem(g_window->window, id)) EnableWindow(item, enable);
}

// The cells show the rows from `position` on: cell k shows picture 6 x (position - 4) + k.
void ApplyScrollPosition(int position) {
  g_window->scrollPosition = position;
  // Position is the row shown at the bottom of the grid, counted from 1. At 4 the first cell shows
  // picture 0; at 5 the grid has moved down one row and starts with picture 6.
  const int first = kGridColumns * (position - kGridRows);
  for (int k = 0; k < kGridCells; ++k) {
    PictureCell* cell = GridCell(k);
    if (!cell) continue;
    const int n = first + k;
    cell->SetPicture(n);
    // Near the end of the table n can run past the last picture; the cells without a present
    // picture are disabled so they take no clicks.
    EnableWindow(GridCellWindow(k), IsPicturePresent(n) ? TRUE : FALSE);
    cell->RedrawFrame();
  }
}

// The window's own Acquire is hidden: the focus ends on the palette's.
void FocusAcquire() {
  SetFocus(GetDlgItem(g_window->window, kAcquireCommand));
  g_window->palette.FocusCommand(kAcquireCommand);
}

void ShowReady() {
  // A snapshot the application did not take belongs to its acquisition: the next one must read
  // the camera's pictures, not the old frame.
  ClearSnapshotPending();
  // The flag must be off before the ready state is shown, since RestoreWaitCursor and WM_SETCURSOR
  // would bring the hourglass back.
  SetWaitCursor(false);
  SetWindowState(g_window->video ? STATE_VIDEO : STATE_READY);
  // A hidden window (disabled with ShowUI 0) would take the application's focus.
  if (IsWindowVisible(g_window->window)) SetFocus(g_window->window);
  ShowTotals();
  ShowProgressText(115, -1);
  g_window->acquiring = false;
}

LRESULT OnAcquireEnd(WPARAM reason) {
  // The application may report an end when no acquisition is running; that is ignored, so focus
  // and progress text stay as they are. Other reasons go through regardless of the flag.
  if (reason == kAcquireEndedByApplication && !g_window->acquiring) return 0;
  ShowReady();
  // QA runs have no user to press Exit, so the end of the acquisition also asks the application to
  // close the source.
  if (TheApp().qa) NotifyCloseDSReq();
  return 0;
}

void RenameSystemMenu(HWND window) {
  const HMENU menu = GetSystemMenu(window, FALSE);
  if (!menu) return;
  const std::string move = LoadText(166);
  const std::string close = LoadText(167);
  // The command ids stay the same and only the texts change, so SetWindowState can still gray both
  // entries by id.
  ModifyMenuA(menu, SC_MOVE, MF_BYCOMMAND | MF_STRING, SC_MOVE, move.c_str());
  ModifyMenuA(menu, SC_CLOSE, MF_BYCOMMAND | MF_STRING, SC_CLOSE, close.c_str());
}

// Icons loaded at their size are the caller's to free: the window keeps them until it is gone.
void SetIcons(HWND window) {
  const HINSTANCE instance = Instance();
  HICON* icons = g_window->icons;
  const auto icon = [&](int slot, WORD id, int size) {
    // The handle is kept in its slot as well as sent to the control, because WM_NCDESTROY destroys
    // the icons from these slots.
    icons[slot] = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    return reinterpret_cast<LPARAM>(icons[slot]);
  };
  SendMessageA(window, WM_SETICON, ICON_BIG, icon(0, kCameraIcon, 32));
  SendMessageA(window, WM_SETICON, ICON_SMALL, icon(1, kCameraIcon, 16));
  SendDlgItemMessageA(window, kTopButtonId, BM_SETIMAGE, IMAGE_ICON, icon(2, kTopIcon, 16));
  SendDlgItemMessageA(window, kBottomButtonId, BM_SETIMAGE, IMAGE_ICON, icon(3, kBottomIcon, 16));
}

void OnInitDialog(HWND window) {
  // Must come first: Field, EnableItem, GridCellWindow and the calls below reach the dialog's
  // controls through this handle.
  g_window->window = window;
  char caption[kCaptionLength + 1];
  CaptionFromTitle(TheWindowSettings(), caption);
  SetWindowTextA(window, caption);
  RenameSystemMenu(window);

  SetAdjustments(AcquireRecord.adjust);
  hbCenterWindow(nullptr, window);
  // Created before FocusAcquire, which ends by moving the focus to the palette's Acquire button.
  if (g_window->palette.Create(Instance(), window)) g_window->palette.PlaceBeside();
  ClearPictureTable();
  // Reset before SetConnected, which shows the totals and would otherwise display the old count.
  PictureCount = 0;
  FocusAcquire();
  SetConnected(0);
  SetIcons(window);
  g_window->connected = 0;
  g_window->video = 0;
  g_window->capture = nullptr;
  SetPictureCellSelectionHook(CellSelectionChanged);
  SetTransferStatusProc(TransferStatus);
  SetWaitCursorRestorer(RestoreWaitCursor);
}

// Runs while the child windows and g_window still exist; what depends on them being gone waits for
// WM_NCDESTROY. The thumbnails are freed before the table is cleared, because clearing comes with
// the count going to 0 and the loop needs both.
void OnDestroy(HWND window) {
  KillTimer(window, kMonitorTimer);
  for (int n = 0; n < PictureCount && n < kPictureTableSize; ++n) FreePictureThumbnail(n);
  ClearPictureTable();
  PictureCount = 0;
  if (AcquireRecord.picture) {
    GlobalFree(static_cast<HGLOBAL>(AcquireRecord.picture));
    // Cleared after freeing, so that a later session does not free the same block twice.
    AcquireRecord.picture = nullptr;
  }
  if (AcquireRecord.displayObject) {
    DeleteObject(static_cast<HGDIOBJ>(AcquireRecord.displayObject));
    AcquireRecord.displayObject = nullptr;
  }
  WriteSettings();
  ClearSnapshotPending();
  // The hooks point to functions that work on this window, so they are withdrawn before it goes.
  SetPictureCellSelectionHook(nullptr);
  SetTransferStatusProc(nullptr);
  SetWaitCursorRestorer(nullptr);
  g_waitCursor = false;
  // The handle is dropped only if it is still this window's.
  if (CameraWindowHandle() == window) SetCameraWindowHandle(nullptr);
}

// Commands that start or end an acquisition, or the session.
bool ReachesTheApplication(int id) {
  return id == kAcquireCommand || id == kExitCommand || id == kSnapshotCommand;
}

void OnCommand(HWND window, int id) {
  // A busy window takes none of them: a double click posts Acquire while a transfer pumps the
  // window's messages, and the palette stays clickable while a box of the window is up.
  if (ReachesTheApplication(id) && CameraWindowBusy()) {
    // A refused double click must be forgotten, or the next Acquire would transfer that one
    // picture instead of the selection.
    DoubleClickedPicture = -1;
    return;
  }
  if (g_window->video && (id == kControlCommand || id == kSetupCommand || id == kSnapshotCommand)) {
    const CameraCommandHook hook = HookIn(g_videoHooks, id);
    // During video a command without a hook ends here; it must not fall through to the
    // still-camera handling below.
    if (!hook) return;
    if (id == kSnapshotCommand) {
      hook(window);
    } else {
      // The driver's dialogs are modal dialogs of the window too.
      ModalDialogScope modal;
      hook(window);
    }
    return;
  }
  switch (id) {
    case kSelectAllCommand: SelectAllPictures(true); break;
    case kDeselectAllCommand: SelectAllPictures(false); break;
    case kAcquireCommand: AcquireSelected(); break;
    case kExitCommand: ExitCameraWindow(); break;
    case kControlCommand:
    case kSetupCommand: {
      if (const CameraCommandHook hook = CommandHook(id)) {
        ModalDialogScope modal;
        hook(window);
      }
      // Control may have changed what the buttons depend on, so their state is worked out again.
      if (id == kControlCommand) SetWindowState(STATE_READY);
      if (id == kSetupCommand) {
        for (int k = 0; k < kGridCells; ++k) {
          if (PictureCell* cell = GridCell(k)) cell->RedrawAll();
        }
      }
      break;
    }
    case kVideoCommand:
      if (const CameraCommandHook hook = CommandHook(id)) hook(window);
      break;
    case kSnapshotCommand: {
      // The monitor adds the new picture at its next tick.
      CameraOperation operation;
      UsbTakePicture();
      break;
    }
    case kTopButtonId:
    case kBottomButtonId:
      // The buttons follow the scroll bar's enabled state. That is why the thumbnail reader
      // enables the bar for a moment before it sends the bottom button's command.
      if (IsWindowEnabled(GetDlgItem(window, kScrollBarId))) ScrollGrid(id == kTopButtonId ? SB_TOP : SB_BOTTOM, 0);
      break;
    default: break;
  }
}

INT_PTR CALLBACK CameraDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Covers messages that arrive after WM_NCDESTROY has deleted the state.
  if (!g_window) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(window);
      return FALSE;  // the focus is set
    case WM_CLOSE:
      // Closing by the title bar or system menu takes the same path as the Exit button, with its
      // question and its busy check.
      PostMessageA(window, WM_COMMAND, kExitCommand, 0);
      return TRUE;
    case WM_COMMAND:
      // BN_CLICKED is 0, so commands sent with a bare id in wParam, as WM_CLOSE posts them, pass
      // this test too.
      if (HIWORD(wParam) == BN_CLICKED) OnCommand(window, LOWORD(wParam));
      return TRUE;
    case WM_VSCROLL:
      if (lParam != 0 && reinterpret_cast<HWND>(lParam) == GetDlgItem(window, kScrollBarId)) {
        ScrollGrid(LOWORD(wParam), static_cast<short>(HIWORD(wParam)));
      }
      return TRUE;
    case WM_MOVE:
      g_window->palette.Dock();
      return FALSE;
    case WM_TIMER:
      if (g_timerHook) g_timerHook(window, wParam);
      return TRUE;
    case WM_SETCURSOR:
      if (!g_waitCursor) return FALSE;
      SetCursor(LoadCursor(nullptr, IDC_WAIT));
      // A dialog procedure hands back a message's result through DWLP_MSGRESULT; TRUE here stops
      // further cursor processing, which would set the arrow.
      SetWindowLongPtrA(window, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case WM_CAM_ACQUIRE_BEGIN:
      ShowProgressText(116, -1);
      SetWaitCursor(true);
      SetWindowState(STATE_BUSY);
      // Keeps CameraWindowBusy true between the messages of the acquisition, until ShowReady
      // clears it.
      g_window->acquiring = true;
      return TRUE;
    case WM_CAM_PICTURE_BEGIN:
      return TRUE;
    case WM_CAM_ACQUIRE_END:
      OnAcquireEnd(wParam);
      return TRUE;
    case WM_CAM_TRANSFER:
      // Picture numbers start at 0 in the code and at 1 on screen.
      ShowProgressFormatted(118, -1, AcquireRecord.pictureNumber + 1, 0);
      return TRUE;
    case WM_CAM_TRANSFER_PROGRESS:
      ShowProgressFormatted(118, static_cast<int>(wParam), static_cast<int>(lParam) + 1, 0);
      return TRUE;
    case WM_CAM_READY:
      ShowProgressText(115, -1);
      return TRUE;
    case WM_DESTROY:
      OnDestroy(window);
      return TRUE;
    case WM_NCDESTROY: {
      // The status bar and cell classes can only go once their windows are gone; so can the
      // icons. The next opening registers and loads them again.
      hbStatusBarUnregisterClass(Instance());
      UnregisterPictureCellClass(Instance());
      for (HICON icon : g_window->icons) {
        if (icon) DestroyIcon(icon);
      }
      delete g_window;
      g_window = nullptr;
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

CameraWindow* TheCameraWindow() { return g_window; }

HWND CreateCameraDialog() {
  if (g_window) return nullptr;  // one camera window at a time
  const HINSTANCE instance = Instance();
  hbStatusBarRegisterClass(instance);
  RegisterPictureCellClass(instance);
  // Settings and g_window must both be in place before the dialog is created: CreateDialogParamA
  // runs OnInitDialog before it returns, and that reads the caption settings and fills g_window.
  ReadAllSettings();
  g_window = new CameraWindow;
  const HWND window = CreateDialogParamA(instance, MAKEINTRESOURCEA(kCameraWindowTemplate), nullptr,
                                         CameraDialogProc, 0);
  if (!window) {
    // If creation failed after the window had come into being, WM_NCDESTROY has already deleted
    // the state and cleared the pointer; delete on null then does nothing.
    delete g_window;
    g_window = nullptr;
    hbStatusBarUnregisterClass(instance);
    UnregisterPictureCellClass(instance);
  }
  return window;
}

CameraOperation::CameraOperation() {
  // A counter, not a flag, because operations nest: the monitor's poll holds one while
  // AppendNewestPicture takes a second, and the window must stay busy until the outer one ends.
  if (g_window) ++g_window->operations;
}
CameraOperation::~CameraOperation() {
  // The window can be destroyed while an operation pumps messages, so its state is looked up again
  // here.
  if (g_window && g_window->operations > 0) --g_window->operations;
}
ModalDialogScope::ModalDialogScope() {
  if (g_window) ++g_window->modalDialogs;
}
ModalDialogScope::~ModalDialogScope() {
  if (g_window && g_window->modalDialogs > 0) --g_window->modalDialogs;
}

bool CameraWindowBusy() {
  // Busy for any of three reasons: a camera operation, a modal dialog or a running acquisition.
  // Without a window the answer is false.
  return g_window && (g_window->operations > 0 || g_window->modalDialogs > 0 || g_window->acquiring);
}

void ShowTotals() {
  const HWND field = Field(kStatusFieldId);
  if (!field) return;
  const UINT id = TheApp().connected ? 122 : 123;
  const std::string text = FormatText(id, PictureCount, CountSelectedPictures());
  hbStatusBarSetText(field, text.c_str(), nullptr, TRUE);
}

void ShowProgressText(UINT id, int percent) {
  if (!Field(kProgressFieldId)) return;
  SetProgressField(LoadText(id).c_str(), percent);
  // The ready text comes with a sound, so showing string 115 also beeps.
  if (id == 115) MessageBeep(MB_OK);
}

void ShowProgressFormatted(UINT id, int percent, int a, int b) {
  if (!Field(kProgressFieldId)) return;
  SetProgressField(FormatText(id, a, b).c_str(), percent);
}

int SetConnected(int flag) {
  const int old = TheApp().connected;
  TheApp().connected = flag;
  ShowTotals();
  return old;
}

void UpdateScrollRange(int count) {
  if (!g_window) return;
  const HWND bar = GetDlgItem(g_window->window, kScrollBarId);
  if (!bar) return;
  // The bar may be disabled because the window is busy; it is enabled for the update and then put
  // back as it was.
  const BOOL wasEnabled = IsWindowEnabled(bar);
  EnableWindow(bar, TRUE);
  // Rounds up to whole rows: 25 pictures in 6 columns need 5 rows. Fewer rows than the grid shows
  // are raised to the grid's own count, so an empty table still has a valid range.
  int rows = count / kGridColumns + (count % kGridColumns != 0 ? 1 : 0);
  if (rows < kGridRows) rows = kGridRows;
  g_window->rowCount = rows;
  SetScrollRange(bar, SB_CTL, kGridRows, rows, FALSE);
  const int position = GetScrollPos(bar, SB_CTL);
  // Moves only the thumb. The cells follow at the next ScrollGrid, which compares with the
  // position last applied to them.
  if (position > rows) SetScrollPos(bar, SB_CTL, rows, TRUE);
  if (position < kGridRows) SetScrollPos(bar, SB_CTL, kGridRows, TRUE);
  EnableWindow(bar, wasEnabled);
}

void ScrollGrid(int code, int thumb) {
  if (!g_window) return;
  const HWND bar = GetDlgItem(g_window->window, kScrollBarId);
  if (!bar) return;
  int low = 0;
  int high = 0;
  GetScrollRange(bar, SB_CTL, &low, &high);
  int position = GetScrollPos(bar, SB_CTL);
  switch (code) {
    case SB_LINEUP:
    // A page step moves one row, the same as a line step.
    case SB_PAGEUP: --position; break;
    case SB_LINEDOWN:
    case SB_PAGEDOWN: ++position; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: position = thumb; break;
    case SB_TOP: position = low; break;
    case SB_BOTTOM: position = high; break;
    // Other codes, such as SB_ENDSCROLL, carry no position and leave the grid alone.
    default: return;
  }
  if (position > high) position = high;
  if (code != SB_TOP && position < low) position = low;
  SetScrollPos(bar, SB_CTL, position, TRUE);
  // Compared with what the cells show, not with the bar, so dragging within the same row causes no
  // redraw.
  if (position == g_window->scrollPosition) return;
  ApplyScrollPosition(position);
}

HWND GridCellWindow(int k) {
  if (!g_window || k < 0 || k >= kGridCells) return nullptr;
  return GetDlgItem(g_window->window, kFirstGridCellId + k);
}

PictureCell* GridCell(int k) {
  const HWND cell = GridCellWindow(k);
  return cell ? PictureCellOf(cell) : nullptr;
}

// Looks through the visible cells only; a picture that is scrolled out of the grid gives null.
HWND FindCellForPicture(int n) {
  for (int k = 0; k < kGridCells; ++k) {
    const PictureCell* cell = GridCell(k);
    if (cell && cell->PictureNumber() == n) return GridCellWindow(k);
  }
  return nullptr;
}

void SetWindowState(int state) {
  // The range check relies on STATE_BUSY being the lowest state and STATE_VIDEO the highest.
  if (!g_window || state < STATE_BUSY || state > STATE_VIDEO) return;
  const bool ready = state == STATE_READY;
  const bool pictures = PictureCount > 0;
  // Entry g here decides for the ids in row g of kGroupIds; the two tables must keep the same
  // order.
  const int values[kStateGroups] = {
      state == STATE_READY || state == STATE_VIDEO,                  // Setup
      state == STATE_READY || state == STATE_VIDEO,                  // Snapshot, Video
      ready && pictures && CountSelectedPictures() > 0,              // Acquire
      state != STATE_BUSY,                                           // Exit
      ready && pictures,                                             // Select all, Deselect all, Control
      ready && pictures && g_window->rowCount > kGridRows,           // scroll bar, T, B
  };
  static constexpr int kGroupIds[kStateGroups][3] = {
      {kSetupCommand, 0, 0},
      {kSnapshotCommand, kVideoCommand, 0},
      {kAcquireCommand, 0, 0},
      {kExitCommand, 0, 0},
      {kSelectAllCommand, kDeselectAllCommand, kControlCommand},
      {kScrollBarId, kTopButtonId, kBottomButtonId},
  };
  for (int g = 0; g < kStateGroups; ++g) {
    // Only groups whose value changed are touched, which avoids flicker. Code that enables one of
    // these controls directly, as UpdateScrollRange does with the bar, therefore has to restore
    // it, since this cache does not notice.
    if (g_window->stateCache[g] == values[g]) continue;
    g_window->stateCache[g] = values[g];
    for (const int id : kGroupIds[g]) {
      if (id == 0) continue;
      EnableItem(id, values[g]);
      g_window->palette.EnableCommand(id, values[g]);
    }
  }
  if (const HMENU menu = GetSystemMenu(g_window->window, FALSE)) {
    EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | (state == STATE_BUSY ? MF_GRAYED : MF_ENABLED));
    // Close is grayed during video as well, although the Exit button stays enabled there.
    const bool closeGrayed = state == STATE_BUSY || state == STATE_VIDEO;
    EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | (closeGrayed ? MF_GRAYED : MF_ENABLED));
  }
}

void SetWaitCursor(bool on) {
  g_waitCursor = on;
  SetCursor(LoadCursor(nullptr, on ? IDC_WAIT : IDC_ARROW));
}

void SelectAllPictures(bool select) {
  if (!g_window) return;
  // The table is changed for all pictures, including those scrolled out of view; the loop below
  // only brings the visible cells in line.
  for (int n = 0; n < PictureCount && n < kPictureTableSize; ++n) SetPictureSelected(n, select ? 1 : 0);
  for (int k = 0; k < kGridCells; ++k) {
    if (PictureCell* cell = GridCell(k)) {
      cell->SetSelected(select ? 1 : 0);
      cell->RedrawFrame();
    }
  }
  // Whether Acquire is enabled depends on the number of selected pictures, so the state is
  // evaluated again.
  SetWindowState(STATE_READY);
  ShowTotals();
}

void AcquireSelected() {
  if (!MayAnnounceTransfers()) {
    DoubleClickedPicture = -1;
    return;
  }
  PictureCursor = 0;
  // A double-clicked picture takes precedence over the selection and is transferred alone; -1
  // means there is none.
  if (DoubleClickedPicture == -1) {
    SelectedCount = ListSelectedPictures(SelectedPictures);
    // Nothing selected means nothing is announced, and the window does not become busy.
    if (SelectedCount == 0) return;
  } else {
    SelectedCount = 1;
    SelectedPictures[0] = DoubleClickedPicture;
  }
  AnnounceTransfers(SelectedCount);
  DoubleClickedPicture = -1;
}

bool MayAnnounceTransfers() {
  // Only an enabled source waits for transfers: disabled (state 4, the window left up) or in the
  // middle of them, an announcement would move it to state 6 behind the application's back.
  return g_window && Pictora().core.SourceState == kState5;
}

bool AnnounceTransfers(int count) {
  if (!MayAnnounceTransfers()) {
    // A list prepared by the caller must not survive a refused announcement.
    ForgetSelection();
    return false;
  }
  // Sent, not posted: the window is marked as acquiring before the application hears of the
  // transfers and may begin them.
  SendMessageA(g_window->window, WM_CAM_ACQUIRE_BEGIN, 0, 0);
  Pictora().core.PendingXfers = static_cast<TW_INT16>(count);
  if (NotifyXferReady() == TWRC_SUCCESS) return true;
  // Nobody will transfer: the window must not stay busy, nor the list wait for a later session.
  Pictora().core.PendingXfers = -1;
  ForgetSelection();
  ShowReady();
  return false;
}

void ExitCameraWindow() {
  // A disabled source has no session for the user to end.
  if (!g_window || !InStates(Pictora().core, kState5, kState7)) return;
  ShowProgressText(119, -1);
  int answer = 0;
  {
    // Makes the window busy while the question pumps messages, so the monitor does not change the
    // pictures and a second Exit from the palette is refused. The scope ends before the answer is
    // evaluated.
    ModalDialogScope modal;
    answer = AskQuestion(g_window->window, 114, 136, MB_ICONQUESTION | MB_YESNO);
  }
  // The application may have closed or disabled the source while the question was up.
  if (!g_window || !InStates(Pictora().core, kState5, kState7)) return;
  if (answer != IDYES) {
    ShowProgressText(115, -1);
    FocusAcquire();
    return;
  }
  if (g_window->video) {
    // While video is still on, the Video command's hook is called before the application is asked
    // to close.
    if (const CameraCommandHook video = CommandHook(kVideoCommand)) video(g_window->window);
  }
  NotifyCloseDSReq();
}

// A later call replaces the earlier hook, and null removes it.
void SetCameraCommandHook(int command, CameraCommandHook hook) { SetHookIn(g_commandHooks, command, hook); }

void SetVideoModeCommandHook(int command, CameraCommandHook hook) { SetHookIn(g_videoHooks, command, hook); }

// The window has a single timer hook; it is looked up at each WM_TIMER, so it may be set before
// the dialog exists.
void SetCameraTimerHook(CameraTimerHook hook) { g_timerHook = hook; }
