// Inside the capture library: where the capture window gets its driver host from, and the
// module that holds its class and dialog templates.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "video_host.h"

namespace capture {

using VideoHostFactory = std::unique_ptr<VideoHost> (*)(std::string& error);

// The DLL sets the driver's host; tests set a host of their own. Without one, connecting fails.
void SetVideoHostFactory(VideoHostFactory factory);
VideoHostFactory CurrentVideoHostFactory();

// The module this code is linked into (the DLL, or a test program), for classes and templates.
HINSTANCE CaptureModule();

// Registers the capture window class once per process; false when that fails.
bool RegisterCaptureWindowClass();

// One capture window's connection. The dialogs it opens share it, so a window disconnected or
// destroyed under an open dialog leaves them a null host instead of a freed one.
struct CaptureSession {
  std::unique_ptr<VideoHost> host;
  HWND dialog = nullptr;  // the open modal dialog, ended when the host goes
  bool previewing = false;
  bool scale = false;
  UINT previewRate = 0;

  // The frame on screen; the window thread's alone.
  Frame shown;
  bool haveShown = false;

  // The newest frame, handed from the host thread to the window thread.
  std::mutex lock;
  Frame pending;
  bool havePending = false;
  bool posted = false;
};

// The driver's dialogs, run modally over the capture window. True when the dialog ran.
bool RunVideoFormatDialog(HWND owner, const std::shared_ptr<CaptureSession>& session);
bool RunVideoSourceDialog(HWND owner, const std::shared_ptr<CaptureSession>& session);

}  // namespace capture

// The library's exports, for programs that link its code directly.
extern "C" BOOL WINAPI capGetDriverDescriptionA(UINT index, LPSTR name, INT cbName, LPSTR ver, INT cbVer);
extern "C" HWND WINAPI capCreateCaptureWindowA(LPCSTR name, DWORD style, int x, int y, int w, int h, HWND parent,
                                               int id);
