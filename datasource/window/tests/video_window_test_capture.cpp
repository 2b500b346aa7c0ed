// The PC-camera mode through the system's capture library: our avicap32.dll in the prefix's
// system directory, hosting the capture driver and the simulated camera in this process. The
// camera window is opened from its real template; the test program stands for the data
// source's module and the TWAIN application.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "acquire_record.h"
#include "application.h"
#include "camera_monitor.h"
#include "camera_window.h"
#include "capture_test_util.h"
#include "capture_window.h"
#include "image_info.h"
#include "link_settings.h"
#include "picture_cell.h"
#include "picture_source.h"
#include "picture_table.h"
#include "picture_transfer.h"
#include "pictora_source.h"
#include "settings.h"
#include "still_channel.h"
#include "video_window.h"
#include "window_fixture.h"

namespace {

using capturetest::Printed;
using capturetest::WaitPumping;

// Drives one long scenario against a real camera window: grid, live video, camera button,
// snapshot, TWAIN transfer and back to the grid. The fixture puts recorders in place of the source
// manager and the message boxes, so the test reads what the data source sent from two global
// vectors. Commands go in as window messages and transfers through DS_Entry, while the registry
// shows what reached the driver. The steps depend on their order, since each stage starts from the
// window state the one before it left.
constexpr char kDriverParameters[] = "System\\CurrentControlSet\\Services\\ZRCAP2\\Parameters";
constexpr TW_UINT32 kApplicationId = 7;

// Inside this namespace the name hides the vector of the same name in window_fixture.h, so what
// FakeManager records would not appear here.
std::vector<TW_UINT16> g_notifications;

TW_UINT16 WINAPI RecordingManager(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
  g_notifications.push_back(msg);
  return TWRC_SUCCESS;
}

std::vector<std::string> g_boxes;
// Returns at once, so no modal box waits for a user, and the caller sees a cancelled box.
int RecordBox(HWND, const char* text, const char*, UINT) {
  g_boxes.push_back(text ? text : "");
  return IDCANCEL;
}

LinkResult ReadForTransfer(HWND, AcquireRecordData& record) { return ReadPictureForTransfer(nullptr, record); }

// A missing value, or one that is not a DWORD, reads as 0xFFFFFFFF, so a caller polling for 1
// simply keeps waiting.
DWORD DriverValue(const char* name) {
  DWORD value = 0xFFFFFFFF;
  DWORD bytes = sizeof value;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kDriverParameters, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) !=
      ERROR_SUCCESS) {
    return 0xFFFFFFFF;
  }
  return value;
}

