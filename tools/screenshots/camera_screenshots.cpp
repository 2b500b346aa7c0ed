// Screenshots of the camera window, for people to look at: run under Wine's X11 driver (the
// null driver keeps no pixels) against the camera simulator reached over the still-picture
// bridge (PICTORA_STILL_BRIDGE). The program stands for the data source's module (the
// resources are linked in) and drives the real window as a user and the camera would:
//   1-opening       thumbnails half read, "Reading thumbnail ..." with its progress fill
//   2-selection     ready, four pictures outlined in red (a click, another, a shift-click)
//   3-not-connected the camera unplugged: the grid empties, "Not Connected"
//   4-busy-box      plugged in again: the "Status" box with its growing dots over the window
//   5-palette       the command palette docked at the window's right edge as a column
//   6-palette-block the palette moved away: a block of two columns
//   7-setup         the Setup dialog with brightness and hue changed: "Modified" differs
//   8-control       the Camera Control dialog
//   9-video         PC-camera mode: the moving scene from the capture driver in the window
//   10-video-source the capture driver's "Video Source" dialog (Setup in video mode)
//   11-video-format the capture driver's "Video Format" dialog (Camera Control in video mode)
// The video needs the capture library of the prefix's system folder to lead to the driver.
// Each picture is the windows' own pixels, written as a 24-bit bitmap file into OUT_DIR.
//   camera_screenshots CONTROL_PORT OUT_DIR
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "application.h"
#include "busy_box.h"
#include "camera_monitor.h"
#include "camera_window.h"
#include "control_dialog.h"
#include "picture_table.h"
#include "settings.h"
#include "setup_dialog.h"
#include "video_window.h"

namespace {

std::string g_out;
int g_failures = 0;

void Fail(const std::string& what) {
  std::printf("camera_screenshots: %s\n", what.c_str());
  std::fflush(stdout);
  ++g_failures;
}

// The windows' pixels as Wine keeps them for each window (frame and caption included), over the
// area all of them cover; later windows are laid over earlier ones where they stand on the screen.
bool Capture(std::initializer_list<HWND> windows, const char* name) {
  RECT base{};
  for (HWND window : windows) {
    RECT r{};
    if (!GetWindowRect(window, &r)) return false;
    if (window == *windows.begin()) {
      base = r;
    } else {
      UnionRect(&base, &base, &r);
    }
  }
  const LONG width = base.right - base.left;
  const LONG height = base.bottom - base.top;
  if (width <= 0 || height <= 0) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as the file keeps it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HDC memory = CreateCompatibleDC(nullptr);
  const HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!memory || !bitmap || !bits) {
    if (bitmap) DeleteObject(bitmap);
    if (memory) DeleteDC(memory);
    return false;
  }
  const HGDIOBJ old = SelectObject(memory, bitmap);
  bool ok = true;
  for (HWND window : windows) {
    RECT r{};
    const HDC dc = GetWindowDC(window);
    ok = dc && GetWindowRect(window, &r) &&
         BitBlt(memory, r.left - base.left, r.top - base.top, r.right - r.left, r.bottom - r.top, dc, 0, 0, SRCCOPY) &&
         ok;
    if (dc) ReleaseDC(window, dc);
  }
  GdiFlush();
  const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  const DWORD size = row * static_cast<DWORD>(height);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + size;
  const std::string path = g_out + "\\" + name + ".bmp";
  FILE* out = ok ? std::fopen(path.c_str(), "wb") : nullptr;
  ok = out && std::fwrite(&file, sizeof file, 1, out) == 1 &&
       std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 && std::fwrite(bits, size, 1, out) == 1;
  if (out) ok = std::fclose(out) == 0 && ok;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  std::printf("%s %s (%ldx%ld)\n", ok ? "captured" : "could not capture", name, static_cast<long>(width),
              static_cast<long>(height));
  std::fflush(stdout);
  return ok;
}

HWND CameraWindowHandleOrNull() {
  const CameraWindow* camera = TheCameraWindow();
  return camera ? camera->window : nullptr;
}

// Opening does not pump messages between thumbnails: the moment comes from the progress
// field's own repaint, when half of the camera's thumbnails are in the table.
bool g_openingCaptured = false;

