// Opening the camera window and its monitor under Wine: against the demonstration samples, a
// camera simulator of this test's own reached over the still-picture bridge (PICTORA_MONITOR_PORTS),
// and a scripted bridge in this program for a camera that reports more pictures than the table
// holds. Monitor ticks are sent as WM_TIMER 100 directly; the window's own timer is stopped.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../controls/hbui_internal.h"
#include "../../../controls/tests/ui_fixture.h"
#include "application.h"
#include "busy_box.h"
#include "camera_monitor.h"
#include "camera_window.h"
#include "picture_cell.h"
#include "picture_table.h"
#include "serial_port.h"
#include "settings.h"
#include "sim_client.h"
#include "still_channel.h"
#include "still_bridge_wire.h"

namespace {

constexpr int kConnectTicks = 5;
const char kStreamKey[] = "System\\CurrentControlSet\\Services\\ZRCap2\\Parameters";

// --- What the window shows ----------------------------------------------------------------

std::string FieldText(HWND window, int id) {
  const ATOM atom = static_cast<ATOM>(GetWindowWord(GetDlgItem(window, id), hbui::kSlotTextAtom));
  char text[hbui::kAtomChars + 1] = "";
  if (atom) GetAtomNameA(atom, text, sizeof text);
  return text;
}

std::string Totals(HWND window) { return FieldText(window, kStatusFieldId); }
std::string Progress(HWND window) { return FieldText(window, kProgressFieldId); }

// The window's commands that are enabled, in this order.
std::vector<int> EnabledCommands(HWND window) {
  std::vector<int> on;
  for (int id : {kSelectAllCommand, kDeselectAllCommand, kAcquireCommand, kExitCommand, kControlCommand,
                 kSetupCommand, kSnapshotCommand, kVideoCommand}) {
    if (IsWindowEnabled(GetDlgItem(window, id))) on.push_back(id);
  }
  return on;
}
const std::vector<int> kOnlyExit = {kExitCommand};
const std::vector<int> kReadyWithoutPictures = {kExitCommand, kSetupCommand, kSnapshotCommand, kVideoCommand};
const std::vector<int> kReadyNoneSelected = {kSelectAllCommand, kDeselectAllCommand, kExitCommand, kControlCommand,
                                             kSetupCommand,     kSnapshotCommand,    kVideoCommand};

// Picture number shown by each cell (-1 for none).
std::vector<int> CellPictures() {
  std::vector<int> shown;
  for (int k = 0; k < kGridCells; ++k) {
    const PictureCell* cell = GridCell(k);
    shown.push_back(cell ? cell->PictureNumber() : -2);
  }
  return shown;
}

// Cells 0 .. count-1 show first, first+1, ...; the rest show nothing.
std::vector<int> Showing(int first, int count) {
  std::vector<int> shown(kGridCells, -1);
  for (int k = 0; k < count && k < kGridCells; ++k) shown[k] = first + k;
  return shown;
}

int EnabledCells() {
  int n = 0;
  for (int k = 0; k < kGridCells; ++k) n += IsWindowEnabled(GridCellWindow(k)) ? 1 : 0;
  return n;
}

struct DibSize {
  LONG width = 0, height = 0;
};
DibSize ThumbnailSize(int n) {
  DibSize size;
  const HGLOBAL thumbnail = PictureThumbnail(n);
  if (!thumbnail) return size;
  if (const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(thumbnail))) {
    size = {header->biWidth, header->biHeight};
    GlobalUnlock(thumbnail);
  }
  return size;
}

// --- Message boxes --------------------------------------------------------------------------

struct Boxes {
  std::vector<std::string> texts;
  std::vector<int> answers;  // in turn; Cancel once they are used up
  std::function<void()> onBox;
};
Boxes g_boxes;