// A failed assertion here leaves this helper, not the calling test, which goes on after being
// marked as failed.
void SetDriverValue(const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverParameters, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

// A file that cannot be opened gives an empty vector, which the caller's size check reports.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VideoCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    TheApp().instance = GetModuleHandleA(nullptr);
    TheApp().qa = 0;
    TheApp().demo = 0;
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    folder_ = std::string(temp) + "video_capture_test";
    CreateDirectoryA(folder_.c_str(), nullptr);
    settings_ = folder_ + "\\ds.ini";
    SetSettingsFileOverride(settings_.c_str());
    SetDataSourceDirectory(folder_);
    SetMessageBoxProc(RecordBox);
    SetVideoMessageBoxProc(RecordBox);
    SetSourceManagerEntry(RecordingManager);
    SetCaptureLibrary(nullptr);
    SetPictureReader(ReadForTransfer);
    InstallVideoCommands();
    g_notifications.clear();
    g_boxes.clear();
    // The recorders are installed and emptied before the window is made, so whatever its creation
    // reports is kept for the test.
    window_ = CreateCameraDialog();
    ASSERT_NE(window_, nullptr);
    // Opening over USB leaves the link so; the transfer connects through it.
    TheLinkSettings().linkMode = kLinkModeUsb;
    Pictora().core.window = window_;
    Pictora().core.AppIdentity.Id = kApplicationId;
    Pictora().core.SourceState = kState5;
  }

  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and then there is no window to
    // destroy.
    if (window_) DestroyWindow(window_);
    capturetest::WaitPumping([] { return false; }, 0);
    ClearSnapshotPending();
    DeleteFileA((folder_ + kSnapshotName).c_str());
    SetVideoMessageBoxProc(nullptr);
    SetDataSourceDirectory("");
    SetPictureReader(nullptr);
    Pictora().core.AppIdentity.Id = 0;
    ReleaseWindowSeams(settings_.c_str());
    // RemoveDirectory takes only an empty directory, so the snapshot and the settings file have to
    // be deleted before it.
    RemoveDirectoryA(folder_.c_str());
  }

  // SendMessage returns after the window procedure has handled the command, so its direct effects
  // can be checked on the next line.
  void Command(int id) { SendMessageA(window_, WM_COMMAND, static_cast<WPARAM>(id), 0); }
  TW_UINT16 Call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    TW_IDENTITY origin{};
    // The same Id that SetUp stored as the connected application.
    origin.Id = kApplicationId;
    return DS_Entry(&origin, group, dat, msg, data);
  }
  // The order is setup, snapshot, video, acquire, select all, control, exit; a missing control
  // reads as disabled, because IsWindowEnabled is false for a null window.
  std::vector<bool> Commands() const {
    std::vector<bool> out;
    for (int id : {kSetupCommand, kSnapshotCommand, kVideoCommand, kAcquireCommand, kSelectAllCommand,
                   kControlCommand, kExitCommand}) {
      out.push_back(IsWindowEnabled(GetDlgItem(window_, id)) != FALSE);
    }
    return out;
  }

  std::string folder_;
  std::string settings_;
  HWND window_ = nullptr;
};

