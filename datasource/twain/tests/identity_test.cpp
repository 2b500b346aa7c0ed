// The identity built at start-up, the error box and the built Pictora.ds itself.
#include <cstring>
#include <string>

#include "source_fixture.h"
#include "string_ids.h"

namespace {

// Gives each test an ini file of its own and a way to rebuild the source's identity from it, on
// top of the fresh source that SourceTest sets up.
class IdentityTest : public SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // One file per test case: CTest runs cases side by side.
    ini_ = std::string(temp) + "pictora_" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
    // A run that broke off may have left its file behind, and its settings would then pass for
    // those of this test.
    DeleteFileA(ini_.c_str());
  }
  void TearDown() override {
    DeleteFileA(ini_.c_str());
    SourceTest::TearDown();
  }
  // Writes one setting if a key is given, then rebuilds the identity from the whole file, so
  // settings written earlier count too. The reference is to the live identity: another Build()
  // changes what it shows.
  const TW_IDENTITY& Build(const char* key = nullptr, const char* value = nullptr) {
    if (key) WritePrivateProfileStringA("TWAIN", key, value, ini_.c_str());
    BuildSourceIdentity(GetModuleHandleA(nullptr), ini_.c_str());
    return Pictora().core.SourceIdentity;
  }
  // A full path, because the profile functions look for a bare file name in the Windows directory.
  std::string ini_;
};

TEST_F(IdentityTest, WithoutSettingsTheStringTableSpeaks) {
  // A leftover application Id, there to show that building the identity clears it.
  Pictora().core.AppIdentity.Id = 9;
  const TW_IDENTITY& id = Build();
  EXPECT_EQ(Pictora().core.AppIdentity.Id, 0u);
  EXPECT_EQ(id.Id, 0u);
  EXPECT_EQ(id.Version.MajorNum, 1);
  EXPECT_EQ(id.Version.MinorNum, 0);
  EXPECT_EQ(id.Version.Language, 13);
  EXPECT_EQ(id.Version.Country, 1);
  EXPECT_STREQ(id.Version.Info, "Release 1.00,  2/21/2001");
  EXPECT_EQ(id.ProtocolMajor, 1);
  EXPECT_EQ(id.ProtocolMinor, 5);
  EXPECT_EQ(id.SupportedGroups, DG_CONTROL | DG_IMAGE | DF_DS2);
  EXPECT_STREQ(id.Manufacturer, "Norvale Corporation");
  EXPECT_STREQ(id.ProductFamily, "Norvale Digital Camera");
  EXPECT_STREQ(id.ProductName, "PictoraZ");
  TW_IDENTITY got{};
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_GET, &got), TWRC_SUCCESS);
  // In state 3 MSG_GET already answers, and with the whole record byte for byte.
  EXPECT_EQ(std::memcmp(&got, &id, sizeof got), 0);
}