int AnswerBox(HWND, const char* text, const char*, UINT) {
  g_boxes.texts.push_back(text ? text : "");
  if (g_boxes.onBox) g_boxes.onBox();
  const std::size_t i = g_boxes.texts.size() - 1;
  return i < g_boxes.answers.size() ? g_boxes.answers[i] : IDCANCEL;
}

// --- The settings file of this test ------------------------------------------------------------

std::string SettingsFile() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string file(path, n);
  return file.substr(0, file.find_last_of('\\')) + "\\camera_monitor_test.ini";
}

void WriteDsIni(int demo, const std::vector<int>& qaSamples = {}, int qaCount = -1) {
  const std::string file = SettingsFile();
  DeleteFileA(file.c_str());
  WritePrivateProfileStringA("DEVICE", "Demo", std::to_string(demo).c_str(), file.c_str());
  if (!qaSamples.empty()) {
    WritePrivateProfileStringA("QA", "QA", "1", file.c_str());
    const int count = qaCount >= 0 ? qaCount : static_cast<int>(qaSamples.size());
    WritePrivateProfileStringA("QA", "Samples", std::to_string(count).c_str(), file.c_str());
    for (std::size_t i = 0; i < qaSamples.size(); ++i) {
      const std::string key = "Sample[" + std::to_string(i) + "]";
      WritePrivateProfileStringA("QA", key.c_str(), std::to_string(qaSamples[i]).c_str(), file.c_str());
    }
  }
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, file.c_str());  // flush
}

// --- The camera simulator --------------------------------------------------------------------

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

struct MonitorPorts {
  std::string error;
  int bridge = 0;
  int control = 0;
};

MonitorPorts LoadPorts() {
  MonitorPorts p;
  const PortsFile file = ReadPortsFile("PICTORA_MONITOR_PORTS");
  p.error = file.error;
  p.bridge = file.Number("bridge");
  p.control = file.Number("control");
  if (p.error.empty() && (p.bridge <= 0 || p.control <= 0)) p.error = "no usable ports file of PICTORA_MONITOR_PORTS";
  return p;
}

const MonitorPorts& Ports() {
  static const MonitorPorts ports = LoadPorts();
  return ports;
}

// One control line to this test's camera and its reply.
std::string Control(const std::string& line) { return SimCommand(line, Ports().control); }

void ControlOk(const std::string& line) { ASSERT_EQ(Control(line).rfind("OK", 0), 0u) << line; }

// The camera's control requests so far (count polls, reads, ...).
int CameraRequests() {
  const std::string reply = Control("requests");
  return reply.rfind("OK ", 0) == 0 ? std::atoi(reply.c_str() + 3) : -1;
}

void SetBridge(int port) {
  char bridge[32];
  std::snprintf(bridge, sizeof bridge, "127.0.0.1:%d", port);
  SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", bridge);
}

// The capture driver's "StreamRunning" set to 1 for this process alone: HKEY_LOCAL_MACHINE is
// mapped to a key of its own while this lives, so no other test of the shared prefix sees it.
class StreamRunningHere {
 public:
  StreamRunningHere() : root_("Software\\PictoraMonitorTest\\" + std::to_string(GetCurrentProcessId())) {
    if (RegCreateKeyExA(HKEY_CURRENT_USER, root_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &machine_,
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    HKEY parameters = nullptr;
    if (RegCreateKeyExA(machine_, kStreamKey, 0, nullptr, 0, KEY_WRITE, nullptr, &parameters, nullptr) !=
        ERROR_SUCCESS) {
      return;
    }
    const DWORD running = 1;
    const LONG set = RegSetValueExA(parameters, "StreamRunning", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&running), sizeof running);
    RegCloseKey(parameters);
    ok_ = set == ERROR_SUCCESS && RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_) == ERROR_SUCCESS;
  }
  ~StreamRunningHere() {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (machine_) RegCloseKey(machine_);
    RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\PictoraMonitorTest");  // only when no other run uses it
  }
  StreamRunningHere(const StreamRunningHere&) = delete;
  StreamRunningHere& operator=(const StreamRunningHere&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string root_;
  HKEY machine_ = nullptr;
  bool ok_ = false;
};

// --- Fixtures --------------------------------------------------------------------------------

class MonitorWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    g_boxes = Boxes{};
    SetMessageBoxProc(AnswerBox);
    SetSettingsFileOverride(SettingsFile().c_str());
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
  }
  void TearDown() override {
    if (window_ && IsWindow(window_)) DestroyWindow(window_);
    SetMessageBoxProc(nullptr);
    SetSettingsFileOverride(nullptr);
    DeleteFileA(SettingsFile().c_str());
    SetEnvironmentVariableA("PICTORA_STILL_BRIDGE", nullptr);
  }
  // Opens the window; only the test's own ticks reach the monitor afterwards.
  void Open() {
    window_ = OpenCameraWindowAndConnect(SW_SHOWNORMAL);
    ASSERT_NE(window_, nullptr);
    KillTimer(window_, kMonitorTimer);
  }
  void Tick() { SendMessageA(window_, WM_TIMER, kMonitorTimer, 0); }

  HWND window_ = nullptr;
};

