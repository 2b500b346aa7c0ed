// The camera window's PC-camera mode.
#include "video_window.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "acquire_record.h"
#include "camera_window.h"
#include "picture_cell.h"
#include "picture_source.h"
#include "picture_table.h"

namespace {

const CaptureLibrary* g_libraryOverride = nullptr;
MessageBoxProc g_boxProc = nullptr;
// The camera window's outer size from before the switch.
int g_savedWidth = 0;
int g_savedHeight = 0;

const CaptureLibrary& Library() { return g_libraryOverride ? *g_libraryOverride : SystemCaptureLibrary(); }

void ShowVideoFailed(HWND window) {
  if (g_boxProc) {
    g_boxProc(window, kVideoFailedText, nullptr, MB_OK);
  } else {
    MessageBoxA(window, kVideoFailedText, nullptr, MB_OK);
  }
}

LRESULT Send(HWND capture, UINT message, WPARAM wParam, LPARAM lParam) {
  return capture ? SendMessageA(capture, message, wParam, lParam) : 0;
}

// The first of the ten driver slots whose name begins with "Microsoft", or -1.
int FindCaptureDriver() {
  const CapGetDriverDescriptionProc describe = Library().getDriverDescription;
  if (!describe) return -1;
  for (UINT i = 0; i < kCaptureDriverSlots; ++i) {
    // One more than the library is told, so a name it fills to the end is still terminated.
    char name[kDriverTextLength + 1] = "";
    char version[kDriverTextLength + 1] = "";
    if (!describe(i, name, kDriverTextLength, version, kDriverTextLength)) continue;
    if (std::strncmp(name, kCaptureDriverPrefix, sizeof kCaptureDriverPrefix - 1) == 0) return static_cast<int>(i);
  }
  return -1;
}

// The header fields the format negotiation reads and writes; the buffer is the header and one
// colour entry.
struct VideoFormatBuffer {
  std::uint32_t size;
  std::int32_t width;
  std::int32_t height;
  std::uint16_t planes;
  std::uint16_t bitCount;
  std::uint32_t rest[6];
  std::uint32_t colour;
};
static_assert(sizeof(VideoFormatBuffer) == kVideoFormatBytes);

// A driver not yet at 320 x 240 in either dimension is set to it and connected again. False
// only when that reconnection fails.
bool NegotiateFormat(HWND capture, int driver) {
  VideoFormatBuffer format{};
  format.size = 40;
  format.width = kVideoWidth;
  format.height = kVideoHeight;
  format.planes = 1;
  format.bitCount = 24;
  if (Send(capture, kCapGetVideoFormat, kVideoFormatBytes, reinterpret_cast<LPARAM>(&format)) == 0) return true;
  if (format.width == kVideoWidth || format.height == kVideoHeight) return true;
  format.width = kVideoWidth;
  format.height = kVideoHeight;
  if (Send(capture, kCapSetVideoFormat, kVideoFormatBytes, reinterpret_cast<LPARAM>(&format)) == 0) return true;
  Send(capture, kCapDriverDisconnect, 0, 0);
  return Send(capture, kCapDriverConnect, static_cast<WPARAM>(driver), 0) != 0;
}

SIZE OuterSize(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return {r.right - r.left, r.bottom - r.top};
}

void Resize(HWND window, int width, int height) {
  SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void SwitchOn(CameraWindow& camera) {
  const HWND window = camera.window;
  camera.video = 0;
  camera.capture = nullptr;
  const int driver = FindCaptureDriver();
  const CapCreateCaptureWindowProc create = Library().createCaptureWindow;
  if (driver >= 0 && create) {
    camera.capture = create(kCaptureWindowName, WS_CHILD | WS_VISIBLE, 0, 0, kVideoWidth, kVideoHeight, window,
                            kCaptureWindowId);
  }
  if (camera.capture) camera.video = Send(camera.capture, kCapDriverConnect, static_cast<WPARAM>(driver), 0) ? 1 : 0;
  if (camera.video && !NegotiateFormat(camera.capture, driver)) camera.video = 0;
  if (!camera.video) {
    // An unconnected capture window would lie over the grid for good.
    if (camera.capture) DestroyWindow(camera.capture);
    camera.capture = nullptr;
    ShowVideoFailed(window);
    return;
  }
  Send(camera.capture, kCapSetPreviewRate, kPreviewRateMs, 0);
  Send(camera.capture, kCapSetScale, 1, 0);
  Send(camera.capture, kCapSetPreview, 1, 0);

  const SIZE outer = OuterSize(window);
  RECT client{};
  GetClientRect(window, &client);
  g_savedWidth = outer.cx;
  g_savedHeight = outer.cy;
  Resize(window, outer.cx - client.right + kVideoWidth, outer.cy - client.bottom + kVideoHeight);

  SetWindowState(STATE_VIDEO);
  for (int k = 0; k < kGridCells; ++k) {
    if (const HWND cell = GridCellWindow(k)) EnableWindow(cell, FALSE);
  }
}

void SwitchOff(CameraWindow& camera) {
  if (camera.capture) {
    Send(camera.capture, kCapSetPreview, 0, 0);
    Send(camera.capture, kCapDriverDisconnect, 0, 0);
    DestroyWindow(camera.capture);
    camera.capture = nullptr;
  }
  SetWindowState(STATE_READY);
  UpdateScrollRange(PictureCount);
  Resize(camera.window, g_savedWidth, g_savedHeight);
  for (int k = 0; k < kGridCells; ++k) {
    PictureCell* cell = GridCell(k);
    if (!cell) continue;
    EnableWindow(GridCellWindow(k), IsPicturePresent(cell->PictureNumber()) ? TRUE : FALSE);
    cell->RedrawAll();
  }
  camera.video = 0;
}

// The video window's camera window, while video is shown.
CameraWindow* ShowingVideo() {
  CameraWindow* camera = TheCameraWindow();
  return camera && camera->video ? camera : nullptr;
}

}  // namespace

const CaptureLibrary& SystemCaptureLibrary() {
  static CaptureLibrary library;
  static HMODULE module = nullptr;
  if (!module) {
    // Only the system's own: a library of that name beside the application is not the system's.
    module = LoadLibraryExA("avicap32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module) {
      const auto entry = [](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
      const auto describe = reinterpret_cast<CapGetDriverDescriptionProc>(entry("capGetDriverDescriptionA"));
      const auto create = reinterpret_cast<CapCreateCaptureWindowProc>(entry("capCreateCaptureWindowA"));
      if (describe && create) library = CaptureLibrary{describe, create};
    }
  }
  return library;
}

void SetCaptureLibrary(const CaptureLibrary* library) { g_libraryOverride = library; }

void SetVideoMessageBoxProc(MessageBoxProc proc) { g_boxProc = proc; }

void VideoCommand(HWND) {
  CameraWindow* camera = TheCameraWindow();
  if (!camera) return;
  if (camera->video) {
    SwitchOff(*camera);
  } else {
    SwitchOn(*camera);
  }
}

void VideoSnapshotCommand(HWND) {
  CameraWindow* camera = ShowingVideo();
  if (!camera || !MayAnnounceTransfers()) return;
  char path[kSnapshotPathLength];
  const std::string directory = DataSourceDirectory();
  const int length = std::snprintf(path, sizeof path, "%s%s", directory.c_str(), kSnapshotName);
  // A cut path would save the frame somewhere else.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return;
  // A frame that cannot be saved must not leave an older snapshot to be delivered in its place.
  DeleteFileA(path);
  SetSnapshotPending(path);
  Send(camera->capture, kCapFileSaveDib, 0, reinterpret_cast<LPARAM>(path));
  PictureCursor = 0;
  SelectedCount = 1;
  // Nobody will read the snapshot when the application is not told of it.
  if (!AnnounceTransfers(1)) ClearSnapshotPending();
}

void VideoFormatCommand(HWND) {
  if (CameraWindow* camera = ShowingVideo()) Send(camera->capture, kCapDlgVideoFormat, 0, 0);
}

void VideoSourceCommand(HWND) {
  if (CameraWindow* camera = ShowingVideo()) Send(camera->capture, kCapDlgVideoSource, 0, 0);
}

void InstallVideoCommands() {
  SetCameraCommandHook(kVideoCommand, VideoCommand);
  SetVideoModeCommandHook(kSnapshotCommand, VideoSnapshotCommand);
  SetVideoModeCommandHook(kControlCommand, VideoFormatCommand);
  SetVideoModeCommandHook(kSetupCommand, VideoSourceCommand);
}
