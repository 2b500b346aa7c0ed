// The toolkit's generic data source driven through TWDS_Entry, with a settings file of the
// test's own and the fixed callback library beside the test program.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "callback_library.h"
#include "containers.h"
#include "manager_memory.h"
#include "toolkit_source.h"

namespace {

constexpr TW_UINT16 S = TWRC_SUCCESS;
constexpr TW_UINT16 F = TWRC_FAILURE;

std::string ProgramFolder() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  *std::strrchr(path, '\\') = '\0';
  return path;
}

std::string CallbacksPath() { return ProgramFolder() + "\\ToolkitTestCallbacks.dll"; }

// A real path to a file beside the program, padded with ".\\" past 127 characters.
std::string LongPathTo(const std::string& name) {
  std::string path = ProgramFolder();
  while (path.size() + name.size() < 140) path += "\\.";
  return path + "\\" + name;
}

class ToolkitTest : public ::testing::Test {
 protected:
  static inline std::vector<TW_UINT16> notified;
  static inline TW_UINT16 managerAnswer = TWRC_SUCCESS;

  static TW_UINT16 WINAPI FakeManager(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16 msg, TW_MEMREF) {
    notified.push_back(msg);
    return managerAnswer;
  }

  void SetUp() override {
    ResetToolkitSource();
    notified.clear();
    managerAnswer = TWRC_SUCCESS;
    SetToolkitSourceManagerEntry(FakeManager);
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    settings_ = std::string(temp) + "hbtwds_" + std::to_string(GetCurrentProcessId()) + ".ini";
    DeleteFileA(settings_.c_str());
    SetToolkitSettingsPath(settings_.c_str());
    app_.Id = 7;
  }
  void TearDown() override {
    ResetToolkitSource();
    SetToolkitSourceManagerEntry(nullptr);
    SetToolkitSettingsPath(nullptr);
    DeleteFileA(settings_.c_str());
  }

  void UseLibrary(const std::string& path) {
    ASSERT_TRUE(WritePrivateProfileStringA("HBTWDS", "DS", path.c_str(), settings_.c_str()));
  }