class MonitorSimTest : public MonitorWindowTest {
 protected:
  void SetUp() override {
    MonitorWindowTest::SetUp();
    ASSERT_TRUE(Ports().error.empty()) << Ports().error;
    for (const char* line : {"plug", "limit 1024", "erase all", "full 0", "mirror 0", "reset-counters"}) {
      ASSERT_NO_FATAL_FAILURE(ControlOk(line));
    }
    WriteDsIni(0);
    SetBridge(Ports().bridge);
  }
  void TearDown() override {
    MonitorWindowTest::TearDown();
    Control("plug");
  }
  // A camera holding `pictures`, opened and connected.
  void OpenWith(int pictures) {
    if (pictures > 0) {
      ASSERT_NO_FATAL_FAILURE(ControlOk("add " + std::to_string(pictures)));
    }
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(g_boxes.texts.empty()) << g_boxes.texts.front();
    ASSERT_EQ(PictureCount, pictures);
  }
};

// --- Opening ---------------------------------------------------------------------------------

// The five samples without any camera, and the QA run's selection: the configured count is cut
// to the pictures there are (so the sixth sample, picture 3, is not selected) and a number
// beyond them selects nothing.
TEST_F(MonitorWindowTest, DemonstrationModeReadsTheFiveSamplesAndSelectsTheQaPictures) {
  WriteDsIni(1, {1, 9, -1, 4, 2, 3}, 6);
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_TRUE(g_boxes.texts.empty());
  EXPECT_EQ(PictureCount, 5);
  EXPECT_EQ(CellPictures(), Showing(0, 5));
  EXPECT_EQ(EnabledCells(), 5);
  for (int n = 0; n < 5; ++n) {
    EXPECT_NE(PictureThumbnail(n), nullptr) << n;
  }
  std::vector<int> selected(5);
  EXPECT_EQ(ListSelectedPictures(selected.data()), 3);
  EXPECT_EQ(selected, (std::vector<int>{1, 2, 4, 0, 0}));
  EXPECT_EQ(TheWindowSettings().sampleCount, 5);
  EXPECT_EQ(GridCell(1)->IsSelected(), 1) << "the cell shows the selection";
  EXPECT_EQ(Progress(window_), "Ready");
  EXPECT_EQ(Totals(window_), "Total: 5,  Selected: 3");
  EXPECT_EQ(TheCameraWindow()->connected, 1);
  EXPECT_EQ(CameraWindowHandle(), window_);
  std::vector<int> expected = kReadyNoneSelected;
  expected.insert(expected.begin() + 2, kAcquireCommand);
  EXPECT_EQ(EnabledCommands(window_), expected);
}

