// The camera window's PC-camera mode against a stand-in capture library: a window class of the
// test's own records every capture message and answers with the formats and results of each
// case. The camera window is opened from its real template; the test program stands for the
// data source's module.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "acquire_record.h"
#include "application.h"
#include "camera_messages.h"
#include "camera_window.h"
#include "image_info.h"
#include "picture_cell.h"
#include "picture_source.h"
#include "picture_table.h"
#include "picture_transfer.h"
#include "pictora_source.h"
#include "settings.h"
#include "video_window.h"
#include "window_fixture.h"

namespace {

// What the stand-in's driver is and does in one case.
struct FakeDriver {
  std::vector<const char*> names;  // driver slots 0, 1, ...; null: the slot is empty
  bool createWindow = true;
  std::vector<LRESULT> connects;  // answers to the connections in turn (then 1)
  // The answer to a format query, taken as the size of the format; the expected messages show it
  // coming back as the size when the format is set. Zero stands for a driver that cannot tell its
  // format.
  LRESULT formatRead = 44;
  int width = 320;
  int height = 240;
  // Zero makes the driver refuse a new format. The dimensions offered are recorded even then.
  LRESULT formatWrite = 1;
  bool saveFrame = true;

  // These methods return changed copies, so a table entry can chain them, as in
  // Drivers(...).Format(640, 480).Connects({1, 0}), without affecting other cases.
  FakeDriver NoWindow() const { return With([](FakeDriver& d) { d.createWindow = false; }); }
  FakeDriver Connects(std::vector<LRESULT> answers) const {
    // Capturing by reference is enough because With runs the change before it returns.
    return With([&](FakeDriver& d) { d.connects = answers; });
  }
  FakeDriver Format(int w, int h) const {
    return With([&](FakeDriver& d) {
      d.width = w;
      d.height = h;
    });
  }
  FakeDriver FormatUnreadable() const { return With([](FakeDriver& d) { d.formatRead = 0; }); }
  FakeDriver FormatRefused() const { return With([](FakeDriver& d) { d.formatWrite = 0; }); }

 private:
  template <typename Change>
  FakeDriver With(Change change) const {
    FakeDriver d = *this;
    change(d);
    return d;
  }
};

// The starting point of each chain: the named slots, and defaults for a driver that accepts
// everything and already runs at 320 x 240.
FakeDriver Drivers(std::vector<const char*> names) {
  FakeDriver d;
  d.names = std::move(names);
  return d;
}

// The lParam is left out because for some messages it is a pointer, whose value no test could
// predict. What it points to is handled in FakeCaptureProc.
struct Sent {
  UINT message;
  WPARAM wParam;
  // Lets whole vectors be compared, so a missing, extra or reordered message fails a test.
  bool operator==(const Sent&) const = default;
};

struct Created {
  std::string name;
  DWORD style;
  RECT place;  // x, y, width, height
  HWND parent;
  int id;
};

// The library's callbacks carry no pointer to the test, so the driver and the records are globals
// that SetUp resets. The driver is consulted at each call, so a test can change it between two
// commands, for example to make the next save fail.
FakeDriver g_driver;
std::vector<Sent> g_sent;
std::vector<Created> g_created;
// The index of the next entry in connects. It must go back to zero whenever the driver is
// replaced, or the new driver's first answers would be skipped.
std::size_t g_connectsAnswered = 0;
// Zero means that no acceptable format was offered since the last reset.
int g_writtenWidth = 0;
int g_writtenHeight = 0;
// Keeps its value after the window is destroyed, which lets the tests ask IsWindow whether it is
// gone.
HWND g_capture = nullptr;

constexpr char kFakeCaptureClass[] = "VideoTestCapture";

BOOL WINAPI FakeDescription(UINT index, LPSTR name, INT nameLength, LPSTR version, INT versionLength) {
  // A null slot and one beyond the list both report no driver. An empty string is different: that
  // slot exists and has an empty name.
  if (index >= g_driver.names.size() || g_driver.names[index] == nullptr) return FALSE;
  if (nameLength <= 0 || versionLength <= 0) return FALSE;
  // The length counts the terminating zero, so a longer name is cut to fit the caller's buffer.
  lstrcpynA(name, g_driver.names[index], nameLength);
  lstrcpynA(version, "Version: 1.0", versionLength);
  return TRUE;
}

HWND WINAPI FakeCreate(LPCSTR name, DWORD style, int x, int y, int width, int height, HWND parent, int id) {
  // Recorded before the refusal below, so a failed attempt shows up as well.
  g_created.push_back({name ? name : "", style, {x, y, width, height}, parent, id});
  if (!g_driver.createWindow) return nullptr;
  // For a child window the menu argument carries its id, which is how GetDlgItem can find it
  // later. The class is the test's own, so messages to this window arrive in FakeCaptureProc.
  g_capture = CreateWindowExA(0, kFakeCaptureClass, name, style, x, y, width, height, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
  return g_capture;
}

// A 2 x 2 frame, the pixels blue-green-red in a bottom-up row pair.
constexpr std::uint8_t kFramePixels[2][3] = {{10, 20, 30}, {200, 150, 100}};

// Builds the smallest useful 24-bit BMP by hand: 14 bytes of file header, 40 of bitmap header,
// then two rows of 6 pixel bytes padded to 8, which makes 70 bytes. The return value tells whether
// the stream took them.
bool WriteFrame(const char* path) {
  // The bytes not set below stay zero, which covers the row padding and the fields for compression
  // and colour count.
  std::uint8_t file[54 + 16] = {'B', 'M'};
  // Writes the lowest byte first, as the format demands. For example, put(10, 54, 4) stores 54, 0,
  // 0, 0.
  const auto put = [&](int at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(2, sizeof file, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, 2, 4);
  put(22, 2, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, 16, 4);
  // Both rows hold the same two pixels, so a reader's result does not depend on the row order.
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 2; ++x) std::memcpy(file + 54 + row * 8 + x * 3, kFramePixels[x], 3);
  }
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file), sizeof file);
  return static_cast<bool>(out);
}