  TW_UINT16 Call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return TWDS_Entry(&app_, group, dat, msg, data);
  }
  TW_UINT16 Control(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) { return Call(DG_CONTROL, dat, msg, data); }
  TW_UINT16 Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) { return Call(DG_IMAGE, dat, msg, data); }

  TW_UINT16 Condition() {
    TW_STATUS status{0xFFFF, 0xFFFF};
    EXPECT_EQ(Control(DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }
  TW_INT32 State() const { return Toolkit().core.SourceState; }

  void Open() {
    TW_IDENTITY managed{};
    managed.Id = 3;
    std::strcpy(managed.ProductName, "Toolkit Test");
    ASSERT_EQ(Control(DAT_IDENTITY, MSG_OPENDS, &managed), S);
  }
  void Enter(TW_INT32 state, TW_INT16 pending = -1) {
    Open();
    Toolkit().core.SourceState = state;
    Toolkit().core.PendingXfers = pending;
  }
  TW_UINT16 Enable(TW_BOOL showUI) {
    TW_USERINTERFACE ui{showUI, 1, nullptr};
    const TW_UINT16 rc = Control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    EXPECT_EQ(ui.ModalUI, 0) << "the user interface is always modeless";
    return rc;
  }

  // A capability request; the answer's container is freed by the caller through Take*.
  TW_UINT16 Capability(TW_UINT16 id, TW_UINT16 msg, TW_CAPABILITY& cap) {
    cap.Cap = id;
    return Control(DAT_CAPABILITY, msg, &cap);
  }
  template <typename T>
  TW_UINT16 SetOne(TW_UINT16 id, TW_UINT16 type, T value) {
    TW_CAPABILITY cap{id, 0, nullptr};
    EXPECT_EQ(hbTWSetOneValue(&cap, type, &value), 0);
    const TW_UINT16 rc = Capability(id, MSG_SET, cap);
    GlobalFree(cap.hContainer);
    return rc;
  }
  template <typename T>
  T GetOne(TW_UINT16 id, TW_UINT16 msg = MSG_GETCURRENT) {
    TW_CAPABILITY cap{id, 0, nullptr};
    T value{};
    EXPECT_EQ(Capability(id, msg, cap), S) << Condition();
    EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
    EXPECT_EQ(hbTWGetOneValue(&cap, &value), 0);
    GlobalFree(cap.hContainer);
    return value;
  }

  std::string settings_;
  TW_IDENTITY app_{};
};

// ---- The callback library -------------------------------------------------------------------

TEST_F(ToolkitTest, WithoutSettingsEnableFailsAndMemorySetupTakesItsDefaults) {
  Open();
  EXPECT_EQ(Enable(TRUE), F);
  EXPECT_EQ(Condition(), TWCC_LOWMEMORY);
  EXPECT_EQ(Enable(FALSE), F);
  EXPECT_EQ(Condition(), TWCC_LOWMEMORY);
  EXPECT_EQ(State(), 400);

  TW_SETUPMEMXFER setup{};
  EXPECT_EQ(Control(DAT_SETUPMEMXFER, MSG_GET, &setup), S);
  EXPECT_EQ(setup.MinBufSize, 65535u);
  EXPECT_EQ(setup.MaxBufSize, 0xFFFFFFFFu);
  EXPECT_EQ(setup.Preferred, 0xFFFFFFFFu);
  EXPECT_EQ(Condition(), TWCC_SUCCESS);
}

TEST_F(ToolkitTest, OnlyAFullPathIsLoaded) {
  struct Case {
    std::string path;
    bool loaded;
  };
  // The bare name and the relative one would be found beside the program through the search path.
  const Case cases[] = {
      {CallbacksPath(), true},
      {"ToolkitTestCallbacks.dll", false},
      {"ToolkitTestCallbacks", false},
      {".\\ToolkitTestCallbacks.dll", false},
      {CallbacksPath().substr(2), false},  // "\..." without its drive
      {LongPathTo("ToolkitTestCallbacks.dll"), false},  // more than the 127 characters a path may have
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ResetToolkitSource();
    UseLibrary(c.path);
    Open();
    EXPECT_EQ(Enable(TRUE), c.loaded ? S : F);
    EXPECT_EQ(Condition(), c.loaded ? TWCC_SUCCESS : TWCC_LOWMEMORY);
    EXPECT_EQ(State(), c.loaded ? 500 : 400);
    EXPECT_EQ(Toolkit().core.window != nullptr, c.loaded);
  }
  EXPECT_EQ(GetModuleHandleA("ToolkitTestCallbacks.dll"), nullptr) << "unloaded after every call";
}

TEST(CallbackPath, FullPathsAreDriveLettersAndShares) {
  EXPECT_TRUE(IsFullPath("C:\\scan\\cb.dll"));
  EXPECT_TRUE(IsFullPath("z:/scan/cb.dll"));
  EXPECT_TRUE(IsFullPath("\\\\server\\share\\cb.dll"));
  EXPECT_FALSE(IsFullPath("C:cb.dll"));
  EXPECT_FALSE(IsFullPath("\\scan\\cb.dll"));
  EXPECT_FALSE(IsFullPath("\\\\.\\C:\\cb.dll"));
  EXPECT_FALSE(IsFullPath("\\\\?\\C:\\cb.dll"));
  EXPECT_FALSE(IsFullPath("scan\\cb.dll"));
  EXPECT_FALSE(IsFullPath(""));
}

TEST_F(ToolkitTest, EnablingWithoutInterfaceMakesAHiddenWindowAndAcquires) {
  UseLibrary(CallbacksPath());
  Open();
  // DS_Acquire answers TWRC_CANCEL here: the enable succeeds whatever it says.
  EXPECT_EQ(Enable(FALSE), S);
  EXPECT_EQ(State(), 500);
  ASSERT_NE(Toolkit().core.window, nullptr);
  char text[16] = "";
  GetWindowTextA(Toolkit().core.window, text, sizeof text);
  EXPECT_STREQ(text, "hidden");
  // Enabled again after a disable: the same window is shown, none is made.
  const HWND window = Toolkit().core.window;
  TW_USERINTERFACE ui{TRUE, 0, nullptr};
  ASSERT_EQ(Control(DAT_USERINTERFACE, MSG_DISABLEDS, &ui), S);
  ASSERT_EQ(Enable(TRUE), S);
  EXPECT_EQ(Toolkit().core.window, window);
  EXPECT_TRUE(IsWindowVisible(window));
}

TEST_F(ToolkitTest, ClosingDestroysTheWindowThroughTheLibrary) {
  UseLibrary(CallbacksPath());
  Open();
  ASSERT_EQ(Enable(TRUE), S);
  const HWND window = Toolkit().core.window;
  TW_PALETTE8 palette{};
  ASSERT_EQ(Image(DAT_PALETTE8, MSG_GET, &palette), S);
  ASSERT_NE(Toolkit().currentPalette, nullptr);
  EXPECT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), S);
  EXPECT_EQ(State(), 300);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(Toolkit().core.window, nullptr);
  EXPECT_EQ(Toolkit().currentPalette, nullptr);
  EXPECT_EQ(Toolkit().defaultPalette, nullptr);
}

// A window's procedure may be its library's own: the library stays loaded from the window's
// making until its destruction succeeds, though the library does nothing to stay loaded itself.
TEST_F(ToolkitTest, TheWindowsLibraryStaysLoadedAsLongAsTheWindow) {
  const std::string path = ProgramFolder() + "\\ToolkitWindowCallbacks.dll";
  UseLibrary(path);
  Open();
  ASSERT_EQ(GetModuleHandleA(path.c_str()), nullptr);
  ASSERT_EQ(Enable(TRUE), S);
  const HWND window = Toolkit().core.window;
  ASSERT_NE(window, nullptr);
  // Checked before the window gets a message: one whose procedure is unloaded would crash.
  ASSERT_NE(GetModuleHandleA(path.c_str()), nullptr) << "unloaded while its window lives";
  EXPECT_EQ(SendMessageA(window, WM_USER + 1, 0, 0), 0x5EED);
  EXPECT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), S);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr) << "held past its window";
}

