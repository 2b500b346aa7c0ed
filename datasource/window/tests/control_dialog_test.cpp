// The Camera Control dialog under Wine, run modally by the camera window's Control command over
// a window opened against this test's own camera simulator (PICTORA_CONTROL_PORTS): the grid
// over the still-picture bridge, the shot and the live view over the camera's serial line. Each
// case's steps run inside the dialog's modal loop from a thread timer set before the command;
// the dialog is closed with OK afterwards. Live ticks are sent as WM_TIMER 0 directly, the
// dialog's own timer stopped.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../../controls/hbui_internal.h"
#include "application.h"
#include "camera_monitor.h"
#include "camera_window.h"
#include "control_dialog.h"
#include "hbapi.h"
#include "link_settings.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "settings.h"
#include "sim_client.h"

namespace {

// --- The simulator --------------------------------------------------------------------------

struct ControlPorts {
  std::string error;
  int bridge = 0;
  int control = 0;
  int serial = 0;  // COM number of the camera's serial line
};

// The fixture's settings-style file, section [camera].
ControlPorts LoadPorts() {
  ControlPorts p;
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("PICTORA_CONTROL_PORTS", path, sizeof path);
  if (n == 0 || n >= sizeof path) {
    p.error = "PICTORA_CONTROL_PORTS is not set: run this test through CTest, whose fixture starts camsimd";
    return p;
  }
  char error[256] = "";
  GetPrivateProfileStringA("camera", "error", "", error, sizeof error, path);
  p.error = error;
  p.bridge = static_cast<int>(GetPrivateProfileIntA("camera", "bridge", 0, path));
  p.control = static_cast<int>(GetPrivateProfileIntA("camera", "control", 0, path));
  p.serial = static_cast<int>(GetPrivateProfileIntA("camera", "serial_port", 0, path));
  if (p.error.empty() && (p.bridge <= 0 || p.control <= 0 || p.serial <= 0)) {
    p.error = std::string("no usable camera file at ") + path;
  }
  return p;
}

const ControlPorts& Ports() {
  static const ControlPorts ports = LoadPorts();
  return ports;
}

std::string Control(const std::string& line) { return SimCommand(line, Ports().control); }
void ControlOk(const std::string& line) { ASSERT_EQ(Control(line).rfind("OK", 0), 0u) << line; }
int CameraCount() { return std::atoi(Control("count").c_str() + 3); }
std::string SerialLog() { return Control("serial-log"); }

// --- What the dialog and the window show --------------------------------------------------------

std::string Totals(HWND window) {
  const HWND field = GetDlgItem(window, kStatusFieldId);
  const ATOM atom = static_cast<ATOM>(GetWindowWord(field, hbui::kSlotTextAtom));
  char text[hbui::kAtomChars + 1] = "";
  if (atom) GetAtomNameA(atom, text, sizeof text);
  return text;
}

std::vector<int> CellPictures() {
  std::vector<int> shown;
  for (int k = 0; k < kGridCells; ++k) shown.push_back(GridCell(k) ? GridCell(k)->PictureNumber() : -2);
  return shown;
}

std::vector<int> Showing(int count) {
  std::vector<int> shown(kGridCells, -1);
  for (int k = 0; k < count; ++k) shown[k] = k;
  return shown;
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// The pixel bytes of a packed DIB.
std::vector<BYTE> Pixels(HGLOBAL dib) {
  std::vector<BYTE> pixels;
  if (auto* header = static_cast<BITMAPINFOHEADER*>(dib ? GlobalLock(dib) : nullptr)) {
    const BYTE* bits = reinterpret_cast<const BYTE*>(header) + hbDibBitmapInfoSize(header);
    pixels.assign(bits, bits + hbDibRowSize(header) * static_cast<DWORD>(header->biHeight));
    GlobalUnlock(dib);
  }
  return pixels;
}

std::vector<BYTE> ViewfinderPixels() {
  return TheControlDialog() ? Pixels(TheControlDialog()->viewfinder) : std::vector<BYTE>{};
}

bool AllWhite(const std::vector<BYTE>& pixels) {
  for (const BYTE b : pixels) {
    if (b != 0xFF) return false;
  }
  return !pixels.empty();
}

struct TitleSearch {
  const char* text;
  int found;
};

BOOL CALLBACK CountTitle(HWND window, LPARAM p) {
  auto* search = reinterpret_cast<TitleSearch*>(p);
  char title[64] = "";
  GetWindowTextA(window, title, sizeof title);
  if (std::strcmp(title, search->text) == 0) ++search->found;
  return TRUE;
}

// Top-level windows of this thread with the title.
int WindowsCalled(const char* text) {
  TitleSearch search{text, 0};
  EnumThreadWindows(GetCurrentThreadId(), CountTitle, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// --- Message boxes ----------------------------------------------------------------------------

struct Boxes {
  std::vector<std::string> texts;
  std::vector<int> answers;  // in turn; Cancel once they are used up
};
Boxes g_boxes;

int AnswerBox(HWND, const char* text, const char*, UINT) {
  g_boxes.texts.push_back(text ? text : "");
  const std::size_t i = g_boxes.texts.size() - 1;
  return i < g_boxes.answers.size() ? g_boxes.answers[i] : IDCANCEL;
}

// --- Settings --------------------------------------------------------------------------------

std::string SettingsFile() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string file(path, n);
  return file.substr(0, file.find_last_of('\\')) + "\\control_dialog_test.ini";
}

void WriteDsIni() {
  const std::string file = SettingsFile();
  DeleteFileA(file.c_str());
  const std::string com = std::to_string(Ports().serial);
  const std::pair<const char*, std::string> keys[] = {
      {"Demo", "0"},      {"Com", com},
      {"ComUser", com},   {"Baud", "38400"},
      {"Retry", "3"},     {"RxTimeout", "2000"},  // a shot is stored before its reply goes out
  };
  for (const auto& [key, value] : keys) WritePrivateProfileStringA("DEVICE", key, value.c_str(), file.c_str());
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, file.c_str());  // flush
}

int IniEraseMode() {
  return static_cast<int>(GetPrivateProfileIntA("DEVICE", "EraseMode", -1, SettingsFile().c_str()));
}

// --- Running the dialog ------------------------------------------------------------------------

std::function<void(HWND)> g_steps;
bool g_stepsRan = false;

void CALLBACK RunSteps(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  const ControlDialog* dialog = TheControlDialog();
  if (!dialog) return;
  g_stepsRan = true;
  g_steps(dialog->window);
  if (TheControlDialog()) SendMessageA(dialog->window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

// Dispatches what the dialog's own loop would, until `done` or a generous deadline.
bool PumpUntil(HWND dialog, const std::function<bool()>& done) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > 120000) return false;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (!IsDialogMessageA(dialog, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
    }
    Sleep(1);
  }
  return true;
}

// The messages relayed to the dialog's tooltip.
std::vector<MSG> g_relayed;
WNDPROC g_tooltipProc = nullptr;

LRESULT CALLBACK WatchRelays(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == TTM_RELAYEVENT && lParam != 0) g_relayed.push_back(*reinterpret_cast<const MSG*>(lParam));
  return CallWindowProcA(g_tooltipProc, window, message, wParam, lParam);
}

void Click(HWND dialog, int id) {
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void SetLivePreview(HWND dialog, bool on) {
  CheckDlgButton(dialog, kLivePreviewBox, on ? BST_CHECKED : BST_UNCHECKED);
  Click(dialog, kLivePreviewBox);
}

void LiveTick(HWND dialog) { SendMessageA(dialog, WM_TIMER, kLiveTimer, 0); }

class ControlDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Ports().error.empty()) << Ports().error;
    for (const char* line : {"plug", "limit 1024", "erase all", "full 0", "mirror 0", "serial normal", "speed 38400",
                             "reset-counters"}) {
      ASSERT_NO_FATAL_FAILURE(ControlOk(line));
    }
    g_boxes = Boxes{};
    SetMessageBoxProc(AnswerBox);
    SetSettingsFileOverride(SettingsFile().c_str());
    WriteDsIni();
    char bridge[32];
    std::snprintf(bridge, sizeof bridge, "127.0.0.1:%d", Ports().bridge);
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", bridge);
    SetCameraCommandHook(kControlCommand, ControlCommand);
  }
  void TearDown() override {
    Close();
    SetCameraCommandHook(kControlCommand, nullptr);
    SetMessageBoxProc(nullptr);
    SetSettingsFileOverride(nullptr);
    DeleteFileA(SettingsFile().c_str());
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
  }
  // The camera window over a camera holding `pictures` (added only the first time).
  void Open(int pictures) {
    if (pictures > 0 && CameraCount() == 0) {
      ASSERT_NO_FATAL_FAILURE(ControlOk("add " + std::to_string(pictures)));
    }
    window_ = OpenCameraWindowAndConnect(SW_SHOWNORMAL);
    ASSERT_NE(window_, nullptr);
    KillTimer(window_, kMonitorTimer);
    ASSERT_TRUE(g_boxes.texts.empty()) << g_boxes.texts.front();
    ASSERT_EQ(PictureCount, pictures);
  }
  // Destroying the window writes the settings file.
  void Close() {
    if (window_ && IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
  }
  // The Control command as the palette sends it, with `steps` run inside the dialog.
  void RunDialog(std::function<void(HWND)> steps) {
    g_steps = std::move(steps);
    g_stepsRan = false;
    SetTimer(nullptr, 0, 1, RunSteps);
    SendMessageA(window_, WM_COMMAND, MAKEWPARAM(kControlCommand, BN_CLICKED), 0);
    EXPECT_TRUE(g_stepsRan) << "the dialog did not run";
    EXPECT_EQ(TheControlDialog(), nullptr);
  }

  HWND window_ = nullptr;
};