LRESULT CALLBACK FakeCaptureProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Ordinary window messages go to the default procedure unrecorded, so creating, painting or
  // destroying the window adds nothing to the expected lists.
  if (message < WM_USER || message > WM_USER + 0xFF) return DefWindowProcA(window, message, wParam, lParam);
  // Recorded before it is answered, so refused messages count too.
  g_sent.push_back({message, wParam});
  switch (message) {
    case kCapDriverConnect:
      // With {1, 0} the first connection succeeds and the second fails. Once the list is used up,
      // each further connection succeeds.
      return g_connectsAnswered < g_driver.connects.size() ? g_driver.connects[g_connectsAnswered++] : 1;
    case kCapGetVideoFormat: {
      // The wParam is the size of the caller's buffer. Below 40 bytes the header does not fit, and
      // nothing is written.
      if (g_driver.formatRead == 0 || wParam < 40) return 0;
      auto* header = reinterpret_cast<BITMAPINFOHEADER*>(lParam);
      // Just the two dimensions are filled in. The other header fields keep what the sender put
      // there, so it has to prepare them itself to pass the check when the format is set.
      header->biWidth = g_driver.width;
      header->biHeight = g_driver.height;
      return g_driver.formatRead;
    }
    case kCapSetVideoFormat: {
      const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(lParam);
      if (wParam < sizeof *header || header->biSize != 40 || header->biBitCount != 24 || header->biPlanes != 1) {
        return 0;
      }
      // Stored before the answer, so the case with a refused format still shows what was asked
      // for.
      g_writtenWidth = header->biWidth;
      g_writtenHeight = header->biHeight;
      return g_driver.formatWrite;
    }
    case kCapFileSaveDib:
      // If saving is switched off, the condition ends before WriteFrame and no file appears.
      // Otherwise the lParam is the path to write to.
      return g_driver.saveFrame && WriteFrame(reinterpret_cast<const char*>(lParam));
    default:
      // Disconnecting, preview settings and dialogs simply succeed; the tests judge them by the
      // record.
      return 1;
  }
}

const CaptureLibrary kFakeLibrary{FakeDescription, FakeCreate};

struct Box {
  std::string text;
  // Keeps just whether a caption was given, since a null caption leaves the title to Windows.
  bool captioned;
  UINT type;
};
std::vector<Box> g_boxes;