TEST_F(ToolkitTest, AWindowTheLibraryKeepsIsReportedAndKept) {
  UseLibrary(CallbacksPath());
  Open();
  ASSERT_EQ(Enable(TRUE), S);
  const HWND window = Toolkit().core.window;
  SetWindowTextA(window, "keep");
  EXPECT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), F);
  EXPECT_EQ(Condition(), TWCC_OPERATIONERROR);
  EXPECT_EQ(State(), 300) << "the application is gone all the same";
  EXPECT_EQ(Toolkit().core.window, window);
  EXPECT_NE(GetModuleHandleA(CallbacksPath().c_str()), nullptr) << "the window's library goes with the window";
  DestroyWindow(window);
}

// The application tries again after the failed close: the library is asked again, so no window
// and no library reference outlive a close that succeeded (the source manager unloads the
// source after it).
TEST_F(ToolkitTest, ClosingAgainAsksTheLibraryAgainForTheWindowItKept) {
  UseLibrary(CallbacksPath());
  Open();
  ASSERT_EQ(Enable(TRUE), S);
  const HWND window = Toolkit().core.window;
  SetWindowTextA(window, "keep");
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), F);
  SetWindowTextA(window, "let go");
  EXPECT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), S);
  EXPECT_FALSE(IsWindow(window)) << "a window outlives a successful close";
  EXPECT_EQ(Toolkit().core.window, nullptr);
  EXPECT_EQ(GetModuleHandleA(CallbacksPath().c_str()), nullptr) << "the library is held past a successful close";
  if (IsWindow(window)) DestroyWindow(window);
}

TEST_F(ToolkitTest, CallbacksGetTheTransferIndexAndTheirResultsComeBack) {
  UseLibrary(CallbacksPath());
  Enter(600, 3);
  TW_SETUPMEMXFER setup{};
  EXPECT_EQ(Control(DAT_SETUPMEMXFER, MSG_GET, &setup), S);
  EXPECT_EQ(setup.MinBufSize, 1000u);
  EXPECT_EQ(setup.Preferred, 1500u);

  // The first image: 24 bits make three samples of 8, whatever the library wrote.
  TW_IMAGEINFO info{};
  EXPECT_EQ(Image(DAT_IMAGEINFO, MSG_GET, &info), S);
  EXPECT_EQ(info.ImageWidth, 0);
  EXPECT_EQ(info.SamplesPerPixel, 3);
  EXPECT_EQ(info.BitsPerSample[0], 8);
  EXPECT_EQ(info.BitsPerSample[2], 8);
  TW_HANDLE dib = nullptr;
  EXPECT_EQ(Image(DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  EXPECT_EQ(State(), 700);
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(GlobalSize(dib), 16u);
  GlobalFree(dib);

  TW_PENDINGXFERS pending{};
  ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending), S);
  EXPECT_EQ(pending.Count, 2);
  EXPECT_EQ(State(), 600);
  // The second image: one sample of 8 bits; the memory transfer sees index 1.
  EXPECT_EQ(Image(DAT_IMAGEINFO, MSG_GET, &info), S);
  EXPECT_EQ(info.ImageWidth, 1);
  EXPECT_EQ(info.SamplesPerPixel, 1);
  EXPECT_EQ(info.BitsPerSample[0], 8);
  // A callback the library lacks fails while the condition stays TWCC_SUCCESS.
  TW_IMAGELAYOUT layout{};
  EXPECT_EQ(Image(DAT_IMAGELAYOUT, MSG_GET, &layout), F);
  EXPECT_EQ(Condition(), TWCC_SUCCESS);
  TW_IMAGEMEMXFER strip{};
  strip.Memory.Length = 100;
  EXPECT_EQ(Image(DAT_IMAGEMEMXFER, MSG_GET, &strip), TWRC_XFERDONE);
  EXPECT_EQ(strip.YOffset, 1u);

  // The file transfer is given the default name when none was set; it is the library's
  // failure for any image but the first.
  EXPECT_EQ(Image(DAT_IMAGEFILEXFER, MSG_GET, nullptr), F);
  ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_RESET, &pending), S);
  EXPECT_EQ(State(), 500);
  Toolkit().core.SourceState = 600;
  EXPECT_EQ(Image(DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE) << "the reset starts at image 0 again";
  EXPECT_NE(std::strstr(Toolkit().core.FileXferSetup.FileName, "TWAIN.TMP"), nullptr);
}

