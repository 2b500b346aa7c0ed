// The command palette.
#include "command_palette.h"

#include <commctrl.h>

#include <string>

#include "tooltips.h"

namespace {

// Runs the palette dialog and turns a click on one of its bitmap buttons into a WM_COMMAND for the
// camera window, by way of the table below. The object travels through the dialog's creation
// parameter into DWLP_USER, where the dialog procedure finds it for later messages. Each button is
// subclassed, so its mouse messages pass the tooltip control on their way to the original
// procedure. Moves of the palette lead to the docking step, which chooses between column and
// block. WM_DESTROY undoes the subclassing, frees the bitmaps and clears the handles, so the
// object can outlive its window.
struct ButtonInfo {
  int id;
  int command;  // sent to the camera window
  UINT tip;     // string of the tooltip
};

// In the order of the palette's buttons.
constexpr ButtonInfo kButtons[kPaletteButtons] = {
    {kPaletteExitId, 1063, 151},     {kPaletteSetupId, 1065, 153},    {kPaletteVideoId, 1007, 175},
    {kPaletteAcquireId, 1062, 150},  {kPaletteControlId, 1064, 152},  {kPaletteSnapshotId, 1004, 174},
    {kPaletteSelectAllId, 1060, 148}, {kPaletteDeselectAllId, 1061, 149},
};

// The layouts' order: down the column, or row by row through the block's two columns. SELALL
// stays where the template puts it.
constexpr int kLayoutOrder[kPaletteButtons] = {
    kPaletteSelectAllId, kPaletteDeselectAllId, kPaletteControlId, kPaletteSetupId,
    kPaletteSnapshotId,  kPaletteVideoId,       kPaletteAcquireId, kPaletteExitId,
};

const ButtonInfo* InfoForCommand(int command) {
  for (const ButtonInfo& info : kButtons) {
    if (info.command == command) return &info;
  }
  return nullptr;
}

// Mouse messages reach the tooltip control before the button handles them.
LRESULT CALLBACK RelayingButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto* button = reinterpret_cast<const BitmapButton*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // Covers the moment inside Attach when this procedure is installed but the old one is not yet
  // stored.
  if (!button || !button->previous) return DefWindowProcA(window, message, wParam, lParam);
  // The tooltip is reached through a pointer to the palette's handle, read at each message,
  // because the buttons are attached before the tooltip control exists.
  if ((message == WM_MOUSEMOVE || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP) && button->tooltip &&
      *button->tooltip) {
    MSG relayed{};
    relayed.hwnd = window;
    relayed.message = message;
    relayed.wParam = wParam;
    relayed.lParam = lParam;
    relayed.time = static_cast<DWORD>(GetMessageTime());
    const DWORD position = GetMessagePos();
    // The casts to short keep the sign on monitors left of or above the primary one: 0xFFF6 must
    // become -10, not 65526.
    relayed.pt = {static_cast<short>(LOWORD(position)), static_cast<short>(HIWORD(position))};
    SendMessageA(*button->tooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
  }
  return CallWindowProcA(button->previous, window, message, wParam, lParam);
}

RECT Bounds(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

}  // namespace

// False means the control or its up bitmap is missing. In the second case the button is subclassed
// all the same, and Release still has to undo it.
bool BitmapButton::Attach(HWND dialog, int id, HINSTANCE instance, const HWND* tip) {
  window = GetDlgItem(dialog, id);
  if (!window) return false;
  char caption[32] = "";
  GetWindowTextA(window, caption, sizeof caption);
  const std::string stem = caption;
  // The face letter is appended to the caption, so a button captioned ABC loads ABCU, ABCD, ABCF
  // and ABCX. A bitmap that fails to load stays null, and Draw falls back.
  const auto load = [&](char face) { return LoadBitmapA(instance, (stem + face).c_str()); };
  up = load('U');
  down = load('D');
  focus = load('F');
  disabled = load('X');
  tooltip = tip;
  BITMAP size{};
  if (up && GetObjectA(up, sizeof size, &size)) {
    SetWindowPos(window, nullptr, 0, 0, size.bmWidth, size.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Must come before the procedure is replaced, since the relaying procedure finds its button
  // through this value.
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  previous = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RelayingButtonProc)));
  return up != nullptr;
}