int RecordBox(HWND, const char* text, const char* caption, UINT type) {
  g_boxes.push_back({text ? text : "", caption != nullptr, type});
  return IDOK;
}
// Answers the other message boxes at once. A real box would wait for a user and hang the test.
int AnswerYes(HWND, const char*, const char*, UINT) { return IDYES; }

int g_stillCommands = 0;
// Stands for what Setup and Control do outside video mode. Both share one counter, so two commands
// give 2.
void StillCommand(HWND) { ++g_stillCommands; }

// Handles what is in the queue and returns when it is empty, without waiting for more.
void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

std::string TempFolder() {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  // One folder a process: CTest runs the cases as programs side by side, and one case's
  // clean-up must not take another's snapshot or settings away.
  std::string folder = std::string(dir) + "video_window_test_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

class VideoWindowTest : public testing::Test {
 protected:
  // Runs once for the suite. The class must be registered before FakeCreate can make a window of
  // it.
  static void SetUpTestSuite() {
    WNDCLASSA cls{};
    cls.lpfnWndProc = FakeCaptureProc;
    cls.hInstance = GetModuleHandleA(nullptr);
    cls.lpszClassName = kFakeCaptureClass;
    RegisterClassA(&cls);
  }

  void SetUp() override {
    TheApp().instance = GetModuleHandleA(nullptr);
    TheApp().qa = 0;
    folder_ = TempFolder();
    settings_ = folder_ + "\\ds.ini";
    SetSettingsFileOverride(settings_.c_str());
    SetDataSourceDirectory(folder_);
    SetMessageBoxProc(AnswerYes);
    SetVideoMessageBoxProc(RecordBox);
    SetCaptureLibrary(&kFakeLibrary);
    InstallVideoCommands();
    SetCameraCommandHook(kControlCommand, StillCommand);
    SetCameraCommandHook(kSetupCommand, StillCommand);
    g_driver = Drivers({"Microsoft WDM Image Capture (Win32)"});
    g_sent.clear();
    g_created.clear();
    g_connectsAnswered = 0;
    g_writtenWidth = g_writtenHeight = 0;
    g_capture = nullptr;
    g_boxes.clear();
    g_stillCommands = 0;
    window_ = OpenWindowForSource();
    // A fatal failure here keeps the test body from running with a null window.
    ASSERT_NE(window_, nullptr);
  }

  void TearDown() override {
    // The window is null when a test has already had it destroyed.
    if (window_) DestroyWindow(window_);
    Pump();
    // The pending snapshot outlives the window, so without this the next case in the same process
    // could begin with one waiting.
    ClearSnapshotPending();
    DeleteFileA((folder_ + kSnapshotName).c_str());
    SetCaptureLibrary(nullptr);
    SetVideoMessageBoxProc(nullptr);
    SetDataSourceDirectory("");
    SetCameraCommandHook(kControlCommand, nullptr);
    SetCameraCommandHook(kSetupCommand, nullptr);
    ReleaseWindowSeams(settings_.c_str());
    // Removes the folder only if it is empty, so the files in it have to be gone by now.
    RemoveDirectoryA(folder_.c_str());
  }

  // Sent, not posted, so the command has been carried out when this returns. It goes straight to
  // the window, past the button, and so works even while the button is disabled.
  void Command(int id) { SendMessageA(window_, WM_COMMAND, static_cast<WPARAM>(id), 0); }
  // A control that does not exist also reads as disabled.
  bool Enabled(int id) const { return IsWindowEnabled(GetDlgItem(window_, id)) != FALSE; }
  bool Video() const { return TheCameraWindow()->video != 0; }
  SIZE Outer() const {
    RECT r;
    GetWindowRect(window_, &r);
    return {r.right - r.left, r.bottom - r.top};
  }
  SIZE Client() const {
    RECT r;
    GetClientRect(window_, &r);
    // A client rectangle starts at 0,0, so its right and bottom are the size.
    return {r.right, r.bottom};
  }
  // The commands a user can reach, in the order Setup, Snapshot, Video, Acquire, Select all,
  // Control, Exit.
  std::vector<bool> Commands() const {
    std::vector<bool> out;
    for (int id : {kSetupCommand, kSnapshotCommand, kVideoCommand, kAcquireCommand, kSelectAllCommand,
                   kControlCommand, kExitCommand}) {
      out.push_back(Enabled(id));
    }
    return out;
  }

  std::string folder_;
  std::string settings_;
  HWND window_ = nullptr;
};

// In the order of Commands(): Setup, Snapshot, Video and Exit remain, while Acquire, Select all
// and Control are off.
const std::vector<bool> kVideoCommands = {true, true, true, false, false, false, true};
const std::vector<bool> kReadyWithSelection = {true, true, true, true, true, true, true};

// The order counts in the comparison: rate and scale are set before the preview starts.
constexpr Sent kPreviewOn[] = {{kCapSetPreviewRate, 33}, {kCapSetScale, 1}, {kCapSetPreview, 1}};

// Takes the head by value, so the caller's list is not changed by the appending.
std::vector<Sent> Join(std::vector<Sent> head, const std::vector<Sent>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(VideoWindowTest, SwitchingOnNegotiatesTheFormatOrFailsWithOneMessage) {
  const std::vector<Sent> preview(std::begin(kPreviewOn), std::end(kPreviewOn));
  // What follows the first connection when the format is changed: read it, set it, then disconnect
  // and connect again. A reconnection that is refused ends the list before any preview message.
  const std::vector<Sent> reconfigure = {{kCapGetVideoFormat, 44}, {kCapSetVideoFormat, 44},
                                         {kCapDriverDisconnect, 0}, {kCapDriverConnect, 0}};
  struct Case {
    const char* name;
    FakeDriver driver;
    bool on;
    std::vector<Sent> sent;
    bool written;  // the format was set to 320 x 240
  };
  // The names pin the choice of driver: Microsoft has to begin the name, as "Creative Microsoft"
  // does not count, and slot 10 is no longer looked at. The formats pin the rule for changing: 320
  // x 288 and 352 x 240 each match in one dimension and are left alone, while 640 x 480 matches in
  // neither. An unreadable or refused format does not stop the mode, but a refused connection
  // does, the first or the second.
  const Case cases[] = {
      {"no Microsoft driver", Drivers({"Logitech", nullptr, "Creative Microsoft"}), false, {}, false},
      {"Microsoft only in slot 10", Drivers({"", "", "", "", "", "", "", "", "", "", "Microsoft"}), false, {}, false},
      {"no capture window", Drivers({"Microsoft WDM"}).NoWindow(), false, {}, false},
      {"connection refused", Drivers({"Microsoft WDM"}).Connects({0}), false, {{kCapDriverConnect, 0}}, false},
      {"already 320 x 240", Drivers({"Microsoft WDM"}), true,
       Join({{kCapDriverConnect, 0}, {kCapGetVideoFormat, 44}}, preview), false},
      {"320 x 288 is left alone", Drivers({"Microsoft WDM"}).Format(320, 288), true,
       Join({{kCapDriverConnect, 0}, {kCapGetVideoFormat, 44}}, preview), false},
      {"352 x 240 is left alone", Drivers({"Microsoft WDM"}).Format(352, 240), true,
       Join({{kCapDriverConnect, 0}, {kCapGetVideoFormat, 44}}, preview), false},
      {"format not readable", Drivers({"Microsoft WDM"}).Format(640, 480).FormatUnreadable(), true,
       Join({{kCapDriverConnect, 0}, {kCapGetVideoFormat, 44}}, preview), false},
      {"640 x 480 changed and reconnected", Drivers({"Other", "", "Microsoft WDM"}).Format(640, 480), true,
       Join({{kCapDriverConnect, 2}, {kCapGetVideoFormat, 44}, {kCapSetVideoFormat, 44},
             {kCapDriverDisconnect, 0}, {kCapDriverConnect, 2}},
            preview),
       true},
      {"format change refused", Drivers({"Microsoft WDM"}).Format(640, 480).FormatRefused(), true,
       Join({{kCapDriverConnect, 0}, {kCapGetVideoFormat, 44}, {kCapSetVideoFormat, 44}}, preview), true},
      {"reconnection refused", Drivers({"Microsoft WDM"}).Format(640, 480).Connects({1, 0}), false,
       Join({{kCapDriverConnect, 0}}, reconfigure), true},
  };
  ConnectGridPictures(8);
  // With a picture selected each command is available, so a failed attempt that left one disabled
  // would be seen.
  SetPictureSelected(2, 1);
  SetWindowState(STATE_READY);
  const SIZE outer = Outer();
  // Every round must begin with video off, because the command is a toggle. Failed cases never
  // switch it on, and the others switch it off at their end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_driver = c.driver;
    g_sent.clear();
    g_created.clear();
    g_boxes.clear();
    g_connectsAnswered = 0;
    g_writtenWidth = g_writtenHeight = 0;
    g_capture = nullptr;

    Command(kVideoCommand);
    EXPECT_EQ(g_sent, c.sent);
    // The width was reset to zero above, so anything else means that the driver was offered a
    // format.
    EXPECT_EQ(g_writtenWidth != 0, c.written);
    if (c.written) {
      EXPECT_EQ(g_writtenWidth, 320);
      EXPECT_EQ(g_writtenHeight, 240);
    }
    EXPECT_EQ(Video(), c.on);
    if (!c.on) {
      ASSERT_EQ(g_boxes.size(), 1u);
      EXPECT_EQ(g_boxes[0].text, "Can not open video mode!");
      EXPECT_FALSE(g_boxes[0].captioned);
      EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_OK));
      // Nothing of the mode is left: no capture window over the grid, the window as it was.
      EXPECT_EQ(TheCameraWindow()->capture, nullptr);
      // It is null in the cases that stop before a window is made. Where one was made, it must
      // have been destroyed and not merely hidden.
      if (g_capture) {
        EXPECT_FALSE(IsWindow(g_capture));
      }
      EXPECT_EQ(Outer().cx, outer.cx);
      EXPECT_EQ(Outer().cy, outer.cy);
      EXPECT_EQ(Commands(), kReadyWithSelection);
      // One cell stands for the grid here, to show that the failure left it usable.
      EXPECT_TRUE(Enabled(kFirstGridCellId));
      continue;
    }
    EXPECT_TRUE(g_boxes.empty());
    ASSERT_EQ(g_created.size(), 1u);
    const Created& made = g_created[0];
    EXPECT_EQ(made.name, "ZR CAPTURE");
    EXPECT_EQ(made.style, static_cast<DWORD>(WS_CHILD | WS_VISIBLE));
    EXPECT_EQ(made.place.left, 0);
    EXPECT_EQ(made.place.top, 0);
    EXPECT_EQ(made.place.right, 320);
    EXPECT_EQ(made.place.bottom, 240);
    EXPECT_EQ(made.parent, window_);
    // The number is spelled out to pin the id itself; the lookup below uses the constant, so the
    // two must agree.
    EXPECT_EQ(made.id, 7648);
    EXPECT_EQ(TheCameraWindow()->capture, g_capture);
    EXPECT_EQ(GetDlgItem(window_, kCaptureWindowId), g_capture);
    // The window shrinks or grows until its client area is just the size of the capture picture.
    EXPECT_EQ(Client().cx, 320);
    EXPECT_EQ(Client().cy, 240);
    EXPECT_EQ(Commands(), kVideoCommands);
    // The cells lie beneath the capture window and must not react to keys or clicks while it
    // covers them.
    for (int id = kFirstGridCellId; id <= kLastGridCellId; ++id) EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_TRUE(GetMenuState(GetSystemMenu(window_, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);

    g_sent.clear();
    // The same command switches off again. The preview has to stop before the driver is
    // disconnected, and the window goes last.
    Command(kVideoCommand);
    EXPECT_FALSE(Video());
    const std::vector<Sent> off = {{kCapSetPreview, 0}, {kCapDriverDisconnect, 0}};
    EXPECT_EQ(g_sent, off);
    EXPECT_FALSE(IsWindow(g_capture));
    EXPECT_EQ(TheCameraWindow()->capture, nullptr);
  }
}

TEST_F(VideoWindowTest, SwitchingOffRestoresTheSizeTheGridAndTheSelection) {
  ConnectGridPictures(30);
  for (int n : {1, 7, 26}) SetPictureSelected(n, 1);
  // One line down moves the bar to 5, so the grid no longer begins with the first picture. A mode
  // that reset the scrolling on its way out would be caught by that.
  SendMessageA(window_, WM_VSCROLL, SB_LINEDOWN, reinterpret_cast<LPARAM>(GetDlgItem(window_, kScrollBarId)));
  // Marks the cells to match the pictures they show after scrolling, so the state compared later
  // is a consistent one.
  for (int k = 0; k < kGridCells; ++k) GridCell(k)->SetSelected(IsPictureSelected(GridCell(k)->PictureNumber()));
  SetWindowState(STATE_READY);
  RECT before;
  // In screen coordinates, so the later comparison covers the position of the window as well as
  // its size.
  GetWindowRect(window_, &before);
  struct CellState {
    int picture;
    bool enabled;
    int selected;
    bool operator==(const CellState&) const = default;
  };
  // Called before and after the mode, it reads for each cell the picture, the enabled state and
  // the selection from the live grid.
  const auto cells = [&] {
    std::vector<CellState> out;
    for (int k = 0; k < kGridCells; ++k) {
      out.push_back({GridCell(k)->PictureNumber(), IsWindowEnabled(GridCellWindow(k)) != FALSE,
                     GridCell(k)->IsSelected()});
    }
    return out;
  };
  const std::vector<CellState> grid = cells();
  const std::vector<bool> commands = Commands();
  const int position = GetScrollPos(GetDlgItem(window_, kScrollBarId), SB_CTL);
  ASSERT_EQ(position, 5);
  // Required first, since finding the bar enabled at the end proves nothing if it was not enabled
  // before.
  ASSERT_TRUE(Enabled(kScrollBarId));

  Command(kVideoCommand);
  ASSERT_TRUE(Video());
  EXPECT_FALSE(Enabled(kScrollBarId));
  Command(kVideoCommand);

  RECT after;
  GetWindowRect(window_, &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right, before.right);
  EXPECT_EQ(after.bottom, before.bottom);
  EXPECT_EQ(cells(), grid);
  EXPECT_EQ(Commands(), commands);
  EXPECT_TRUE(Enabled(kScrollBarId));
  EXPECT_EQ(GetScrollPos(GetDlgItem(window_, kScrollBarId), SB_CTL), position);
  // Counts in the picture table, so the three selections must be intact there and not just in the
  // cells on display.
  EXPECT_EQ(CountSelectedPictures(), 3);
}

TEST_F(VideoWindowTest, SnapshotHandsTheSavedFrameOverAsOneTransfer) {
  ConnectGridPictures(3);
  Command(kVideoCommand);
  ASSERT_TRUE(Video());
  const std::string path = folder_ + "\\TEMP.BMP";
  // Both values differ from what a snapshot needs, so the 0 and 1 checked below must have been set
  // by the command.
  PictureCursor = 2;
  SelectedCount = 0;
  // Drops the messages from switching on, leaving the save as the whole expected record.
  g_sent.clear();

  Command(kSnapshotCommand);
  const std::vector<Sent> save = {{kCapFileSaveDib, 0}};
  EXPECT_EQ(g_sent, save);
  EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << path;
  EXPECT_TRUE(SnapshotPending());
  EXPECT_EQ(PictureCursor, 0);
  EXPECT_EQ(SelectedCount, 1);
  EXPECT_EQ(Pictora().core.PendingXfers, 1);
  // The application is told once that a transfer is ready; the picture itself waits in the file
  // until it is read.
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_XFERREADY});
  // Busy while the application transfers.
  EXPECT_FALSE(Enabled(kSetupCommand));
  EXPECT_FALSE(Enabled(kVideoCommand));

  // The next picture read is the saved frame, whatever picture number it is asked for; once.
  HGLOBAL picture = nullptr;
  DWORD size = 0;
  ASSERT_EQ(GetPicture(3, false, &picture, &size), 0);
  // The read used the snapshot up, so a later one goes back to the ordinary source.
  EXPECT_FALSE(SnapshotPending());
  ASSERT_NE(picture, nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(picture));
  // The result is a packed DIB without the file header, so the first row begins after 40 bytes.
  // Its 6 pixel bytes are compared and the padding is left out.
  EXPECT_EQ(std::memcmp(bytes + 40, kFramePixels, sizeof kFramePixels), 0);
  GlobalUnlock(picture);
  // The handle belongs to the caller, here the test.
  GlobalFree(picture);

  SendMessageA(window_, WM_CAM_ACQUIRE_END, 0, 0);
  // The end of the transfer must bring back the commands of video mode, not those of the still
  // picture grid.
  EXPECT_EQ(Commands(), kVideoCommands);
}

