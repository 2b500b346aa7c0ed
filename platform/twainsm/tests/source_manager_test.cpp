// The source manager under Wine, loaded as an application loads it, with copies of a mock
// data source installed in a folder of their own.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "twain_types.h"

namespace {

using DsmEntry = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

// Cuts the path at its last backslash, giving the folder without a trailing one; the mock source
// is expected beside the test program.
std::string ProgramFolder() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  *std::strrchr(path, '\\') = '\0';
  return path;
}

// Installs the mock sources once for the suite, then loads the manager and creates a window for
// each test. Tests open the manager themselves through OpenManager, so its closed state can be
// tested too. OpenSource remembers what it opened so that TearDown can close it.
class SourceManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    folder_ = std::string(temp) + "twainsm_sources";
    CreateDirectoryA(folder_.c_str(), nullptr);
    CreateDirectoryA((folder_ + "\\vendor").c_str(), nullptr);
    const std::string mock = ProgramFolder() + "\\mock_source.ds";
    // The mock takes its product name from its file name, so each copy is a different source. A
    // name beginning with "Refuse" makes it turn down MSG_OPENDS, and the vendor copy checks that
    // subfolders are scanned.
    for (const char* name : {"Beta.ds", "Alpha.ds", "RefuseMe.ds", "vendor\\Gamma.ds"}) {
      ASSERT_TRUE(CopyFileA(mock.c_str(), (folder_ + "\\" + name).c_str(), FALSE)) << name;
    }
    // Not sources: a text file, and a .ds that is no library.
    for (const char* name : {"notes.txt", "Broken.ds"}) {
      HANDLE f = CreateFileA((folder_ + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD written;
      WriteFile(f, "not a library", 13, &written, nullptr);
      CloseHandle(f);
    }
    // Must be set before a test opens the manager, since the folders are read during that call.
    SetEnvironmentVariableA("TWAINSM_SOURCE_DIR", folder_.c_str());
  }

  void SetUp() override {
    dll_ = LoadLibraryA("TWAIN_32.dll");
    ASSERT_NE(dll_, nullptr);
    // The entry point has to be reachable both as ordinal 1, which the mock source also uses to
    // send notifications, and by name.
    dsm_ = reinterpret_cast<DsmEntry>(reinterpret_cast<void*>(GetProcAddress(dll_, MAKEINTRESOURCEA(1))));
    ASSERT_NE(dsm_, nullptr);
    EXPECT_EQ(dsm_, reinterpret_cast<DsmEntry>(reinterpret_cast<void*>(GetProcAddress(dll_, "DSM_Entry"))));
    window_ = CreateWindowA("STATIC", "app", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    std::strcpy(app_.ProductName, "Test Application");
  }

  void TearDown() override {
    // Sources go first, because the manager refuses to close while one is open. Results are
    // ignored: in some tests the manager was never opened.
    for (TW_IDENTITY& s : opened_) Call(nullptr, DAT_IDENTITY, MSG_CLOSEDS, &s);
    Call(nullptr, DAT_PARENT, MSG_CLOSEDSM, &window_);
    DestroyWindow(window_);
    FreeLibrary(dll_);
  }

  TW_UINT16 Call(TW_IDENTITY* destination, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return dsm_(&app_, destination, DG_CONTROL, dat, msg, data);
  }

  TW_UINT16 Condition(TW_IDENTITY* destination = nullptr) {
    // The odd starting value shows up in a comparison if the call leaves the status unwritten.
    // Reading clears the manager's condition, so a test can ask only once per failure.
    TW_STATUS status{0xFFFF, 0};
    EXPECT_EQ(Call(destination, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }

  void OpenManager() { ASSERT_EQ(Call(nullptr, DAT_PARENT, MSG_OPENDSM, &window_), TWRC_SUCCESS); }

  // The Id is left 0 so that the manager chooses by name. The returned identity carries the
  // assigned Id, which later calls need as their destination.
  TW_IDENTITY OpenSource(const char* name) {
    TW_IDENTITY s{};
    std::strcpy(s.ProductName, name);
    EXPECT_EQ(Call(nullptr, DAT_IDENTITY, MSG_OPENDS, &s), TWRC_SUCCESS) << name;
    opened_.push_back(s);
    return s;
  }

  // Runs one PROCESSEVENT for each message waiting in the queue; returns what was announced.
  std::vector<TW_UINT16> PumpEvents(TW_IDENTITY* source) {
    std::vector<TW_UINT16> announced;
    MSG msg;
    // A null window takes messages for all windows of this thread, including the wake-ups posted
    // to window_, and the loop ends as soon as the queue is empty instead of waiting.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TW_EVENT event{&msg, 0xFFFF};
      const TW_UINT16 rc = dsm_(&app_, source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
      if (rc == TWRC_DSEVENT && event.TWMessage != MSG_NULL) announced.push_back(event.TWMessage);
      // Only events the source did not consume go on to the window, as in an application's own
      // loop.
      if (rc == TWRC_NOTDSEVENT) DispatchMessageA(&msg);
    }
    return announced;
  }

  static inline std::string folder_;
  HMODULE dll_ = nullptr;
  DsmEntry dsm_ = nullptr;
  HWND window_ = nullptr;
  TW_IDENTITY app_{};
  std::vector<TW_IDENTITY> opened_;
};

TEST_F(SourceManagerTest, NothingBeforeTheManagerIsOpen) {
  TW_IDENTITY s{};
  EXPECT_EQ(Call(nullptr, DAT_IDENTITY, MSG_GETFIRST, &s), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_SEQERROR);
  EXPECT_EQ(Call(nullptr, DAT_PARENT, MSG_CLOSEDSM, &window_), TWRC_FAILURE);
  // A null origin is refused before anything else is looked at, so the manager stays closed.
  EXPECT_EQ(dsm_(nullptr, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window_), TWRC_FAILURE);
}

TEST_F(SourceManagerTest, OpenAssignsTheApplicationAnIdOnce) {
  OpenManager();
  EXPECT_NE(app_.Id, 0u);
  EXPECT_EQ(Call(nullptr, DAT_PARENT, MSG_OPENDSM, &window_), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_SEQERROR);
  EXPECT_EQ(Condition(), TWCC_SUCCESS) << "reading the status clears it";
}

TEST_F(SourceManagerTest, ListsTheInstalledSourcesInOrder) {
  OpenManager();
  std::vector<std::string> mocks;
  std::vector<TW_UINT32> ids;
  TW_IDENTITY s{};
  TW_UINT16 rc = Call(nullptr, DAT_IDENTITY, MSG_GETFIRST, &s);
  for (; rc == TWRC_SUCCESS; rc = Call(nullptr, DAT_IDENTITY, MSG_GETNEXT, &s)) {
    ids.push_back(s.Id);
    // The machine may have other sources installed, so names are compared for the mocks only,
    // while the Id checks below cover everything listed.
    if (std::strcmp(s.Manufacturer, "Mock Works") == 0) mocks.emplace_back(s.ProductName);
  }
  EXPECT_EQ(rc, TWRC_ENDOFLIST);
  // The order follows the full path, not the product name: "vendor\Gamma.ds" sorts after
  // "RefuseMe.ds". Broken.ds is missing because it cannot be loaded.
  EXPECT_EQ(mocks, (std::vector<std::string>{"Alpha", "Beta", "RefuseMe", "Gamma"}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0u);
    EXPECT_NE(ids[i], app_.Id);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]) << "Ids must be unique";
  }
  TW_IDENTITY first{}, fallback{};
  ASSERT_EQ(Call(nullptr, DAT_IDENTITY, MSG_GETFIRST, &first), TWRC_SUCCESS);
  ASSERT_EQ(Call(nullptr, DAT_IDENTITY, MSG_GETDEFAULT, &fallback), TWRC_SUCCESS);
  EXPECT_EQ(first.Id, fallback.Id);
  EXPECT_EQ(Call(nullptr, DAT_IDENTITY, MSG_GETNEXT, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADVALUE);
}

TEST_F(SourceManagerTest, RoutesTripletsToTheOpenSource) {
  OpenManager();
  TW_IDENTITY beta = OpenSource("beta");  // names match without regard to case
  EXPECT_STREQ(beta.ProductName, "Beta");
  ASSERT_NE(beta.Id, 0u);
  TW_IDENTITY gamma = OpenSource("Gamma");
  TW_SETUPMEMXFER answer{};
  ASSERT_EQ(Call(&beta, DAT_SETUPMEMXFER, MSG_GET, &answer), TWRC_SUCCESS);
  EXPECT_EQ(answer.MinBufSize, 0x1234u);
  EXPECT_EQ(answer.MaxBufSize, beta.Id) << "the source got the Id the manager assigned";
  // The mock reports the Id of the origin it was called with, which shows that the application's
  // identity is passed through.
  EXPECT_EQ(answer.Preferred, app_.Id);
  ASSERT_EQ(Call(&gamma, DAT_SETUPMEMXFER, MSG_GET, &answer), TWRC_SUCCESS);
  EXPECT_EQ(answer.MaxBufSize, gamma.Id);

  TW_IDENTITY stranger{};
  stranger.Id = 9999;
  EXPECT_EQ(Call(&stranger, DAT_SETUPMEMXFER, MSG_GET, &answer), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADDEST);
  // Beta and Gamma are still open here; TearDown closes them before it closes the manager.
  EXPECT_EQ(Call(nullptr, DAT_PARENT, MSG_CLOSEDSM, &window_), TWRC_FAILURE) << "sources still open";
  EXPECT_EQ(Condition(), TWCC_SEQERROR);
}

TEST_F(SourceManagerTest, OpenAndCloseLoadAndUnloadTheSource) {
  OpenManager();
  TW_IDENTITY alpha = OpenSource("Alpha");
  EXPECT_NE(GetModuleHandleA("Alpha.ds"), nullptr);
  // The copy carries Alpha's Id, so the manager finds it by Id rather than by name.
  TW_IDENTITY again = alpha;
  EXPECT_EQ(Call(nullptr, DAT_IDENTITY, MSG_OPENDS, &again), TWRC_FAILURE) << "already open";
  EXPECT_EQ(Condition(), TWCC_SEQERROR);
  ASSERT_EQ(Call(nullptr, DAT_IDENTITY, MSG_CLOSEDS, &alpha), TWRC_SUCCESS);
  // Already closed above, so TearDown must not try again.
  opened_.clear();
  EXPECT_EQ(GetModuleHandleA("Alpha.ds"), nullptr);
  EXPECT_EQ(Call(nullptr, DAT_IDENTITY, MSG_CLOSEDS, &alpha), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADDEST);
}

TEST_F(SourceManagerTest, RefusedOpensCarryTheSourcesCondition) {
  OpenManager();
  struct Case {
    const char* name;
    TW_UINT16 condition;
  };
  // RefuseMe loads but turns the open down, and its own condition must come through. Broken was
  // never listed and Nobody does not exist, so both end as TWCC_NODS.
  for (const Case c : {Case{"RefuseMe", TWCC_MAXCONNECTIONS}, Case{"Broken", TWCC_NODS}, Case{"Nobody", TWCC_NODS}}) {
    TW_IDENTITY s{};
    std::strcpy(s.ProductName, c.name);
    EXPECT_EQ(Call(nullptr, DAT_IDENTITY, MSG_OPENDS, &s), TWRC_FAILURE) << c.name;
    EXPECT_EQ(Condition(), c.condition) << c.name;
  }
  EXPECT_EQ(GetModuleHandleA("RefuseMe.ds"), nullptr) << "a refused source is unloaded";
}

TEST_F(SourceManagerTest, NotificationsArriveThroughProcessEvent) {
  OpenManager();
  TW_IDENTITY beta = OpenSource("Beta");
  // Empties the queue of messages left from creating the window, so the checks below see only what
  // the notifications cause.
  PumpEvents(&beta);
  TW_USERINTERFACE ui{0, 0, window_};
  ASSERT_EQ(Call(&beta, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  // The mock announces the transfer from within MSG_ENABLEDS. The manager queues it and posts a
  // wake-up, and the pump turns that single message into one announcement.
  EXPECT_EQ(PumpEvents(&beta), std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_TRUE(PumpEvents(&beta).empty()) << "each notification is handed over once";
  ASSERT_EQ(Call(&beta, DAT_PENDINGXFERS, MSG_GET, nullptr), TWRC_SUCCESS);
  EXPECT_EQ(PumpEvents(&beta), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});

  // An ordinary window message is still the application's, even with a notification waiting.
  ASSERT_EQ(Call(&beta, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  // This event is built by hand and never enters the queue. The mock does not consume it and it is
  // no wake-up, so the notification must stay queued for the pump below.
  MSG paint{window_, WM_USER + 5, 0, 0, 0, {0, 0}};
  TW_EVENT event{&paint, 0xFFFF};
  EXPECT_EQ(dsm_(&app_, &beta, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event), TWRC_NOTDSEVENT);
  EXPECT_EQ(PumpEvents(&beta), std::vector<TW_UINT16>{MSG_XFERREADY});
}

TEST_F(SourceManagerTest, NotificationsNamingStrangersFail) {
  OpenManager();
  TW_IDENTITY beta = OpenSource("Beta");
  // ShowUI 2 makes the mock address its notification to an identity with Id 0. The refusal comes
  // back as the result of MSG_ENABLEDS.
  TW_USERINTERFACE toNobody{2, 0, window_};
  EXPECT_EQ(Call(&beta, DAT_USERINTERFACE, MSG_ENABLEDS, &toNobody), TWRC_FAILURE);
  TW_IDENTITY unknown{};
  unknown.Id = 4242;
  // Calls the manager directly as a source with an unknown Id. The destination is valid, so it is
  // the sender that gets refused.
  EXPECT_EQ(dsm_(&unknown, &app_, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Condition(), TWCC_BADDEST);
  // Neither refused notification may leave an entry in Beta's queue.
  EXPECT_TRUE(PumpEvents(&beta).empty());
}

}  // namespace