// The samples need no camera: a tick that finds none does not take them away.
TEST_F(MonitorWindowTest, InDemonstrationModeTicksLeaveTheSamples) {
  WriteDsIni(1);
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(PictureCount, 5);
  Tick();
  Tick();
  EXPECT_EQ(PictureCount, 5);
  EXPECT_EQ(EnabledCells(), 5);
  EXPECT_EQ(Totals(window_), "Total: 5,  Selected: 0");
  EXPECT_EQ(EnabledCommands(window_), kReadyNoneSelected);
}

// 30 pictures: the grid fills, then scrolls one row after the 24th, so picture 25 (number 24)
// lands in the first cell of the last row and the last cell shows the 30th.
TEST_F(MonitorSimTest, ThirtyPicturesScrollTheGridAfterTheTwentyFourth) {
  ASSERT_NO_FATAL_FAILURE(OpenWith(30));
  EXPECT_EQ(CellPictures(), Showing(6, 24));
  EXPECT_EQ(GridCell(18)->PictureNumber(), 24);
  EXPECT_EQ(EnabledCells(), kGridCells);
  EXPECT_EQ(GetScrollPos(GetDlgItem(window_, kScrollBarId), SB_CTL), 5);
  for (int n = 0; n < 30; ++n) {
    EXPECT_EQ(IsPicturePresent(n), 1) << n;
    const DibSize size = ThumbnailSize(n);
    EXPECT_EQ(size.width, 80) << n;
    EXPECT_EQ(size.height, 60) << n;
  }
  EXPECT_EQ(IsPicturePresent(30), 0);
  EXPECT_EQ(Progress(window_), "Ready");
  EXPECT_EQ(Totals(window_), "Total: 30,  Selected: 0");
  EXPECT_EQ(EnabledCommands(window_), kReadyNoneSelected);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(window_, kScrollBarId))) << "five rows";

  // Later pictures: one more with the last cell taken scrolls to a new row; with room in the
  // last row it goes to the first empty cell; erasing scrolls back to the bottom.
  struct Step {
    const char* control;
    int count, first, shown, position;
  } steps[] = {
      {"add 1", 31, 12, 19, 6},
      {"add 1", 32, 12, 20, 6},
      {"erase last", 31, 12, 19, 6},
      {"erase last", 30, 6, 24, 5},
  };
  for (const Step& s : steps) {
    ASSERT_NO_FATAL_FAILURE(ControlOk(s.control));
    Tick();
    EXPECT_EQ(PictureCount, s.count) << s.control << " to " << s.count;
    EXPECT_EQ(CellPictures(), Showing(s.first, s.shown)) << s.control << " to " << s.count;
    EXPECT_EQ(EnabledCells(), s.shown) << s.control << " to " << s.count;
    EXPECT_EQ(GetScrollPos(GetDlgItem(window_, kScrollBarId), SB_CTL), s.position) << s.control << " to " << s.count;
  }
}

// Without a camera the opening asks Retry or Cancel; Cancel leaves the window open and not
// connected, and the monitor connects once the camera is plugged in. A camera without pictures
// then makes the window ready, with the totals still saying "Not Connected".
TEST_F(MonitorSimTest, FailedOpeningRetriesThenWaitsForTheCamera) {
  ASSERT_NO_FATAL_FAILURE(ControlOk("unplug"));
  g_boxes.answers = {IDRETRY, IDCANCEL};
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(g_boxes.texts.size(), 2u) << "one box per attempt";
  EXPECT_EQ(g_boxes.texts[0].rfind("The camera is not ready.", 0), 0u) << g_boxes.texts[0];
  EXPECT_EQ(PictureCount, 0);
  EXPECT_EQ(Totals(window_), "Not Connected");
  EXPECT_EQ(Progress(window_), "Ready");
  EXPECT_EQ(EnabledCommands(window_), kOnlyExit);

  Tick();
  EXPECT_EQ(EnabledCommands(window_), kOnlyExit) << "nothing while the camera is away";
  ASSERT_NO_FATAL_FAILURE(ControlOk("plug"));
  for (int t = 0; t <= kConnectTicks; ++t) Tick();
  Tick();
  EXPECT_EQ(EnabledCommands(window_), kReadyWithoutPictures);
  EXPECT_EQ(Totals(window_), "Not Connected") << "only a change of the count refreshes the totals";
  EXPECT_EQ(PictureCount, 0);
}