TEST_F(ToolkitTest, ResultsTheApplicationCannotUseAreFailures) {
  UseLibrary(CallbacksPath());
  // The library writes a row of 100 bytes into a buffer of 99.
  Enter(600);
  TW_IMAGEMEMXFER strip{};
  strip.Memory.Length = 99;
  EXPECT_EQ(Image(DAT_IMAGEMEMXFER, MSG_GET, &strip), F);
  EXPECT_EQ(Condition(), TWCC_OPERATIONERROR);
  // A native transfer "done" without a picture.
  Toolkit().transferIndex = 5;
  TW_HANDLE dib = nullptr;
  EXPECT_EQ(Image(DAT_IMAGENATIVEXFER, MSG_GET, &dib), F);
  EXPECT_EQ(Condition(), TWCC_OPERATIONERROR);
}

// ---- Pending transfers ----------------------------------------------------------------------

TEST_F(ToolkitTest, EndOfTransferCountsDownFromWhatWasAnnounced) {
  struct Case {
    TW_INT16 pending;
    TW_BOOL feeder;
    TW_INT16 count;
    TW_INT32 state;
    TW_UINT32 index;  // after the call
  };
  const Case cases[] = {
      {-1, FALSE, 0, 500, 0},  // no count announced: the flatbed's one page
      {3, FALSE, 2, 600, 1},   // the application asked for more
      {1, FALSE, 0, 500, 0},
      {0, FALSE, 0, 500, 0},
      {-1, TRUE, -1, 600, 1},  // the feeder's pages: as many as it has
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pending << (c.feeder ? " feeder" : ""));
    ResetToolkitSource();
    Enter(700, c.pending);
    Toolkit().feederEnabled = c.feeder;
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(Control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending), S);
    EXPECT_EQ(static_cast<TW_INT16>(pending.Count), c.count);
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(Toolkit().transferIndex, c.index);
  }
  // With the feeder, -1 stays -1 however often the application ends a transfer.
  ResetToolkitSource();
  Enter(600, -1);
  Toolkit().feederEnabled = TRUE;
  for (int i = 0; i < 3; ++i) {
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(Control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending), S);
    EXPECT_EQ(static_cast<TW_INT16>(pending.Count), -1);
    EXPECT_EQ(State(), 600);
  }
}