TEST_F(VideoWindowTest, AFailedSnapshotDeliversNoPicture) {
  ConnectGridPictures(3);
  Command(kVideoCommand);
  ASSERT_TRUE(Video());
  const std::string path = folder_ + "\\TEMP.BMP";

  // The application is gone: nothing waits, the mode stays usable, the next read is the camera's.
  g_notifyResult = TWRC_FAILURE;
  Command(kSnapshotCommand);
  EXPECT_FALSE(SnapshotPending());
  // The single transfer counted for the snapshot must not stay behind, or one would be expected
  // that has no picture.
  EXPECT_EQ(Pictora().core.PendingXfers, -1);
  EXPECT_EQ(Commands(), kVideoCommands);

  // A frame that could not be saved leaves no older snapshot to be read in its place.
  g_notifyResult = TWRC_SUCCESS;
  g_driver.saveFrame = false;
  // Plants a valid older frame at the snapshot's path. If the command did not remove it before the
  // failed save, the read below would succeed with it.
  ASSERT_TRUE(WriteFrame(path.c_str()));
  Command(kSnapshotCommand);
  // The failed save does not cancel the transfer; the application learns of it when it reads the
  // picture.
  EXPECT_TRUE(SnapshotPending());
  HGLOBAL picture = nullptr;
  DWORD size = 0;
  EXPECT_EQ(GetPicture(1, false, &picture, &size), -3);
  EXPECT_EQ(picture, nullptr);
}