// Disabled wins over pressed, and pressed over focused. A state without a bitmap falls through to
// the next test, so a disabled, focused button lacking X shows F, and the up face is the last
// resort.
void BitmapButton::Draw(const DRAWITEMSTRUCT& item) const {
  HBITMAP face = up;
  if ((item.itemState & ODS_DISABLED) && disabled) {
    face = disabled;
  } else if ((item.itemState & ODS_SELECTED) && down) {
    face = down;
  } else if ((item.itemState & ODS_FOCUS) && focus) {
    face = focus;
  }
  if (!face) return;
  BITMAP size{};
  GetObjectA(face, sizeof size, &size);
  const HDC memory = CreateCompatibleDC(item.hDC);
  if (!memory) return;
  const HGDIOBJ old = SelectObject(memory, face);
  BitBlt(item.hDC, item.rcItem.left, item.rcItem.top, size.bmWidth, size.bmHeight, memory, 0, 0, SRCCOPY);
  // The bitmap has to leave the memory context before that is deleted, as it is selected again at
  // the next draw.
  SelectObject(memory, old);
  DeleteDC(memory);
}

// Restores the old procedure before clearing the user data, the reverse of Attach. Handles are
// nulled, so a second call does nothing.
void BitmapButton::Release() {
  if (window && previous && IsWindow(window)) {
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    SetWindowLongPtrA(window, GWLP_USERDATA, 0);
  }
  for (HBITMAP* bitmap : {&up, &down, &focus, &disabled}) {
    if (*bitmap) DeleteObject(*bitmap);
    *bitmap = nullptr;
  }
  window = nullptr;
  previous = nullptr;
}

// With a desktop 1024 wide and a palette 60 wide, a window at 200..700 gives 700 on the right. One
// at 100..1000 leaves only 24 there, so the palette goes left to 40. One at 20..1010 fits neither
// and moves to 0, with the palette at 990. An exact fit counts as too narrow.
PalettePlacement PlacePalette(const RECT& window, SIZE palette, const RECT& desktop) {
  if (palette.cx < desktop.right - window.right) return {window.right, window.left};
  if (palette.cx < window.left) return {window.left - palette.cx, window.left};
  return {window.right - window.left, 0};
}

CommandPalette::~CommandPalette() {
  // DestroyWindow sends WM_DESTROY before it returns, so Destroyed has usually run already and the
  // call below finds nothing left.
  if (window_ && IsWindow(window_)) DestroyWindow(window_);
  Destroyed();
}

bool CommandPalette::Create(HINSTANCE instance, HWND camera) {
  if (window_) return false;
  // Both members are set first because WM_INITDIALOG, and with it Initialise, runs inside
  // CreateDialogParamA.
  camera_ = camera;
  instance_ = instance;
  return CreateDialogParamA(instance, MAKEINTRESOURCEA(kCommandPaletteTemplate), camera, DialogProc,
                            reinterpret_cast<LPARAM>(this)) != nullptr;
}

void CommandPalette::Initialise(HWND window) {
  window_ = window;
  for (int i = 0; i < kPaletteButtons; ++i) buttons_[i].Attach(window, kButtons[i].id, instance_, &tooltip_);
  ToolTipText tools[kPaletteButtons];
  for (int i = 0; i < kPaletteButtons; ++i) tools[i] = {kButtons[i].id, kButtons[i].tip};
  tooltip_ = CreateToolTips(window, instance_, tools, kPaletteButtons);
}

void CommandPalette::Destroyed() {
  for (BitmapButton& button : buttons_) button.Release();
  tooltip_ = nullptr;  // a window of the palette's, gone with it
  window_ = nullptr;
}

INT_PTR CALLBACK CommandPalette::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* palette = reinterpret_cast<CommandPalette*>(lParam);
    SetWindowLongPtrA(window, DWLP_USER, lParam);
    palette->Initialise(window);
    return FALSE;  // the camera window decides the focus
  }
  auto* palette = reinterpret_cast<CommandPalette*>(GetWindowLongPtrA(window, DWLP_USER));
  // Messages sent before WM_INITDIALOG or after WM_DESTROY find no palette and get default
  // handling.
  if (!palette) return FALSE;
  switch (message) {
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      const BitmapButton* button = palette->Button(static_cast<int>(item->CtlID));
      if (!button) return FALSE;
      button->Draw(*item);
      return TRUE;
    }
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        for (const ButtonInfo& info : kButtons) {
          // Synchronously: the command has run when the click returns.
          if (info.id == LOWORD(wParam)) SendMessageA(palette->camera_, WM_COMMAND, info.command, 0);
        }
      }
      return TRUE;  // Enter and Escape do not close the palette
    case WM_CLOSE:
      return TRUE;  // it lives as long as the camera window
    case WM_MOVE:
      palette->Dock();
      return FALSE;
    case WM_DESTROY:
      palette->Destroyed();
      // Later messages of the dying window must not reach the object, which may be on its way out.
      SetWindowLongPtrA(window, DWLP_USER, 0);
      return FALSE;
    default:
      return FALSE;
  }
}