TEST_F(IdentityTest, VersionIsTruncatedHundredths) {
  struct Case {
    const char* text;
    TW_UINT16 major;
    TW_UINT16 minor;
  };
  // The number is multiplied by 100 and cut, not rounded. 2.3 has no exact binary form and lands
  // just below 230, so it becomes 229, that is 2 and 29. Text that does not start with a number
  // reads as 0, while "nan" does parse and is turned away, which leaves 1.0.
  const Case cases[] = {
      {"2.3", 2, 29}, {"1.05", 1, 5}, {"1.5", 1, 50}, {"3", 3, 0}, {"not a number", 0, 0},
      {"1e300", 1, 0},  // beyond any integer: stays 1.0 rather than converting out of range
      {"nan", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TW_IDENTITY& id = Build("Version", c.text);
    EXPECT_EQ(id.Version.MajorNum, c.major);
    EXPECT_EQ(id.Version.MinorNum, c.minor);
  }
}

TEST_F(IdentityTest, TextsComeFromTheSettingsAndAreCut) {
  const std::string longName(40, 'N');
  // These three must be in the file before Build() below, which writes the fourth and then reads
  // them all.
  WritePrivateProfileStringA("TWAIN", "VersionInfo", "Build 7", ini_.c_str());
  WritePrivateProfileStringA("TWAIN", "Manufacturer", "Maker", ini_.c_str());
  WritePrivateProfileStringA("TWAIN", "ProductFamily", "Family", ini_.c_str());
  const TW_IDENTITY& id = Build("ProductName", longName.c_str());
  EXPECT_STREQ(id.Version.Info, "Build 7");
  EXPECT_STREQ(id.Manufacturer, "Maker");
  EXPECT_STREQ(id.ProductFamily, "Family");
  // The field has 34 bytes, so 33 of the 40 letters fit in front of the terminator.
  EXPECT_EQ(std::string(id.ProductName), std::string(33, 'N'));
}

// The record given to MSG_OPENDS replaces the built identity, and closing does not bring the built
// one back.
TEST_F(IdentityTest, OpenTakesTheManagersCopyUntilTheNextOpen) {
  TW_IDENTITY managed = Pictora().core.SourceIdentity;
  managed.Id = 42;
  std::strcpy(managed.ProductName, "Renamed");
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_OPENDS, &managed), TWRC_SUCCESS);
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, &managed), TWRC_SUCCESS);
  TW_IDENTITY got{};
  ASSERT_EQ(Control(DAT_IDENTITY, MSG_GET, &got), TWRC_SUCCESS);
  EXPECT_EQ(got.Id, 42u);
  EXPECT_STREQ(got.ProductName, "Renamed");
}

// What the last box call was given. The texts are copies, so they stay valid after the call
// returns.
struct BoxSeen {
  std::string text;
  std::string caption;
  UINT type = 0;
  HWND owner = nullptr;
};
// Global because RecordBox is a plain function with no object to keep it in. Tests clear it before
// a call, so that an old box cannot pass for a new one.
BoxSeen lastBox;

// Shows nothing and answers IDRETRY, a value the tests can recognise when it is passed back
// through the source's functions.
int RecordBox(HWND owner, const char* text, const char* caption, UINT type) {
  lastBox = {text, caption, type, owner};
  return IDRETRY;
}

TEST_F(IdentityTest, ErrorBoxShowsTheCodesMessage) {
  SetMessageBoxProc(RecordBox);
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {-1, "Memory is not enough."},
      {-2, "Disk space is not enough."},
      {-3, "Transmission problem between your PC and the camera.\n\nPlease check camera's\n1. Cable is connecting to "
           "PC.\n2.Camer is in Video Mode!!"},
      {-5, "The camera is not ready.\n\nPlease check camera's cable is connecting to PC."},
      {-6, "The camera's flash memory is full."},
      {-10, "Needs 256 color or better display adapter."},
      {-11, "Unable to erase picture(s)."},
      {-12, "Unable to take a picture."},
      {-13, "COM port error."},
      {-14, "This COM port does not exist."},
      {-15, "This COM port is used by other device."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    lastBox = {};
    EXPECT_EQ(ShowErrorBox(nullptr, c.code, MB_RETRYCANCEL), IDRETRY);
    EXPECT_EQ(lastBox.text, c.text);
    EXPECT_EQ(lastBox.caption, "Error");
    // The caller gives the buttons alone; ShowErrorBox adds the error icon.
    EXPECT_EQ(lastBox.type, static_cast<UINT>(MB_RETRYCANCEL | MB_ICONHAND));
  }
  // Codes without a message: zero, gaps between the known ones, one past the end and a positive
  // one. They return 0, and the empty caption shows that no box was opened.
  for (const int code : {0, -4, -7, -16, 1}) {
    lastBox = {};
    EXPECT_EQ(ShowErrorBox(nullptr, code, MB_OK), 0) << code;
    EXPECT_TRUE(lastBox.caption.empty()) << code;
  }
}