// Whether the manager carries them or not: a notice it refuses comes with the application's next
// MSG_PROCESSEVENT of the wake-up the source posts to its window.
TEST_F(ToolkitTest, NotificationsReachTheApplicationWhetherTheManagerCarriesThemOrNot) {
  for (TW_UINT16 answer : {TWRC_SUCCESS, TWRC_FAILURE}) {
    SCOPED_TRACE(answer);
    ResetToolkitSource();
    notified.clear();
    managerAnswer = answer;
    UseLibrary(CallbacksPath());
    Open();
    ASSERT_EQ(Enable(FALSE), S);  // a hidden window of the library's
    EXPECT_EQ(TWDS_NotifyXferReady(), S);
    EXPECT_EQ(State(), 600);
    EXPECT_EQ(TWDS_NotifyCloseDSReq(), S);
    EXPECT_EQ(Condition(), TWCC_SUCCESS);
    EXPECT_EQ(notified, (std::vector<TW_UINT16>{MSG_XFERREADY, MSG_CLOSEDSREQ}));
    std::vector<TW_UINT16> delivered;
    MSG message;
    while (TakeNoticeWakeUp(message)) {
      EXPECT_EQ(message.hwnd, Toolkit().core.window);
      TW_EVENT event{&message, MSG_NULL};
      EXPECT_EQ(Control(DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_DSEVENT);
      if (event.TWMessage != MSG_NULL) delivered.push_back(event.TWMessage);
    }
    const std::vector<TW_UINT16> expected =
        answer == TWRC_SUCCESS ? std::vector<TW_UINT16>{} : std::vector<TW_UINT16>{MSG_XFERREADY, MSG_CLOSEDSREQ};
    EXPECT_EQ(delivered, expected);
  }
}

// Only an enabled source waiting for its transfer announces one: a second click on the library's
// Acquire, or one after the application disabled the source, must not announce a transfer that
// nobody will make (kept for MSG_PROCESSEVENT, it would come after the batch ended).
TEST_F(ToolkitTest, TransferReadyOnlyWhileEnabledAndWaiting) {
  for (TW_UINT16 answer : {TWRC_SUCCESS, TWRC_FAILURE}) {
    for (TW_INT32 state : {400, 600, 700}) {
      SCOPED_TRACE(testing::Message() << "manager answer " << answer << " state " << state);
      ResetToolkitSource();
      notified.clear();
      managerAnswer = answer;
      Enter(state);
      EXPECT_EQ(TWDS_NotifyXferReady(), F);
      EXPECT_EQ(Condition(), TWCC_SEQERROR);
      EXPECT_EQ(State(), state);
      EXPECT_TRUE(notified.empty());
      EXPECT_EQ(Toolkit().core.undelivered[0], MSG_NULL);
    }
  }
  MSG message;
  while (TakeNoticeWakeUp(message)) {
  }
}

// A TWAIN 2 manager's entry point carries the notifications (no other is set here), and the
// native pictures and containers handed over are moved into its memory.
TEST_F(ToolkitTest, TwainTwoManagersEntryPointCarriesNoticesAndMemory) {
  SetToolkitSourceManagerEntry(nullptr);
  const TW_IDENTITY library{};
  TWDS_SetIdentity(&library, nullptr);
  EXPECT_EQ(Toolkit().core.SourceIdentity.SupportedGroups & DF_DS2, DF_DS2);
  TW_ENTRYPOINT given = ManagerMemory::EntryPoint(FakeManager);
  ASSERT_EQ(Control(DAT_ENTRYPOINT, MSG_SET, &given), S);
  UseLibrary(CallbacksPath());
  Enter(500);
  EXPECT_EQ(TWDS_NotifyXferReady(), S);
  EXPECT_EQ(notified, std::vector<TW_UINT16>{MSG_XFERREADY});

  TW_HANDLE dib = nullptr;
  ASSERT_EQ(Image(DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  EXPECT_EQ(GlobalSize(dib), 16u) << "the library's picture, copied whole";
  EXPECT_TRUE(ManagerMemory::TakeOurs(dib));
  TW_CAPABILITY cap{ICAP_XRESOLUTION, 0, nullptr};
  ASSERT_EQ(Control(DAT_CAPABILITY, MSG_GET, &cap), S);
  EXPECT_TRUE(ManagerMemory::TakeOurs(cap.hContainer));
  EXPECT_TRUE(ManagerMemory::live.empty());

  // Closed, the source forgets the manager: the next one may be a 1.x manager.
  Toolkit().core.SourceState = 400;
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), S);
  EXPECT_EQ(Toolkit().core.manager.Size, 0u);
}

// ---- Capabilities ---------------------------------------------------------------------------

struct CapabilityCase {
  TW_INT32 state;
  TW_UINT16 cap;
  TW_UINT16 msg;
  TW_UINT16 rc;
  TW_UINT16 condition;
};

TEST_F(ToolkitTest, CapabilityTable) {
  const CapabilityCase cases[] = {
      {400, ICAP_ORIENTATION, MSG_GET, F, TWCC_BADPROTOCOL},
      {400, ICAP_ORIENTATION, MSG_RESET, F, TWCC_BADPROTOCOL},
      {500, ICAP_ORIENTATION, MSG_SET, F, TWCC_SEQERROR},
      {400, ICAP_PHYSICALWIDTH, MSG_GETDEFAULT, S, 0},
      {400, ICAP_PHYSICALWIDTH, MSG_SET, F, TWCC_BADPROTOCOL},
      {400, ICAP_PHYSICALHEIGHT, MSG_RESET, F, TWCC_BADPROTOCOL},
      {400, ICAP_PLANARCHUNKY, MSG_RESET, S, 0},
      {700, ICAP_BITDEPTH, MSG_GET, S, 0},
      {400, CAP_AUTOFEED, MSG_GET, F, TWCC_BADCAP},
      {400, CAP_AUTOFEED, MSG_RESET, F, TWCC_BADCAP},
      {400, CAP_SUPPORTEDCAPS, MSG_GET, S, 0},
      {700, CAP_SUPPORTEDCAPS, MSG_GETCURRENT, S, 0},
      {400, CAP_SUPPORTEDCAPS, MSG_SET, F, TWCC_BADPROTOCOL},
      {400, CAP_UICONTROLLABLE, MSG_GETDEFAULT, S, 0},
      {400, CAP_UICONTROLLABLE, MSG_RESET, F, TWCC_BADPROTOCOL},
      {400, ICAP_BITDEPTH, MSG_RESET, S, 0},
      {400, ICAP_THRESHOLD, MSG_GET, F, TWCC_BADCAP},
      {400, ICAP_XRESOLUTION, MSG_QUERYSUPPORT, F, TWCC_BADPROTOCOL},
      {300, ICAP_XRESOLUTION, MSG_GET, F, TWCC_SEQERROR},
  };
  for (const CapabilityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.cap << " msg " << c.msg << std::dec << " state " << c.state);
    ResetToolkitSource();
    if (c.state > 300) Enter(c.state);
    TW_CAPABILITY cap{c.cap, 0, nullptr};
    EXPECT_EQ(Capability(c.cap, c.msg, cap), c.rc);
    EXPECT_EQ(Condition(), c.condition);
    if (cap.hContainer) GlobalFree(cap.hContainer);
  }
}

TEST_F(ToolkitTest, PhysicalSizeIsALetterPage) {
  Open();
  const auto width = GetOne<TW_FIX32>(ICAP_PHYSICALWIDTH, MSG_GET);
  const auto height = GetOne<TW_FIX32>(ICAP_PHYSICALHEIGHT, MSG_GETDEFAULT);
  EXPECT_EQ(width.Whole, 8);
  EXPECT_EQ(width.Frac, 32768);
  EXPECT_EQ(height.Whole, 11);
  EXPECT_EQ(height.Frac, 0);
}