// The user saves the frame again (room made on the disk, say) and answers Retry: the frame is what
// is read again, not the camera's or a sample picture in its place.
std::string g_retryFrame;
int g_retryBoxes = 0;
int SaveFrameAndRetryOnce(HWND, const char*, const char*, UINT type) {
  // The mask leaves the button type without the icon bits. Other boxes are cancelled and do not
  // raise the counter. The second retry box is cancelled too, which ends the loop if the read
  // keeps failing.
  if ((type & MB_TYPEMASK) != MB_RETRYCANCEL || g_retryBoxes++ > 0) return IDCANCEL;
  WriteFrame(g_retryFrame.c_str());
  return IDRETRY;
}

TEST_F(VideoWindowTest, RetryAfterTheFrameCouldNotBeReadReadsTheFrameAgain) {
  ConnectGridPictures(3);
  Command(kVideoCommand);
  ASSERT_TRUE(Video());
  g_driver.saveFrame = false;
  // The save fails, so the acquisition is under way with no frame on the disk, and the first read
  // must fail.
  Command(kSnapshotCommand);
  ASSERT_TRUE(SnapshotPending());
  ASSERT_EQ(Pictora().core.SourceState, kState6);
  // In demonstration mode a read that is not the snapshot's needs no camera.
  TheApp().demo = 1;
  SetPictureReader(ReadPictureForTransfer);
  g_retryFrame = folder_ + kSnapshotName;
  g_retryBoxes = 0;
  // Replaces AnswerYes from here on, so that the box after the failed read leads to a new frame
  // and a retry.
  SetMessageBoxProc(SaveFrameAndRetryOnce);

  TW_IMAGEINFO info{};
  // Asking for the image information makes the source read the picture, which brings up the box
  // and the retry within this one call.
  const TW_UINT16 rc = EntryPoint(Pictora().core, nullptr, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
  const int boxes = g_retryBoxes;
  // The demonstration flag and the reader are global, so they are put back before anything else is
  // done.
  TheApp().demo = 0;
  SetPictureReader(nullptr);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(rc, TWRC_SUCCESS);
  EXPECT_EQ(info.ImageWidth, 2);
  EXPECT_EQ(info.ImageLength, 2);
  // Ends the transfer that is still pending, so the fixture does not close the window in the
  // middle of one.
  EntryPoint(Pictora().core, nullptr, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, nullptr);
}

// However the application ends the snapshot's acquisition without taking it, the old frame is
// not read in place of the first picture of the next acquisition.
TEST_F(VideoWindowTest, ASnapshotNotTakenEndsWithItsAcquisition) {
  // The close entry has to stay last, because it destroys the window that the other rounds need.
  const struct {
    const char* name;
    TW_UINT16 dat;
    TW_UINT16 msg;
  } ends[] = {
      {"end transfer", DAT_PENDINGXFERS, MSG_ENDXFER},
      {"reset", DAT_PENDINGXFERS, MSG_RESET},
      {"disable", DAT_USERINTERFACE, MSG_DISABLEDS},
      {"close", DAT_IDENTITY, MSG_CLOSEDS},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    // The round before may have left another state, so each begins with the source enabled and no
    // transfer ready.
    Pictora().core.SourceState = kState5;
    ConnectGridPictures(3);
    // Ending an acquisition may leave video on. Sending the command regardless would then switch
    // it off.
    if (!Video()) Command(kVideoCommand);
    ASSERT_TRUE(Video());
    Command(kSnapshotCommand);
    ASSERT_TRUE(SnapshotPending());
    TW_PENDINGXFERS pending{};
    TW_USERINTERFACE ui{0, 0, nullptr};
    // The operations take different structures, so the pointer is chosen by the data type. Closing
    // gets null.
    void* data = end.dat == DAT_PENDINGXFERS    ? static_cast<void*>(&pending)
                 : end.dat == DAT_USERINTERFACE ? static_cast<void*>(&ui)
                                                : nullptr;
    ASSERT_EQ(EntryPoint(Pictora().core, nullptr, DG_CONTROL, end.dat, end.msg, data), TWRC_SUCCESS);
    EXPECT_FALSE(SnapshotPending());
  }
  // Holds after the last round, in which the source was closed.
  EXPECT_EQ(Pictora().core.window, nullptr);
  window_ = nullptr;  // closing destroyed it
}

TEST_F(VideoWindowTest, SetupAndControlOpenTheDriversDialogsOnlyInVideo) {
  ConnectGridPictures(3);
  // Outside video both commands reach the still hooks and no capture window is addressed.
  Command(kSetupCommand);
  Command(kControlCommand);
  EXPECT_EQ(g_stillCommands, 2);
  EXPECT_TRUE(g_sent.empty());

  Command(kVideoCommand);
  ASSERT_TRUE(Video());
  g_sent.clear();
  Command(kSetupCommand);
  // The Control button is disabled in video, but a command sent straight to the window still opens
  // the format dialog.
  Command(kControlCommand);
  const std::vector<Sent> dialogs = {{kCapDlgVideoSource, 0}, {kCapDlgVideoFormat, 0}};
  EXPECT_EQ(g_sent, dialogs);
  // Still 2 from the first half, so the still handlers did not run alongside the driver's dialogs.
  EXPECT_EQ(g_stillCommands, 2);
  EXPECT_EQ(Commands(), kVideoCommands);
}

TEST_F(VideoWindowTest, ExitSwitchesVideoOffBeforeAskingToBeClosed) {
  ConnectGridPictures(3);
  // Taken before video changes the window, to compare with the size after leaving.
  const SIZE outer = Outer();
  Command(kVideoCommand);
  ASSERT_TRUE(Video());
  g_sent.clear();

  Command(kExitCommand);
  EXPECT_FALSE(Video());
  EXPECT_FALSE(IsWindow(g_capture));
  // The same order as when the Video command switches off: preview first, then the driver.
  const std::vector<Sent> off = {{kCapSetPreview, 0}, {kCapDriverDisconnect, 0}};
  EXPECT_EQ(g_sent, off);
  EXPECT_EQ(Outer().cx, outer.cx);
  EXPECT_EQ(Outer().cy, outer.cy);
  // The window asks the application to close the source and does not do it itself, so it still
  // exists here and TearDown destroys it.
  EXPECT_EQ(g_notifications, std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
}

}  // namespace
