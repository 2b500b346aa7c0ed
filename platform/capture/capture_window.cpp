// The capture window: connects to the hosted driver, shows its frames and answers the capture
// messages. Frames arrive on a host thread; they are handed to the window thread by a posted
// message and painted there only.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "avicap.h"
#include "capture_window.h"

namespace capture {
namespace {

// Posted by the host thread when a new frame waits in the session.
constexpr UINT kFrameReady = 0x8000 + 0x3A1;
// Frames larger than this are not believed.
constexpr uint32_t kMaxFrameSide = 4096;

VideoHostFactory g_factory = nullptr;

uint32_t Stride(uint32_t width) { return (width * 3 + 3) & ~3u; }

bool Plausible(const Frame& frame) {
  return frame.width > 0 && frame.height > 0 && frame.width <= kMaxFrameSide && frame.height <= kMaxFrameSide &&
         frame.bgr.size() >= static_cast<size_t>(Stride(frame.width)) * frame.height;
}

BITMAPINFOHEADER FrameHeader(const Frame& frame) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = static_cast<LONG>(frame.width);
  h.biHeight = static_cast<LONG>(frame.height);  // bottom-up
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = BI_RGB;
  h.biSizeImage = Stride(frame.width) * frame.height;
  return h;
}

// The window's reference to its session, kept in the window's extra bytes.
std::shared_ptr<CaptureSession>* SessionSlot(HWND window) {
  return reinterpret_cast<std::shared_ptr<CaptureSession>*>(GetWindowLongPtrA(window, 0));
}

std::shared_ptr<CaptureSession> SessionOf(HWND window) {
  auto* slot = SessionSlot(window);
  return slot ? *slot : nullptr;
}

// Stops the stream and frees the host; an open dialog is ended, as its driver is gone.
void Disconnect(HWND window, CaptureSession& session) {
  if (session.host) {
    session.host->Stop();
    session.host->SetFrameCallback(nullptr);
    session.host.reset();
  }
  session.previewing = false;
  if (session.dialog) EndDialog(session.dialog, IDCANCEL);
  {
    std::lock_guard<std::mutex> hold(session.lock);
    session.havePending = false;
    session.pending = Frame{};
  }
  session.haveShown = false;
  session.shown = Frame{};
  InvalidateRect(window, nullptr, TRUE);
}

BOOL Connect(HWND window, CaptureSession& session, WPARAM index) {
  if (index != 0) return FALSE;
  if (session.host) return TRUE;
  if (!g_factory) return FALSE;
  std::string error;
  std::unique_ptr<VideoHost> host = g_factory(error);
  if (!host) {
    OutputDebugStringA(("avicap32: the capture driver did not come up: " + error + "\n").c_str());
    return FALSE;
  }
  CaptureSession* target = &session;
  // The host is stopped and freed before the session goes, so the pointer outlives every call.
  host->SetFrameCallback([target, window](const Frame& frame) {
    if (!Plausible(frame)) return;
    std::lock_guard<std::mutex> hold(target->lock);
    target->pending.width = frame.width;
    target->pending.height = frame.height;
    target->pending.number = frame.number;
    target->pending.bgr.assign(frame.bgr.begin(), frame.bgr.end());
    target->havePending = true;
    // One message in the queue at a time: a slow window skips frames instead of piling them up.
    if (!target->posted) target->posted = PostMessageA(window, kFrameReady, 0, 0) != FALSE;
  });
  session.host = std::move(host);
  return TRUE;
}

void TakePendingFrame(HWND window, CaptureSession& session) {
  {
    std::lock_guard<std::mutex> hold(session.lock);
    session.posted = false;
    if (!session.havePending) return;
    std::swap(session.shown, session.pending);
    session.havePending = false;
  }
  session.haveShown = true;
  InvalidateRect(window, nullptr, FALSE);
}

void Draw(HWND window, const CaptureSession& session, HDC dc) {
  RECT client;
  GetClientRect(window, &client);
  if (!session.haveShown) {
    FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    return;
  }
  const Frame& f = session.shown;
  BITMAPINFO info{};
  info.bmiHeader = FrameHeader(f);
  const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
  if (session.scale) {
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchDIBits(dc, 0, 0, client.right, client.bottom, 0, 0, w, h, f.bgr.data(), &info, DIB_RGB_COLORS, SRCCOPY);
    return;
  }
  SetDIBitsToDevice(dc, 0, 0, f.width, f.height, 0, 0, 0, f.height, f.bgr.data(), &info, DIB_RGB_COLORS);
  // Black beside and below an unscaled picture smaller than the window.
  RECT right{w, 0, client.right, client.bottom}, below{0, h, w, client.bottom};
  if (right.left < right.right) FillRect(dc, &right, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  if (below.top < below.bottom) FillRect(dc, &below, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
}

bool WriteAll(HANDLE file, const void* data, DWORD size) {
  DWORD written = 0;
  return WriteFile(file, data, size, &written, nullptr) && written == size;
}

BOOL SaveDib(CaptureSession& session, const char* path) {
  if (!path || !*path || !session.host) return FALSE;
  Frame frame;
  if (!session.host->LatestFrame(frame) || !Plausible(frame)) return FALSE;
  const BITMAPINFOHEADER info = FrameHeader(frame);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + info.biSizeImage;
  HANDLE out = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return FALSE;
  const bool ok = WriteAll(out, &file, sizeof file) && WriteAll(out, &info, sizeof info) &&
                  WriteAll(out, frame.bgr.data(), info.biSizeImage);
  CloseHandle(out);
  // No half-written picture is left for a reader to take as a good one.
  if (!ok) DeleteFileA(path);
  return ok ? TRUE : FALSE;
}

LRESULT GetVideoFormat(CaptureSession& session, WPARAM size, LPARAM buffer) {
  if (!session.host) return 0;
  // Without a buffer the caller asks how large it must be.
  if (!buffer) return sizeof(BITMAPINFOHEADER);
  if (size < sizeof(BITMAPINFOHEADER)) return 0;
  const VideoFormat f = session.host->CurrentFormat();
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = static_cast<LONG>(f.width);
  h.biHeight = static_cast<LONG>(f.height);
  h.biPlanes = 1;
  h.biBitCount = f.bitCount;
  h.biCompression = f.compression;
  h.biSizeImage = f.imageSize;
  std::memcpy(reinterpret_cast<void*>(buffer), &h, sizeof h);
  return sizeof h;
}

BOOL SetVideoFormat(CaptureSession& session, WPARAM size, LPARAM buffer) {
  if (!session.host || !buffer || size < sizeof(BITMAPINFOHEADER)) return FALSE;
  BITMAPINFOHEADER h;
  std::memcpy(&h, reinterpret_cast<const void*>(buffer), sizeof h);
  if (h.biSize < sizeof h || h.biSize > size || h.biWidth <= 0 || h.biHeight <= 0) return FALSE;
  for (const VideoFormat& f : session.host->Formats()) {
    if (f.width == static_cast<uint32_t>(h.biWidth) && f.height == static_cast<uint32_t>(h.biHeight) &&
        f.compression == h.biCompression && f.bitCount == h.biBitCount)
      return session.host->SetFormat(f) ? TRUE : FALSE;
  }
  return FALSE;
}

BOOL SetPreview(CaptureSession& session, bool on) {
  if (!on) {
    if (session.host && session.previewing) session.host->Stop();
    session.previewing = false;
    return TRUE;
  }
  if (!session.host) return FALSE;
  if (!session.previewing) session.previewing = session.host->Start();
  return session.previewing ? TRUE : FALSE;
}

LRESULT CALLBACK CaptureWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrA(window, 0,
                      reinterpret_cast<LONG_PTR>(new std::shared_ptr<CaptureSession>(std::make_shared<CaptureSession>())));
    return DefWindowProcA(window, message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    delete SessionSlot(window);
    SetWindowLongPtrA(window, 0, 0);
    return DefWindowProcA(window, message, wParam, lParam);
  }
  // Kept alive across the message, even one that destroys the window or runs a dialog.
  std::shared_ptr<CaptureSession> session = SessionOf(window);
  if (!session) return DefWindowProcA(window, message, wParam, lParam);
  CaptureSession& s = *session;
  switch (message) {
    case kCapDriverConnect:
      return Connect(window, s, wParam);
    case kCapDriverDisconnect: {
      const bool was = s.host != nullptr;
      Disconnect(window, s);
      return was ? TRUE : FALSE;
    }
    case kCapSetPreview:
      return SetPreview(s, wParam != 0);
    case kCapSetPreviewRate:
      // Frames are painted as the driver completes them; the rate is kept for the caller only.
      s.previewRate = static_cast<UINT>(wParam);
      return TRUE;
    case kCapSetScale:
      s.scale = wParam != 0;
      InvalidateRect(window, nullptr, FALSE);
      return TRUE;
    case kCapFileSaveDib:
      return SaveDib(s, reinterpret_cast<const char*>(lParam));
    case kCapGetVideoFormat:
      return GetVideoFormat(s, wParam, lParam);
    case kCapSetVideoFormat:
      return SetVideoFormat(s, wParam, lParam);
    case kCapDlgVideoFormat:
      return s.host && !s.dialog && RunVideoFormatDialog(window, session) ? TRUE : FALSE;
    case kCapDlgVideoSource:
      return s.host && !s.dialog && RunVideoSourceDialog(window, session) ? TRUE : FALSE;
    case kCapPressButton:
      if (!s.host) return FALSE;
      s.host->PressButton();
      return TRUE;
    case kFrameReady:
      TakePendingFrame(window, s);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the paint covers the whole client
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      Draw(window, s, dc);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      Draw(window, s, reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_DESTROY:
      Disconnect(window, s);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // namespace

void SetVideoHostFactory(VideoHostFactory factory) { g_factory = factory; }
VideoHostFactory CurrentVideoHostFactory() { return g_factory; }

HINSTANCE CaptureModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&CaptureModule), &module);
  return module;
}

bool RegisterCaptureWindowClass() {
  WNDCLASSA wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = CaptureWindowProc;
  wc.cbWndExtra = sizeof(void*);
  wc.hInstance = CaptureModule();
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.lpszClassName = kCaptureWindowClass;
  return RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace capture