// The video stream of the capture driver: opening shows the transmission problem, and a tick
// while it runs takes the window to not connected; one tick after it stops the window is ready.
TEST_F(MonitorSimTest, VideoStreamKeepsTheWindowNotConnected) {
  ASSERT_NO_FATAL_FAILURE(ControlOk("add 2"));
  {
    StreamRunningHere stream;
    ASSERT_TRUE(stream.ok());
    ASSERT_EQ(IsVideoStreamRunning(), 1u);
    ASSERT_NO_FATAL_FAILURE(Open());
  }
  ASSERT_EQ(IsVideoStreamRunning(), 0u) << "the value was seen here only";
  ASSERT_EQ(g_boxes.texts.size(), 1u);
  EXPECT_EQ(g_boxes.texts[0].rfind("Transmission problem", 0), 0u) << g_boxes.texts[0];
  EXPECT_EQ(PictureCount, 0);

  // Connected this time; then the stream starts.
  DestroyWindow(window_);
  g_boxes = Boxes{};
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(g_boxes.texts.empty());
  ASSERT_EQ(PictureCount, 2);
  const int requests = CameraRequests();
  {
    StreamRunningHere stream;
    ASSERT_TRUE(stream.ok());
    Tick();
  }
  EXPECT_EQ(EnabledCommands(window_), kOnlyExit);
  EXPECT_EQ(ConnectCountdown, 1);
  EXPECT_EQ(CameraRequests(), requests) << "the still channel is left alone";
  EXPECT_EQ(PictureCount, 2);
  Tick();
  EXPECT_EQ(ConnectCountdown, 0);
  EXPECT_EQ(EnabledCommands(window_), kReadyNoneSelected);
}

// --- The monitor ------------------------------------------------------------------------------

// Unplugged: the grid empties, "Not Connected", only Exit. Plugged in again: "Connecting
// camera..." in the busy box for five ticks, then ready, and the pictures at the next tick.
TEST_F(MonitorSimTest, UnplugAndReplugEmptyAndRefillTheGrid) {
  ASSERT_NO_FATAL_FAILURE(OpenWith(3));
  ASSERT_NO_FATAL_FAILURE(ControlOk("unplug"));
  Tick();
  EXPECT_EQ(PictureCount, 0);
  EXPECT_EQ(CellPictures(), Showing(0, 0));
  EXPECT_EQ(EnabledCells(), 0);
  EXPECT_EQ(Totals(window_), "Not Connected");
  EXPECT_EQ(EnabledCommands(window_), kOnlyExit);
  Tick();
  EXPECT_EQ(EnabledCommands(window_), kOnlyExit);

  ASSERT_NO_FATAL_FAILURE(ControlOk("plug"));
  BusyBox& box = MonitorBusyBox();
  for (int t = 0; t < kConnectTicks; ++t) {
    Tick();
    ASSERT_TRUE(box.Exists());
    EXPECT_TRUE(IsWindowVisible(box.Window())) << "tick " << t;
    EXPECT_STREQ(box.Text(), "Connecting camera...");
    EXPECT_EQ(GetWindow(box.Window(), GW_OWNER), window_);
    EXPECT_EQ(EnabledCommands(window_), kOnlyExit) << "tick " << t;
  }
  Tick();
  EXPECT_FALSE(IsWindowVisible(box.Window()));
  EXPECT_EQ(EnabledCommands(window_), kReadyWithoutPictures);
  EXPECT_EQ(PictureCount, 0);
  Tick();
  EXPECT_EQ(PictureCount, 3);
  EXPECT_EQ(CellPictures(), Showing(0, 3));
  EXPECT_EQ(EnabledCells(), 3);
  EXPECT_EQ(Totals(window_), "Total: 3,  Selected: 0");
  EXPECT_EQ(EnabledCommands(window_), kReadyNoneSelected);
}