// --- Opening -----------------------------------------------------------------------------------

TEST_F(ControlDialogTest, OpensWithEraseDisabledWithoutPicturesAndTheFocusOnTheHiddenShoot) {
  ASSERT_NO_FATAL_FAILURE(Open(0));
  RunDialog([](HWND dialog) {
    char caption[64] = "";
    GetWindowTextA(dialog, caption, sizeof caption);
    EXPECT_STREQ(caption, "Camera Control");
    EXPECT_FALSE(Enabled(dialog, kEraseButton));
    for (int id : {kEraseAllRadio, kEraseLastRadio, IDOK}) EXPECT_TRUE(Enabled(dialog, id)) << id;
    // The "Take Picture" group is hidden, yet its Shoot button has the focus.
    for (int id : {kLivePreviewBox, kViewfinderCell, kShootButton}) {
      EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, id))) << id;
    }
    EXPECT_FALSE(Enabled(dialog, kViewfinderCell));
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kShootButton));
    // The settings' default erases the last picture.
    EXPECT_EQ(IsDlgButtonChecked(dialog, kEraseLastRadio), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog, kLivePreviewBox), BST_UNCHECKED);

    // A white viewfinder with its blue caption.
    const PictureCell* viewfinder = PictureCellOf(GetDlgItem(dialog, kViewfinderCell));
    ASSERT_NE(viewfinder, nullptr);
    EXPECT_EQ(viewfinder->Caption(), "Viewfinder");
    EXPECT_EQ(viewfinder->CaptionColour(), kCaptionBlue);
    EXPECT_EQ(ViewfinderPixels().size(), 80u * 60u * 3u);
    EXPECT_TRUE(AllWhite(ViewfinderPixels()));

    // One tool a control, with its text.
    const HWND tooltip = TheControlDialog()->tooltip;
    ASSERT_NE(tooltip, nullptr);
    const std::pair<int, const char*> tools[] = {{kEraseAllRadio, "Erase All"},
                                                 {kEraseLastRadio, "Erase Last"},
                                                 {kEraseButton, "Erase picture(s)"},
                                                 {kLivePreviewBox, "Turn on/off live mode"},
                                                 {kShootButton, "Take picture"}};
    EXPECT_EQ(SendMessageA(tooltip, TTM_GETTOOLCOUNT, 0, 0), 5);
    for (const auto& [id, expected] : tools) {
      char text[80] = "";
      TOOLINFOA info{};
      info.cbSize = TTTOOLINFOA_V1_SIZE;
      info.hwnd = dialog;
      info.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(dialog, id));
      info.lpszText = text;
      SendMessageA(tooltip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&info));
      EXPECT_STREQ(text, expected) << id;
    }

    // Every message of the dialog's windows that its loop takes from the queue is relayed to the
    // tooltip (watched here by subclassing it), which acts on the mouse ones.
    const HWND radio = GetDlgItem(dialog, kEraseAllRadio);
    g_relayed.clear();
    g_tooltipProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchRelays)));
    PostMessageA(radio, WM_MOUSEMOVE, 0, MAKELPARAM(4, 5));
    PostMessageA(dialog, WM_NULL, 0, 0);
    EXPECT_TRUE(PumpUntil(dialog, [] { return g_relayed.size() >= 2; })) << "not everything was relayed";
    SetWindowLongPtrA(tooltip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_tooltipProc));
    ASSERT_GE(g_relayed.size(), 2u);
    EXPECT_EQ(g_relayed[0].hwnd, radio);
    EXPECT_EQ(g_relayed[0].message, static_cast<UINT>(WM_MOUSEMOVE));
    EXPECT_EQ(g_relayed[0].lParam, MAKELPARAM(4, 5));
    EXPECT_EQ(g_relayed[1].hwnd, dialog);
    EXPECT_EQ(g_relayed[1].message, static_cast<UINT>(WM_NULL));

    // Erase stays disabled after an operation too.
    SetLivePreview(dialog, true);
    EXPECT_EQ(TheControlDialog()->liveRunning, 1);
    EXPECT_FALSE(Enabled(dialog, kEraseButton));
    SetLivePreview(dialog, false);
    EXPECT_EQ(TheControlDialog()->liveRunning, 0);
    EXPECT_FALSE(Enabled(dialog, kEraseButton));
  });
  EXPECT_TRUE(g_boxes.texts.empty());
}