LRESULT CALLBACK AfterMessage(int code, WPARAM wParam, LPARAM lParam) {
  const auto* sent = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  const HWND camera = CameraWindowHandleOrNull();
  if (code == HC_ACTION && !g_openingCaptured && camera && sent->message == WM_PAINT &&
      GetParent(sent->hwnd) == camera && GetDlgCtrlID(sent->hwnd) == kProgressFieldId && PictureCount >= 2) {
    int read = 0;
    for (int n = 0; n < PictureCount; ++n) read += PictureThumbnail(n) != nullptr ? 1 : 0;
    if (read == PictureCount / 2) g_openingCaptured = Capture({camera}, "1-opening");
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

int AnswerBox(HWND, const char* text, const char* caption, UINT) {
  std::printf("box \"%s\": %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stdout);
  return IDCANCEL;
}

// Dispatches the thread's messages until `done` holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& done, DWORD deadlineMs) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > deadlineMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      const HWND camera = CameraWindowHandleOrNull();
      if (camera && IsDialogMessageA(camera, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  return true;
}

// Lets the window settle: everything pending painted.
void Settle(DWORD ms) {
  const DWORD start = GetTickCount();
  PumpUntil([&] { return GetTickCount() - start >= ms; }, ms + 1000);
}

// One command line to the simulator's control channel; true when it answers OK.
bool Control(int port, const char* command) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line = std::string(command) + "\n";
  char reply[64] = "";
  const bool sent = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    send(s, line.data(), static_cast<int>(line.size()), 0) == static_cast<int>(line.size());
  const int got = sent ? recv(s, reply, sizeof reply - 1, 0) : 0;
  closesocket(s);
  return got >= 2 && std::strncmp(reply, "OK", 2) == 0;
}

void ClickCell(int k, bool shift) {
  const HWND cell = GridCellWindow(k);
  const WPARAM keys = MK_LBUTTON | (shift ? MK_SHIFT : 0);
  SendMessageA(cell, WM_LBUTTONDOWN, keys, MAKELPARAM(10, 10));
  SendMessageA(cell, WM_LBUTTONUP, keys & ~MK_LBUTTON, MAKELPARAM(10, 10));
}

constexpr DWORD kDeadlineMs = 60000;  // generous: Wine on a loaded machine

// A modal dialog of the window is worked from inside its own loop: a thread timer finds it by
// its caption once it shows and runs `act` on it once.
const char* g_dialogCaption = nullptr;
std::function<void(HWND)> g_inDialog;

void CALLBACK FindDialog(HWND, UINT, UINT_PTR id, DWORD) {
  const HWND dialog = FindWindowA("#32770", g_dialogCaption);
  if (!dialog || !IsWindowVisible(dialog) || !g_inDialog) return;
  KillTimer(nullptr, id);
  const auto act = std::move(g_inDialog);
  g_inDialog = nullptr;
  act(dialog);
}

// Sends `command` to the window; the dialog it runs is captured and closed with `close`.
bool CaptureDialog(HWND window, int command, const char* caption, const char* name,
                   const std::function<void(HWND)>& prepare, int close) {
  bool captured = false;
  g_dialogCaption = caption;
  g_inDialog = [&](HWND dialog) {
    prepare(dialog);
    Settle(700);
    captured = Capture({window, dialog}, name);
    PostMessageA(dialog, WM_COMMAND, static_cast<WPARAM>(close), 0);
  };
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, FindDialog);
  SendMessageA(window, WM_COMMAND, static_cast<WPARAM>(command), 0);
  KillTimer(nullptr, timer);
  g_inDialog = nullptr;
  return captured;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: camera_screenshots CONTROL_PORT OUT_DIR\n");
    return 2;
  }
  const int control = std::atoi(argv[1]);
  g_out = argv[2];
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;

  // The settings of this run in the output folder, not beside the program.
  const std::string settings = g_out + "\\ds.ini";
  DeleteFileA(settings.c_str());
  WritePrivateProfileStringA("DEVICE", "Demo", "0", settings.c_str());
  SetSettingsFileOverride(settings.c_str());
  TheApp().instance = GetModuleHandleA(nullptr);
  SetMessageBoxProc(AnswerBox);

  const HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROCRET, AfterMessage, nullptr, GetCurrentThreadId());
  const HWND window = OpenCameraWindowAndConnect(SW_SHOWNORMAL);
  UnhookWindowsHookEx(hook);
  if (!window) {
    Fail("the camera window did not open");
    return 1;
  }
  // The selection below needs six pictures in the first row.
  const int pictures = PictureCount;
  if (pictures < 6) Fail("the window holds " + std::to_string(pictures) + " pictures");
  if (!g_openingCaptured) Fail("no picture of the opening half way");

  // A click, another, and a shift-click that fills the gap back to the last one selected.
  Settle(500);
  ClickCell(1, false);
  ClickCell(3, false);
  ClickCell(5, true);
  Settle(700);
  if (CountSelectedPictures() != 4) Fail(std::to_string(CountSelectedPictures()) + " pictures selected, not 4");
  if (!Capture({window}, "2-selection")) Fail("selection");

  // The palette docks as a column at the window's top right; moved away it is a block.
  const HWND palette = TheCameraWindow()->palette.Window();
  if (!palette || !Capture({window, palette}, "5-palette")) Fail("docked palette");
  RECT where{};
  GetWindowRect(palette, &where);
  SetWindowPos(palette, nullptr, where.left + 60, where.top + 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  Settle(700);
  if (!palette || !Capture({window, palette}, "6-palette-block")) Fail("floating palette");

  // The dialogs, as the palette's Setup and Control buttons open them.
  SetCameraCommandHook(kSetupCommand, SetupCommand);
  SetCameraCommandHook(kControlCommand, ControlCommand);
  const auto track = [](HWND dialog, int bar, int position) {
    SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(SB_THUMBTRACK, static_cast<WORD>(static_cast<short>(position))),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, bar)));
  };
  const bool setup = CaptureDialog(window, kSetupCommand, "Setup", "7-setup", [&](HWND dialog) {
    track(dialog, 1098, 25);   // brightness
    track(dialog, 1104, -90);  // hue
  }, IDCANCEL);
  if (!setup) Fail("Setup dialog");
  const bool controlShown = CaptureDialog(window, kControlCommand, "Camera Control", "8-control", [](HWND dialog) {
    SendDlgItemMessageA(dialog, 1071, BM_CLICK, 0, 0);  // Last Picture
  }, IDOK);
  if (!controlShown) Fail("Camera Control dialog");
  Settle(500);

  // PC-camera mode: the window shrinks to the live picture; its Setup and Control open the
  // capture driver's dialogs. A frame or two of the moving scene first.
  InstallVideoCommands();
  SendMessageA(window, WM_COMMAND, kVideoCommand, 0);
  const CameraWindow* shown = TheCameraWindow();
  if (!shown->video || !shown->capture) {
    Fail("the window did not switch to video");
  } else {
    Settle(2500);
    if (!Capture({window}, "9-video")) Fail("video");
    if (!CaptureDialog(window, kSetupCommand, "Video Source", "10-video-source", [](HWND) {}, IDCANCEL)) {
      Fail("Video Source dialog");
    }
    if (!CaptureDialog(window, kControlCommand, "Video Format", "11-video-format", [](HWND) {}, IDCANCEL)) {
      Fail("Video Format dialog");
    }
    SendMessageA(window, WM_COMMAND, kVideoCommand, 0);
    Settle(500);
  }

  // The monitor notices within a tick or two that the camera is gone.
  if (!Control(control, "unplug")) Fail("the simulator did not unplug");
  const CameraWindow* camera = TheCameraWindow();
  if (!PumpUntil([&] { return camera->connected == 0 && PictureCount == 0; }, kDeadlineMs)) {
    Fail("the window did not notice the unplugged camera");
  }
  Settle(700);
  if (!Capture({window}, "3-not-connected")) Fail("not connected");

  // Plugged in again: the busy box counts its dots while the channel comes up.
  if (!Control(control, "plug")) Fail("the simulator did not plug in");
  BusyBox& box = MonitorBusyBox();
  const bool dots = PumpUntil([&] { return box.Exists() && IsWindowVisible(box.Window()) && box.DotCount() >= 4; },
                              kDeadlineMs);
  if (!dots || !Capture({window, box.Window()}, "4-busy-box")) Fail("busy box");
  // And the pictures come back.
  if (!PumpUntil([&] { return PictureCount == pictures && !IsWindowVisible(box.Window()); }, kDeadlineMs)) {
    Fail("the pictures did not come back");
  }

  DestroyWindow(window);
  Settle(200);
  WSACleanup();
  return g_failures == 0 ? 0 : 1;
}