// A camera pulled out while the monitor counts down to its connection does not make the window
// ready when the countdown would have ended.
TEST_F(MonitorSimTest, UnplugWhileConnectingKeepsTheWindowNotConnected) {
  ASSERT_NO_FATAL_FAILURE(OpenWith(1));
  ASSERT_NO_FATAL_FAILURE(ControlOk("unplug"));
  Tick();
  ASSERT_NO_FATAL_FAILURE(ControlOk("plug"));
  Tick();
  ASSERT_TRUE(IsWindowVisible(MonitorBusyBox().Window()));
  ASSERT_NO_FATAL_FAILURE(ControlOk("unplug"));
  Tick();
  EXPECT_FALSE(IsWindowVisible(MonitorBusyBox().Window()));
  for (int t = 0; t < kConnectTicks; ++t) Tick();
  EXPECT_EQ(EnabledCommands(window_), kOnlyExit);
  EXPECT_EQ(Totals(window_), "Not Connected");
  EXPECT_EQ(ConnectCountdown, 0);
}

// Pictures taken on the camera appear at the next tick; erased ones go from the end; erasing
// them all empties the grid and leaves the window ready.
TEST_F(MonitorSimTest, PicturesAddedAndErasedOnTheCameraAreFollowed) {
  ASSERT_NO_FATAL_FAILURE(OpenWith(2));
  SetPictureSelected(1, 1);
  struct Step {
    const char* control;
    int count;
    const char* totals;
  } steps[] = {
      {"add 2", 4, "Total: 4,  Selected: 1"},
      {"erase last", 3, "Total: 3,  Selected: 1"},
      {"erase all", 0, "Total: 0,  Selected: 0"},
      {"add 1", 1, "Total: 1,  Selected: 0"},
  };
  for (const Step& s : steps) {
    ASSERT_NO_FATAL_FAILURE(ControlOk(s.control));
    Tick();
    EXPECT_EQ(PictureCount, s.count) << s.control;
    EXPECT_EQ(CellPictures(), Showing(0, s.count)) << s.control;
    EXPECT_EQ(EnabledCells(), s.count) << s.control;
    EXPECT_EQ(Totals(window_), s.totals) << s.control;
    for (int n = 0; n < s.count; ++n) {
      EXPECT_EQ(ThumbnailSize(n).width, 80) << s.control << " " << n;
    }
    EXPECT_EQ(IsPicturePresent(s.count), 0) << s.control;
  }
  EXPECT_EQ(EnabledCommands(window_), kReadyNoneSelected);
}

// While another camera operation pumps messages a tick touches neither the camera nor the grid.
TEST_F(MonitorSimTest, TickWhileBusyChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenWith(1));
  ASSERT_NO_FATAL_FAILURE(ControlOk("add 1"));
  const int requests = CameraRequests();
  {
    CameraOperation operation;
    Tick();
    EXPECT_EQ(CameraRequests(), requests);
    EXPECT_EQ(PictureCount, 1);
  }
  {
    ModalDialogScope dialog;
    ASSERT_NO_FATAL_FAILURE(ControlOk("unplug"));
    Tick();
    EXPECT_EQ(TheCameraWindow()->connected, 1);
    EXPECT_EQ(PictureCount, 1);
    ASSERT_NO_FATAL_FAILURE(ControlOk("plug"));
  }
  Tick();
  EXPECT_EQ(PictureCount, 2);
}

// --- More pictures than the table holds ---------------------------------------------------------