TEST_F(IdentityTest, QuestionsGoThroughTheSameBox) {
  SetMessageBoxProc(RecordBox);
  lastBox = {};
  // A made-up handle that is only compared. RecordBox stores it and passes it to no window
  // function.
  const HWND owner = reinterpret_cast<HWND>(0x1234);
  EXPECT_EQ(AskQuestion(owner, kStringQuestionCaption, kStringConfirmExit, MB_YESNO | MB_ICONQUESTION), IDRETRY);
  EXPECT_EQ(lastBox.owner, owner);
  EXPECT_EQ(lastBox.caption, "Question");
  EXPECT_EQ(lastBox.text, "Do you really want to exit?");
  // Here the icon is the caller's own, and MB_ICONHAND must not be mixed in.
  EXPECT_EQ(lastBox.type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
}

using DsEntryProc = TW_UINT16(WINAPI*)(TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);

// Gives null if the module does not export DS_Entry under that plain name, which the callers check
// before using it.
DsEntryProc EntryOf(HMODULE ds) {
  return reinterpret_cast<DsEntryProc>(reinterpret_cast<void*>(GetProcAddress(ds, "DS_Entry")));
}

// The loaded module's answer to DAT_IDENTITY MSG_GET from application 1.
TW_IDENTITY IdentityOf(DsEntryProc entry) {
  TW_IDENTITY app{};
  app.Id = 1;
  TW_IDENTITY id{};
  EXPECT_EQ(entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
  return id;
}

// Tests the built module and not the source code linked into this program. Its texts have to come
// from the module's own string table, and its state is separate from the one the fixtures reset.
TEST(PictoraModule, LoadsAndAnswersWithItsOwnStrings) {
  const HMODULE ds = LoadLibraryA("Pictora.ds");
  ASSERT_NE(ds, nullptr);
  const DsEntryProc entry = EntryOf(ds);
  ASSERT_NE(entry, nullptr);
  const TW_IDENTITY id = IdentityOf(entry);
  EXPECT_STREQ(id.ProductName, "PictoraZ");
  EXPECT_STREQ(id.Version.Info, "Release 1.00,  2/21/2001");
  EXPECT_EQ(id.ProtocolMinor, 5);
  TW_IDENTITY app{};
  app.Id = 1;
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(entry(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_FAILURE) << "not open";
  FreeLibrary(ds);
}

// Loading reads nothing: ds.ini is read at the first call, so what it says then is what the
// source answers. A copy of the module in a folder of its own has a ds.ini of the test's own.
TEST(PictoraModule, ReadsItsSettingsAtTheFirstCallNotWhileLoading) {
  char program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
  *std::strrchr(program, '\\') = '\0';
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // The process id keeps runs that happen at the same time out of each other's folder.
  const std::string folder = std::string(temp) + "pictora_module_" + std::to_string(GetCurrentProcessId());
  const std::string module = folder + "\\Pictora.ds";
  const std::string settings = folder + "\\ds.ini";
  CreateDirectoryA(folder.c_str(), nullptr);
  ASSERT_TRUE(CopyFileA((std::string(program) + "\\Pictora.ds").c_str(), module.c_str(), FALSE));
  // Reading the settings during LoadLibraryA would pick up this name, and the comparison below
  // would fail.
  ASSERT_TRUE(WritePrivateProfileStringA("TWAIN", "ProductName", "While loading", settings.c_str()));

  const HMODULE ds = LoadLibraryA(module.c_str());
  ASSERT_NE(ds, nullptr);
  // Rewritten between loading and the first call. EntryOf only looks up an address, so IdentityOf
  // makes that first call.
  ASSERT_TRUE(WritePrivateProfileStringA("TWAIN", "ProductName", "At the first call", settings.c_str()));
  const DsEntryProc entry = EntryOf(ds);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(IdentityOf(entry).ProductName, "At the first call");
  FreeLibrary(ds);

  WritePrivateProfileStringA(nullptr, nullptr, nullptr, settings.c_str());  // drop the cached file
  // The order counts: a loaded module cannot be deleted, so FreeLibrary comes first, and
  // RemoveDirectoryA needs an empty folder, so it comes last.
  DeleteFileA(settings.c_str());
  DeleteFileA(module.c_str());
  RemoveDirectoryA(folder.c_str());
}

}  // namespace