// --- Erasing -----------------------------------------------------------------------------------

TEST_F(ControlDialogTest, EraseAllEmptiesTheGridAndFocusesOk) {
  ASSERT_NO_FATAL_FAILURE(Open(3));
  ASSERT_EQ(CellPictures(), Showing(3));
  RunDialog([this](HWND dialog) {
    SendDlgItemMessageA(dialog, kEraseAllRadio, BM_CLICK, 0, 0);
    EXPECT_EQ(TheControlDialog()->eraseChoice, 0);
    ASSERT_TRUE(Enabled(dialog, kEraseButton));
    Click(dialog, kEraseButton);
    EXPECT_EQ(PictureCount, 0);
    EXPECT_EQ(CameraCount(), 0);
    EXPECT_EQ(CellPictures(), Showing(0));
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(IsWindowEnabled(GridCellWindow(k))) << k;
    EXPECT_EQ(PictureThumbnail(0), nullptr);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDOK));
    EXPECT_FALSE(Enabled(dialog, kEraseButton));
    EXPECT_EQ(Totals(window_), "Total: 0,  Selected: 0");
  });
  EXPECT_TRUE(g_boxes.texts.empty());
}

TEST_F(ControlDialogTest, EraseLastRemovesTheNewestPictureAndKeepsTheFocusOnErase) {
  ASSERT_NO_FATAL_FAILURE(Open(3));
  RunDialog([](HWND dialog) {
    SendDlgItemMessageA(dialog, kEraseLastRadio, BM_CLICK, 0, 0);
    Click(dialog, kEraseButton);
    EXPECT_EQ(PictureCount, 2);
    EXPECT_EQ(CameraCount(), 2);
    EXPECT_EQ(CellPictures(), Showing(2));
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kEraseButton));
  });
}