TEST_F(ToolkitTest, AutoFeedAnswersOnlyWhileTheFeederIsEnabled) {
  Open();
  EXPECT_EQ(SetOne<TW_BOOL>(CAP_AUTOFEED, TWTY_BOOL, TRUE), F);
  EXPECT_EQ(Condition(), TWCC_BADCAP);
  EXPECT_EQ(GetOne<TW_BOOL>(CAP_FEEDERENABLED), FALSE);
  ASSERT_EQ(SetOne<TW_BOOL>(CAP_FEEDERENABLED, TWTY_BOOL, TRUE), S);
  EXPECT_EQ(GetOne<TW_BOOL>(CAP_FEEDERENABLED), TRUE);
  EXPECT_EQ(GetOne<TW_BOOL>(CAP_FEEDERENABLED, MSG_GETDEFAULT), FALSE);
  EXPECT_EQ(GetOne<TW_BOOL>(CAP_AUTOFEED), FALSE);
  ASSERT_EQ(SetOne<TW_BOOL>(CAP_AUTOFEED, TWTY_BOOL, TRUE), S);
  EXPECT_EQ(GetOne<TW_BOOL>(CAP_AUTOFEED), TRUE);
  // Disabled again, the value is out of reach but kept.
  TW_CAPABILITY reset{CAP_FEEDERENABLED, 0, nullptr};
  ASSERT_EQ(Capability(CAP_FEEDERENABLED, MSG_RESET, reset), S);
  TW_CAPABILITY get{CAP_AUTOFEED, 0, nullptr};
  EXPECT_EQ(Capability(CAP_AUTOFEED, MSG_GET, get), F);
  EXPECT_EQ(Condition(), TWCC_BADCAP);
  ASSERT_EQ(SetOne<TW_BOOL>(CAP_FEEDERENABLED, TWTY_BOOL, TRUE), S);
  EXPECT_EQ(GetOne<TW_BOOL>(CAP_AUTOFEED), TRUE);
}

TEST_F(ToolkitTest, ResolutionsAreFix32ListEntries) {
  Open();
  EXPECT_EQ(TWDS_CapGetCurrentResolutionX(), 100);
  struct Case {
    TW_FIX32 value;
    TW_UINT16 rc;
    TW_UINT16 x;  // the current resolution afterwards
  };
  const Case cases[] = {
      {{300, 0}, S, 300},
      {{250, 0}, F, 300},
      {{300, 32768}, F, 300},  // the fraction must match too
      {{800, 0}, S, 800},
      {{900, 0}, F, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.Whole);
    EXPECT_EQ(SetOne(ICAP_XRESOLUTION, TWTY_FIX32, c.value), c.rc);
    EXPECT_EQ(Condition(), c.rc == S ? TWCC_SUCCESS : TWCC_BADVALUE);
    EXPECT_EQ(TWDS_CapGetCurrentResolutionX(), c.x);
  }
  EXPECT_EQ(TWDS_CapGetCurrentResolutionY(), 100) << "the two resolutions are negotiated apart";
  EXPECT_EQ(GetOne<TW_FIX32>(ICAP_XRESOLUTION).Whole, 800);

  // The whole list: eight FIX32 items, 100 to 800.
  TW_CAPABILITY cap{ICAP_XRESOLUTION, 0, nullptr};
  ASSERT_EQ(Capability(ICAP_XRESOLUTION, MSG_GET, cap), S);
  EXPECT_EQ(cap.ConType, TWON_ENUMERATION);
  for (TW_UINT32 i = 0; i < 8; ++i) {
    TW_FIX32 item{};
    ASSERT_EQ(hbTWGetEnumValue(&cap, &item, i), 0);
    EXPECT_EQ(item.Whole, static_cast<TW_INT16>(100 * (i + 1)));
  }
  GlobalFree(cap.hContainer);
  TW_CAPABILITY reset{ICAP_XRESOLUTION, 0, nullptr};
  ASSERT_EQ(Capability(ICAP_XRESOLUTION, MSG_RESET, reset), S);
  EXPECT_EQ(TWDS_CapGetCurrentResolutionX(), 100);
}

TEST_F(ToolkitTest, PixelTypeIsBlackWhiteOrGrey) {
  Open();
  EXPECT_EQ(TWDS_CapGetCurrentPixelType(), TWPT_GRAY);
  EXPECT_EQ(SetOne<TW_UINT16>(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB), F);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(SetOne<TW_UINT16>(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW), S);
  EXPECT_EQ(TWDS_CapGetCurrentPixelType(), TWPT_BW);
  EXPECT_EQ(GetOne<TW_UINT16>(ICAP_IMAGEFILEFORMAT, MSG_GETDEFAULT), TWFF_TIFF);
  // The library delivers 0 as black and cannot be told otherwise.
  EXPECT_EQ(SetOne<TW_UINT16>(ICAP_PIXELFLAVOR, TWTY_UINT16, TWPF_VANILLA), F);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(SetOne<TW_UINT16>(ICAP_PIXELFLAVOR, TWTY_UINT16, TWPF_CHOCOLATE), S);
}