const BitmapButton* CommandPalette::Button(int id) const {
  for (const BitmapButton& button : buttons_) {
    if (button.window && GetDlgCtrlID(button.window) == id) return &button;
  }
  return nullptr;
}

void CommandPalette::PlaceBeside() {
  if (!window_ || !camera_) return;
  const RECT m = Bounds(camera_);
  const RECT p = Bounds(window_);
  const RECT desktop = Bounds(GetDesktopWindow());
  const PalettePlacement place = PlacePalette(m, {p.right - p.left, p.bottom - p.top}, desktop);
  // The camera window moves only in the case where the palette fits on neither side.
  if (place.windowLeft != m.left) {
    SetWindowPos(camera_, nullptr, place.windowLeft, m.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SetWindowPos(window_, nullptr, place.paletteLeft, m.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(window_, SW_SHOWNA);
  UpdateWindow(window_);
}

// Only the horizontal distance counts: with the camera window's right edge at 700, a left edge of
// 691 to 709 docks.
void CommandPalette::Dock() {
  // Moving the palette below runs the step again from WM_MOVE: once is enough.
  if (!window_ || !camera_ || docking_) return;
  docking_ = true;
  const RECT m = Bounds(camera_);
  const RECT p = Bounds(window_);
  if (p.left > m.right - kDockDistance && p.left < m.right + kDockDistance) {
    Layout(true);
    // A palette already exactly on the edge keeps its height, so it can sit anywhere along that
    // edge; otherwise it snaps to the top as well.
    if (p.left != m.right) {
      SetWindowPos(window_, nullptr, m.right, m.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  } else {
    Layout(false);
  }
  docking_ = false;
}

// Positions follow from the first button, which also gives the cell size. With it at (5, 5) and 40
// x 30 in size, button 3 goes to (5, 95) in the column and to (45, 35) in the block. The client
// area then ends at 45 x 245 or 85 x 125.
void CommandPalette::Layout(bool column) {
  const BitmapButton* first = Button(kPaletteSelectAllId);
  if (!first) return;
  RECT r = Bounds(first->window);
  MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  int right = r.right;
  int bottom = r.bottom;
  for (int i = 1; i < kPaletteButtons; ++i) {
    const BitmapButton* button = Button(kLayoutOrder[i]);
    if (!button) continue;
    const int x = column ? r.left : r.left + (i % 2) * w;
    const int y = column ? r.top + i * h : r.top + (i / 2) * h;
    SetWindowPos(button->window, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    if (x + w > right) right = x + w;
    if (y + h > bottom) bottom = y + h;
  }
  SetClientSize(right, bottom);
}

// Grows or shrinks the outer size by the client area's difference, which leaves caption and
// borders out of the sum.
void CommandPalette::SetClientSize(int width, int height) {
  RECT client{};
  GetClientRect(window_, &client);
  const int dx = width - client.right;
  const int dy = height - client.bottom;
  if (dx == 0 && dy == 0) return;
  const RECT outer = Bounds(window_);
  SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left + dx, outer.bottom - outer.top + dy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Null when the command has no button or the palette's window is gone; enabling and focusing then
// do nothing.
HWND CommandPalette::ButtonFor(int command) const {
  const ButtonInfo* info = InfoForCommand(command);
  const BitmapButton* button = info ? Button(info->id) : nullptr;
  return button ? button->window : nullptr;
}

void CommandPalette::EnableCommand(int command, BOOL enable) const {
  if (const HWND button = ButtonFor(command)) EnableWindow(button, enable);
}

void CommandPalette::FocusCommand(int command) const {
  if (const HWND button = ButtonFor(command)) SetFocus(button);
}