TEST_F(VideoCaptureTest, LiveVideoSnapshotButtonAndBackToTheGrid) {
  ConnectGridPictures(30);
  for (int n : {3, 20}) SetPictureSelected(n, 1);
  // Selecting in the picture table does not go through the cells here, so each cell is given its
  // picture's state by hand.
  for (int k = 0; k < kGridCells; ++k) GridCell(k)->SetSelected(IsPictureSelected(GridCell(k)->PictureNumber()));
  SetWindowState(STATE_READY);
  RECT before;
  GetWindowRect(window_, &before);
  const std::vector<bool> readyCommands = Commands();
  // Clears a 1 left by an earlier run, which would otherwise satisfy the later wait without any
  // button press.
  SetDriverValue("TriggerEvent", 0);

  Command(kVideoCommand);
  ASSERT_TRUE(g_boxes.empty()) << g_boxes[0];
  ASSERT_EQ(TheCameraWindow()->video, 1);
  const HWND capture = GetDlgItem(window_, kCaptureWindowId);
  ASSERT_NE(capture, nullptr);
  char cls[64] = "";
  GetClassNameA(capture, cls, sizeof cls);
  EXPECT_STREQ(cls, capture::kCaptureWindowClass);
  RECT client;
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, kVideoWidth);
  EXPECT_EQ(client.bottom, kVideoHeight);

  // Live: the capture child shows pictures, and they change.
  capturetest::Picture first, later;
  ASSERT_TRUE(WaitPumping([&] { return !(first = Printed(capture)).AllBlack(); }, 60000)) << "no frame shown";
  // The wait above stored the frame that ended it in first; black frames are refused here so that
  // a blanked window does not count as a change.
  EXPECT_TRUE(WaitPumping([&] { return !(later = Printed(capture)).AllBlack() && !(later == first); }, 60000))
      << "the picture never changed";

  // The driver tells still-picture users that the camera streams; a monitor that did not show
  // the video itself treats the camera as not connected.
  EXPECT_TRUE(WaitPumping([] { return IsVideoStreamRunning() == 1; }, 30000));
  // Clearing the flag while the stream runs makes this window look like one that is not showing
  // the video, and the monitor is called directly instead of waiting for its timer.
  TheCameraWindow()->video = 0;
  CameraMonitor(window_, kMonitorTimer);
  EXPECT_EQ(ConnectCountdown, 1);
  EXPECT_EQ(Commands(), (std::vector<bool>{false, false, false, false, false, false, true}));
  // The flag, the countdown and the window state are put back, so the snapshot below starts from
  // streaming video again.
  TheCameraWindow()->video = 1;
  ConnectCountdown = 0;
  SetWindowState(STATE_VIDEO);

  // The camera's own button while it streams.
  EXPECT_EQ(SendMessageA(capture, capture::kCapPressButton, 0, 0), TRUE);
  EXPECT_TRUE(WaitPumping([] { return DriverValue("TriggerEvent") == 1; }, 30000));

  // Snapshot: the frame saved beside the data source comes to the application as one transfer.
  Command(kSnapshotCommand);
  // Nothing has cleared the vector since SetUp, so this also proves that starting the video sent
  // no notification.
  ASSERT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
  const std::vector<std::uint8_t> saved = FileBytes(folder_ + kSnapshotName);
  // 54 bytes are the 14-byte file header and the 40-byte information header, so a larger file has
  // pixel data too.
  ASSERT_GT(saved.size(), 54u) << "no snapshot file";
  TW_IMAGEINFO info{};
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE) << (g_boxes.empty() ? "" : g_boxes[0]);
  ASSERT_NE(dib, nullptr);
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
  {
    // The file's information header and pixels, as the packed bitmap holds them.
    const auto* packed = static_cast<const std::uint8_t*>(GlobalLock(dib));
    ASSERT_NE(packed, nullptr);
    BITMAPINFOHEADER header;
    std::memcpy(&header, packed, sizeof header);
    EXPECT_EQ(header.biWidth, info.ImageWidth);
    EXPECT_EQ(header.biHeight, info.ImageLength);
    EXPECT_EQ(header.biBitCount, 24);
    const std::size_t pixels = saved.size() - 54;
    // A 320 by 240 picture at 24 bits has 230,400 pixel bytes: the file is 230,454 bytes and the
    // handle needs at least 230,440. GlobalSize may round up, hence no test for equality.
    ASSERT_GE(GlobalSize(dib), sizeof header + pixels);
    // Skips the size field in both headers, and the file header in the saved file; the 8 bytes are
    // width and height.
    EXPECT_EQ(std::memcmp(packed + 4, saved.data() + 14 + 4, 8), 0) << "another size";
    // 24-bit pixels follow the header directly, with no colour table, so offset 40 in memory
    // matches offset 54 in the file.
    EXPECT_EQ(std::memcmp(packed + sizeof header, saved.data() + 54, pixels), 0) << "other pixels";
    GlobalUnlock(dib);
    // The application owns the handle after a native transfer and frees it itself.
    GlobalFree(dib);
  }
  EXPECT_EQ(Commands(), (std::vector<bool>{true, true, true, false, false, false, true}));

  // Back to the grid: the stream stops, the window has its size, pictures and selection again.
  Command(kVideoCommand);
  EXPECT_EQ(TheCameraWindow()->video, 0);
  EXPECT_FALSE(IsWindow(capture));
  EXPECT_EQ(IsVideoStreamRunning(), 0u);
  RECT after;
  GetWindowRect(window_, &after);
  EXPECT_TRUE(EqualRect(&after, &before));
  EXPECT_EQ(Commands(), readyCommands);
  for (int k = 0; k < kGridCells; ++k) {
    EXPECT_EQ(GridCell(k)->PictureNumber(), k) << k;
    EXPECT_TRUE(IsWindowEnabled(GridCellWindow(k))) << k;
    EXPECT_EQ(GridCell(k)->IsSelected(), k == 3 || k == 20 ? 1 : 0) << k;
  }
  EXPECT_TRUE(g_boxes.empty());
}

}  // namespace