// Resolutions and the physical size are in inches: centimetres are refused rather than ignored.
TEST_F(ToolkitTest, UnitsAreInchesOnly) {
  Open();
  EXPECT_EQ(SetOne<TW_UINT16>(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), F);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
  EXPECT_EQ(GetOne<TW_UINT16>(ICAP_UNITS, MSG_GETCURRENT), TWUN_INCHES);
  EXPECT_EQ(SetOne<TW_UINT16>(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES), S);
}

// The bit depth is the pixel type's (the library delivers 1 bit black and white, 8 grey): the
// other depth is refused rather than taken and ignored.
TEST_F(ToolkitTest, BitDepthFollowsThePixelType) {
  Open();
  struct Case {
    TW_UINT16 pixelType;
    TW_UINT16 bits;
    TW_UINT16 other;
  };
  for (const Case c : {Case{TWPT_GRAY, 8, 1}, Case{TWPT_BW, 1, 8}}) {
    SCOPED_TRACE(c.pixelType);
    ASSERT_EQ(SetOne<TW_UINT16>(ICAP_PIXELTYPE, TWTY_UINT16, c.pixelType), S);
    for (const TW_UINT16 msg : {MSG_GETCURRENT, MSG_GETDEFAULT}) EXPECT_EQ(GetOne<TW_UINT16>(ICAP_BITDEPTH, msg), c.bits);
    TW_CAPABILITY all{ICAP_BITDEPTH, 0, nullptr};
    ASSERT_EQ(Capability(ICAP_BITDEPTH, MSG_GET, all), S);
    EXPECT_EQ(all.ConType, TWON_ENUMERATION);
    TW_UINT16 item = 0;
    EXPECT_EQ(hbTWGetEnumValue(&all, &item, 0), 0);
    EXPECT_EQ(item, c.bits);
    EXPECT_NE(hbTWGetEnumValue(&all, &item, 1), 0) << "one depth only";
    GlobalFree(all.hContainer);
    EXPECT_EQ(SetOne<TW_UINT16>(ICAP_BITDEPTH, TWTY_UINT16, c.bits), S);
    EXPECT_EQ(SetOne<TW_UINT16>(ICAP_BITDEPTH, TWTY_UINT16, c.other), F);
    EXPECT_EQ(Condition(), TWCC_BADVALUE);
  }
}

// CAP_SUPPORTEDCAPS lists each capability once, every one of them answers the get messages,
// and those every source must answer are among them; CAP_UICONTROLLABLE is TRUE.
TEST_F(ToolkitTest, EverySupportedCapabilityAnswers) {
  Open();
  TW_CAPABILITY supported{CAP_SUPPORTEDCAPS, 0, nullptr};
  ASSERT_EQ(Capability(CAP_SUPPORTEDCAPS, MSG_GET, supported), S);
  ASSERT_EQ(supported.ConType, TWON_ARRAY);
  std::vector<TW_UINT16> caps;
  for (TW_UINT16 item = 0; hbTWGetArrayValue(&supported, &item, static_cast<TW_UINT32>(caps.size())) == 0;) {
    caps.push_back(item);
  }
  GlobalFree(supported.hContainer);
  ASSERT_FALSE(caps.empty());
  for (const TW_UINT16 listed : caps) {
    EXPECT_EQ(std::count(caps.begin(), caps.end(), listed), 1) << std::hex << listed;
    for (const TW_UINT16 msg : {MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT}) {
      TW_CAPABILITY cap{listed, 0, nullptr};
      EXPECT_EQ(Capability(listed, msg, cap), S) << "cap 0x" << std::hex << listed << " msg " << msg;
      if (cap.hContainer) GlobalFree(cap.hContainer);
    }
  }
  for (const TW_UINT16 required : {CAP_XFERCOUNT, ICAP_XRESOLUTION, ICAP_YRESOLUTION, ICAP_BITDEPTH, CAP_UICONTROLLABLE,
                                   ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_IMAGEFILEFORMAT}) {
    EXPECT_NE(std::find(caps.begin(), caps.end(), required), caps.end()) << std::hex << required;
  }
  EXPECT_EQ(GetOne<TW_BOOL>(CAP_UICONTROLLABLE), TRUE);
}

// The file format capability and the file transfer setup are one format: a format set through
// either is the one the library's file transfer gets.
TEST_F(ToolkitTest, FileFormatIsTheFileTransferSetupsFormat) {
  Open();
  ASSERT_EQ(SetOne<TW_UINT16>(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, TWFF_BMP), S);
  EXPECT_EQ(Toolkit().core.FileXferSetup.Format, TWFF_BMP);
  TW_SETUPFILEXFER setup{};
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_GET, &setup), S);
  EXPECT_EQ(setup.Format, TWFF_BMP);
  setup.Format = TWFF_TIFF;
  ASSERT_EQ(Control(DAT_SETUPFILEXFER, MSG_SET, &setup), S);
  EXPECT_EQ(GetOne<TW_UINT16>(ICAP_IMAGEFILEFORMAT), TWFF_TIFF);
  EXPECT_EQ(SetOne<TW_UINT16>(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, 4), F);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
}