// A still-picture bridge answering a count it is given and refusing every picture quickly.
class ScriptedBridge {
 public:
  ScriptedBridge() {
    StartWinsock();
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedBridge() {
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  int HighestPictureAsked() const { return highest_; }
  int PictureRequests() const { return pictureRequests_; }
  void SetCount(int count) { count_ = count; }

 private:
  static bool ReadAll(SOCKET s, void* data, int size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
      const int got = recv(s, p, size, 0);
      if (got <= 0) return false;
      p += got;
      size -= got;
    }
    return true;
  }
  // Header and payload in one piece, so no reply waits for an acknowledgement.
  static void Reply(SOCKET s, const std::vector<std::uint8_t>& payload) {
    stillbridge::ReplyHeader header{};
    std::memcpy(header.magic, stillbridge::kMagic, 4);
    header.length = static_cast<std::uint32_t>(payload.size());
    std::vector<char> out(sizeof header + payload.size());
    std::memcpy(out.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(out.data() + sizeof header, payload.data(), payload.size());
    send(s, out.data(), static_cast<int>(out.size()), 0);
  }
  void Serve() {
    for (;;) {
      const SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      stillbridge::RequestHeader request{};
      while (ReadAll(s, &request, sizeof request) && request.inLength <= stillbridge::kMaxControlBytes &&
             request.outLength <= stillbridge::kMaxControlBytes) {
        std::uint8_t input[stillbridge::kMaxControlBytes] = {};
        if (!ReadAll(s, input, static_cast<int>(request.inLength))) break;
        std::vector<std::uint8_t> out(request.outLength, 0);
        if (request.op == static_cast<std::uint8_t>(stillbridge::Op::Control)) {
          if (request.code == stillbridge::kIoctlPictureCount && out.size() >= 2) {
            out[0] = static_cast<std::uint8_t>(count_ & 0xFF);
            out[1] = static_cast<std::uint8_t>(count_ >> 8);
          } else if (request.code == stillbridge::kIoctlVendorRequest &&
                     input[0] == stillbridge::kVendorPictureInfo && !out.empty()) {
            const int index = input[1] | (input[2] << 8);
            highest_ = std::max(highest_.load(), index);
            ++pictureRequests_;
            out[0] = 2;  // a failure status: the picture is not read
          }
        } else {
          out.clear();
        }
        Reply(s, out);
      }
      closesocket(s);
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> highest_{-1};
  std::atomic<int> pictureRequests_{0};
  std::atomic<int> count_{0};
};

// The window against a scripted bridge of its own.
class MonitorBridgeTest : public MonitorWindowTest {
 protected:
  void SetUp() override {
    MonitorWindowTest::SetUp();
    WriteDsIni(0);
    ASSERT_NE(bridge_.Port(), 0);
    SetBridge(bridge_.Port());
  }
  ScriptedBridge bridge_;
};

// The count is cut to the table's 1024 before any entry is touched, at opening and in the
// monitor: no picture beyond the table is asked for.
TEST_F(MonitorBridgeTest, CountAboveTheTableIsLimited) {
  bridge_.SetCount(1100);
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(g_boxes.texts.size(), 1u) << "the last thumbnail could not be read";
  EXPECT_EQ(g_boxes.texts[0].rfind("Transmission problem", 0), 0u);
  EXPECT_EQ(PictureCount, kPictureTableSize);
  EXPECT_EQ(bridge_.PictureRequests(), kPictureTableSize);
  EXPECT_EQ(bridge_.HighestPictureAsked(), kPictureTableSize - 1);
  EXPECT_EQ(IsPicturePresent(kPictureTableSize - 1), 1);

  // The monitor connects (the opening failed) and polls: 1100 counts as 1024, nothing to add.
  for (int t = 0; t <= kConnectTicks + 1; ++t) Tick();
  EXPECT_EQ(PictureCount, kPictureTableSize);
  EXPECT_EQ(bridge_.PictureRequests(), kPictureTableSize);
}

// --- The busy box -------------------------------------------------------------------------------

// Rightmost column holding the box's blue (or a smoothed edge of it), or -1.
int RightmostBlue(const hbuitest::Canvas& canvas) {
  for (int x = canvas.width() - 1; x >= 0; --x) {
    for (int y = 0; y < canvas.height(); ++y) {
      const COLORREF c = canvas.At(x, y);
      if (GetBValue(c) - std::max(GetRValue(c), GetGValue(c)) > 64) return x;
    }
  }
  return -1;
}

// Each paint draws the text with one more "..." than the last, up to 13, then starts again; a
// tick repaints the shown box at once.
TEST(BusyBoxTest, DotsGrowByOneCopyPerPaintAndStartAgainAfterThirteen) {
  hbuitest::Window owner("STATIC", WS_POPUP, 200, 100);
  BusyBox box;
  ASSERT_TRUE(box.Create(owner.get()));
  EXPECT_FALSE(IsWindowVisible(box.Window()));
  box.SetText(121);
  EXPECT_STREQ(box.Text(), "Connecting camera...");
  EXPECT_EQ(box.StringId(), 121u);
  EXPECT_EQ(box.DotCount(), 1);

  const HFONT font = reinterpret_cast<HFONT>(SendMessageA(box.Window(), WM_GETFONT, 0, 0));
  const HDC measure = CreateCompatibleDC(nullptr);
  SelectObject(measure, font);
  const auto width = [&](int copies) {
    std::string text = box.Text();
    for (int i = 0; i < copies; ++i) text += "...";
    SIZE size{};
    GetTextExtentPoint32A(measure, text.c_str(), static_cast<int>(text.size()), &size);
    return static_cast<int>(size.cx);
  };
  for (int paint = 0; paint < 16; ++paint) {
    hbuitest::Canvas canvas(kBusyBoxTextLeft + width(13) + 20, 30, RGB(1, 2, 3));
    ASSERT_TRUE(canvas.ok());
    const RECT client{0, 0, canvas.width(), canvas.height()};
    box.Paint(canvas.dc(), client);
    const int copies = paint % (kBusyBoxMaxDots + 1);
    const int right = kBusyBoxTextLeft + width(copies);
    const int drawn = RightmostBlue(canvas);
    EXPECT_LE(drawn, right) << "paint " << paint;
    EXPECT_GT(drawn, right - 4) << "paint " << paint << ": " << copies << " copies of the dots";
    EXPECT_EQ(canvas.At(kBusyBoxTextLeft / 2, canvas.height() / 2), RGB(1, 2, 3)) << "nothing left of the text";
  }
  DeleteDC(measure);

  box.SetText(121);
  EXPECT_EQ(box.DotCount(), 1) << "a new text starts the dots again";
  box.Show(true);
  const int shown = box.DotCount();
  for (int tick = 1; tick <= 3; ++tick) {
    SendMessageA(box.Window(), WM_TIMER, kBusyBoxTimer, 0);
    EXPECT_EQ(box.DotCount(), shown + tick) << "each tick paints once";
  }
  box.Destroy();
  EXPECT_FALSE(box.Exists());
}

// A failed last thumbnail makes the attempt fail; Retry starts again from an empty table, so
// no picture of the first attempt stays behind a smaller count.
TEST_F(MonitorBridgeTest, RetryAfterAFailedReadStartsFromAnEmptyTable) {
  bridge_.SetCount(3);
  g_boxes.answers = {IDRETRY, IDCANCEL};
  g_boxes.onBox = [&] {
    EXPECT_EQ(IsPicturePresent(2), g_boxes.texts.size() == 1 ? 1 : 0);
    bridge_.SetCount(1);
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(g_boxes.texts.size(), 2u);
  EXPECT_EQ(PictureCount, 1);
  EXPECT_EQ(IsPicturePresent(0), 1);
  EXPECT_EQ(IsPicturePresent(1), 0);
  EXPECT_EQ(IsPicturePresent(2), 0);
  EXPECT_EQ(bridge_.PictureRequests(), 4);
}

}  // namespace