// Whatever the still channel says went wrong, the box says that erasing failed; Retry erases
// again, Cancel leaves the grid as it was.
TEST_F(ControlDialogTest, FailingEraseSaysUnableToEraseWhateverTheLinkSaid) {
  ASSERT_NO_FATAL_FAILURE(Open(2));
  struct Case {
    const char* fault;  // failure status -3, failed request -5
    int answer;
    int countAfter;
  };
  const Case cases[] = {{"status 2 1", IDCANCEL, 2}, {"fail-ioctl 1", IDCANCEL, 2}, {"status 7 1", IDRETRY, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    g_boxes = Boxes{{}, {c.answer}};
    ASSERT_NO_FATAL_FAILURE(ControlOk(c.fault));
    RunDialog([](HWND dialog) {
      SendDlgItemMessageA(dialog, kEraseAllRadio, BM_CLICK, 0, 0);
      Click(dialog, kEraseButton);
    });
    EXPECT_EQ(g_boxes.texts, std::vector<std::string>{"Unable to erase picture(s)."});
    EXPECT_EQ(PictureCount, c.countAfter);
    EXPECT_EQ(CameraCount(), c.countAfter);
  }
}

// The choice goes to the settings file when the window closes and comes back with the next one.
TEST_F(ControlDialogTest, EraseChoicePersistsThroughTheSettingsFile) {
  for (const int choice : {0, 1, 0}) {
    SCOPED_TRACE(choice);
    ASSERT_NO_FATAL_FAILURE(Open(0));
    RunDialog([choice](HWND dialog) { SendDlgItemMessageA(dialog, kEraseAllRadio + choice, BM_CLICK, 0, 0); });
    Close();
    EXPECT_EQ(IniEraseMode(), choice);
    ASSERT_NO_FATAL_FAILURE(Open(0));
    RunDialog([choice](HWND dialog) {
      EXPECT_EQ(IsDlgButtonChecked(dialog, kEraseAllRadio + choice), BST_CHECKED);
      EXPECT_EQ(IsDlgButtonChecked(dialog, kEraseLastRadio - choice), BST_UNCHECKED);
    });
    Close();
  }
}

// --- Taking a picture --------------------------------------------------------------------------

// Return on the dialog works the hidden Shoot button, which holds the focus: the camera takes a
// picture over its serial line, the grid and the viewfinder show its thumbnail.
TEST_F(ControlDialogTest, ShootThroughTheFocusAddsAPictureToTheGridAndTheViewfinder) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  RunDialog([](HWND dialog) {
    PostMessageA(GetFocus(), WM_KEYDOWN, VK_RETURN, 0);
    PostMessageA(GetFocus(), WM_KEYUP, VK_RETURN, 0xC0000001);
    ASSERT_TRUE(PumpUntil(dialog, [] { return PictureCount == 2; })) << "no picture was added";
    EXPECT_EQ(CameraCount(), 2);
    EXPECT_EQ(CellPictures(), Showing(2));
    EXPECT_TRUE(IsWindowEnabled(GridCellWindow(1)));
    ASSERT_NE(PictureThumbnail(1), nullptr);
    EXPECT_EQ(ViewfinderPixels(), Pixels(PictureThumbnail(1)));
    EXPECT_FALSE(AllWhite(ViewfinderPixels()));
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kShootButton));
    // The busy box of the shot is gone with it.
    EXPECT_EQ(WindowsCalled("Status"), 0);
    EXPECT_TRUE(Enabled(dialog, kEraseButton));

    // A full camera refuses: its message, and the grid stays.
    g_boxes = Boxes{};
    ASSERT_NO_FATAL_FAILURE(ControlOk("limit 2"));
    Click(dialog, kShootButton);
    EXPECT_EQ(g_boxes.texts, std::vector<std::string>{"The camera's flash memory is full."});
    EXPECT_EQ(PictureCount, 2);
    EXPECT_EQ(WindowsCalled("Status"), 0);
  });
}