// ---- Palettes and the other image triplets --------------------------------------------------

TEST_F(ToolkitTest, Palette8IsTheColourCubeUntilSetAndAfterReset) {
  Open();
  auto expectCube = [&](TW_UINT16 msg) {
    TW_PALETTE8 palette{};
    ASSERT_EQ(Image(DAT_PALETTE8, msg, &palette), S);
    EXPECT_EQ(palette.NumColors, 256);
    EXPECT_EQ(palette.PaletteType, 0);
    struct Entry {
      int index, red, green, blue;
    };
    // The system colours, the cube with red fastest, the greys, the last white.
    for (const Entry& e : {Entry{0, 0, 0, 0}, Entry{7, 192, 192, 192}, Entry{10, 51, 0, 0}, Entry{11, 102, 0, 0},
                           Entry{223, 204, 255, 255}, Entry{224, 16, 16, 16}, Entry{255, 255, 255, 255}}) {
      SCOPED_TRACE(e.index);
      const TW_ELEMENT8& c = palette.Colors[e.index];
      EXPECT_EQ(c.Index, e.index);
      EXPECT_EQ(c.Channel1, e.red);
      EXPECT_EQ(c.Channel2, e.green);
      EXPECT_EQ(c.Channel3, e.blue);
    }
    // Entries 10 to 223: the cube in steps of 51, red fastest, without black and white.
    int j = 10;
    for (int b = 0; b < 6; ++b) {
      for (int g = 0; g < 6; ++g) {
        for (int r = 0; r < 6; ++r) {
          if (r + g + b == 0 || r + g + b == 15) continue;
          const TW_ELEMENT8& c = palette.Colors[j++];
          ASSERT_EQ(c.Channel1 | c.Channel2 << 8 | c.Channel3 << 16, 51 * r | 51 * g << 8 | 51 * b << 16) << j - 1;
        }
      }
    }
    EXPECT_EQ(j, 224);
  };
  expectCube(MSG_GET);

  // Given in reverse order: each element lands at its own index.
  TW_PALETTE8 grey{};
  grey.NumColors = 256;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<TW_UINT8>(255 - i);
    grey.Colors[i] = TW_ELEMENT8{v, v, v, v};
  }
  ASSERT_EQ(Image(DAT_PALETTE8, MSG_SET, &grey), S);
  TW_PALETTE8 read{};
  ASSERT_EQ(Image(DAT_PALETTE8, MSG_GET, &read), S);
  for (int i : {0, 10, 128, 255}) {
    EXPECT_EQ(read.Colors[i].Index, i);
    EXPECT_EQ(read.Colors[i].Channel1, i);
    EXPECT_EQ(read.Colors[i].Channel3, i);
  }
  expectCube(MSG_GETDEFAULT);
  ASSERT_EQ(Image(DAT_PALETTE8, MSG_RESET, nullptr), S);
  expectCube(MSG_GET);
}

struct TripletCase {
  TW_INT32 state;
  TW_UINT16 dat;
  TW_UINT16 msg;
  TW_UINT16 rc;
  TW_UINT16 condition;
};

TEST_F(ToolkitTest, ImageTripletStateRules) {
  const TripletCase cases[] = {
      {400, DAT_PALETTE8, MSG_GETCURRENT, F, TWCC_BADPROTOCOL},
      {700, DAT_PALETTE8, MSG_GET, S, 0},
      {300, DAT_PALETTE8, MSG_GET, F, TWCC_SEQERROR},
      {500, DAT_PALETTE8, MSG_SET, F, TWCC_SEQERROR},
      {500, DAT_PALETTE8, MSG_RESET, F, TWCC_SEQERROR},
      {400, DAT_CIECOLOR, MSG_GET, F, TWCC_BADPROTOCOL},
      {600, DAT_GRAYRESPONSE, MSG_SET, F, TWCC_BADPROTOCOL},
      {400, DAT_RGBRESPONSE, MSG_RESET, F, TWCC_BADPROTOCOL},
      {400, DAT_JPEGCOMPRESSION, MSG_GET, F, TWCC_BADPROTOCOL},
      {400, DAT_IMAGEINFO, MSG_GET, F, TWCC_SEQERROR},
      {500, DAT_IMAGELAYOUT, MSG_SET, F, TWCC_SEQERROR},
      {600, DAT_IMAGELAYOUT, MSG_GETCURRENT, F, TWCC_BADPROTOCOL},
      {500, DAT_IMAGENATIVEXFER, MSG_GET, F, TWCC_SEQERROR},
  };
  for (const TripletCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.dat << " msg " << c.msg << std::dec << " state " << c.state);
    ResetToolkitSource();
    if (c.state > 300) Enter(c.state);
    TW_PALETTE8 data{};  // large enough for any of them
    EXPECT_EQ(Image(c.dat, c.msg, &data), c.rc);
    EXPECT_EQ(Condition(), c.condition);
    EXPECT_EQ(State(), c.state);
  }
}

}  // namespace