// --- Live view ---------------------------------------------------------------------------------

// Frames over the serial line fill the viewfinder and change from tick to tick. Then, with the
// serial link of the demonstration mode, ten ticks find the camera not ready (it runs at
// another speed than the link); ticks arriving while one is still talking are ignored; the tenth
// reconnects, switching the camera to the link's speed and live mode on again, and frames come
// again.
TEST_F(ControlDialogTest, LivePreviewShowsFramesAndSurvivesTenNotReadyTicks) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  RunDialog([](HWND dialog) {
    ASSERT_NO_FATAL_FAILURE(ControlOk("serial-log clear"));
    SetLivePreview(dialog, true);
    ControlDialog& d = *TheControlDialog();
    ASSERT_EQ(d.liveRunning, 1);
    ASSERT_EQ(d.liveFlag, 1);
    KillTimer(dialog, kLiveTimer);
    EXPECT_EQ(SerialLog(), "OK 38400:fe00 38400:fe03");

    LiveTick(dialog);
    const std::vector<BYTE> first = ViewfinderPixels();
    EXPECT_FALSE(AllWhite(first));
    LiveTick(dialog);
    const std::vector<BYTE> second = ViewfinderPixels();
    EXPECT_NE(second, first);

    LinkSettings& link = TheLinkSettings();
    link.linkMode = 0;
    link.speed = 9600;
    link.rxTimeout = 100;
    link.retry = 2;
    ASSERT_NO_FATAL_FAILURE(ControlOk("serial-log clear"));
    for (int tick = 1; tick <= 9; ++tick) {
      PostMessageA(dialog, WM_TIMER, kLiveTimer, 0);  // arrives while the tick waits for the camera
      LiveTick(dialog);
      EXPECT_EQ(d.failures, tick);
    }
    const std::string notReady = SerialLog();
    EXPECT_EQ(notReady.find("fe"), std::string::npos) << notReady;
    EXPECT_EQ(notReady.find("fc"), std::string::npos) << notReady;
    EXPECT_NE(notReady.find("9600:fa"), std::string::npos) << notReady;

    ASSERT_NO_FATAL_FAILURE(ControlOk("serial-log clear"));
    LiveTick(dialog);
    EXPECT_EQ(d.failures, 10);
    const std::string reconnect = SerialLog();
    EXPECT_NE(reconnect.find("38400:fc01 9600:fe00"), std::string::npos) << reconnect;

    LiveTick(dialog);
    EXPECT_EQ(d.failures, 0);
    EXPECT_NE(ViewfinderPixels(), second);
    EXPECT_EQ(d.liveRunning, 1);
    ASSERT_NO_FATAL_FAILURE(ControlOk("serial-log clear"));
  });
  // Closing with live view on stops it and keeps the choice.
  EXPECT_EQ(SerialLog(), "OK 9600:fe01");
  EXPECT_EQ(TheLinkSettings().liveMode, 1);
  EXPECT_TRUE(g_boxes.texts.empty());
}

}  // namespace
