// avicap32.dll as the data source finds it: loaded from the system directory of the prefix, where
// the capture_library fixture installed it, and reached through its exports only.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture_test_util.h"
#include "capture_window.h"

namespace capturetest {
namespace {

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

using DescribeFn = BOOL(WINAPI*)(UINT, LPSTR, INT, LPSTR, INT);
using CreateFn = HWND(WINAPI*)(LPCSTR, DWORD, int, int, int, int, HWND, int);

class CaptureLibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryExA("avicap32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(library_, nullptr) << "avicap32.dll is not in the system directory";
    describe_ = reinterpret_cast<DescribeFn>(reinterpret_cast<void*>(GetProcAddress(library_, "capGetDriverDescriptionA")));
    create_ = reinterpret_cast<CreateFn>(reinterpret_cast<void*>(GetProcAddress(library_, "capCreateCaptureWindowA")));
    ASSERT_NE(describe_, nullptr);
    ASSERT_NE(create_, nullptr);
  }
  void TearDown() override {
    if (library_) FreeLibrary(library_);
  }

  HMODULE library_ = nullptr;
  DescribeFn describe_ = nullptr;
  CreateFn create_ = nullptr;
};

constexpr char kName[] = "Microsoft WDM Image Capture (Win32)";

TEST_F(CaptureLibraryTest, DescribesOneDriverIntoBuffersOfAnySize) {
  char name[100], version[100];
  std::memset(name, 'x', sizeof name);
  std::memset(version, 'x', sizeof version);
  ASSERT_TRUE(describe_(0, name, sizeof name, version, sizeof version));
  EXPECT_STREQ(name, kName);
  EXPECT_GT(std::strlen(version), 0u);

  for (UINT index = 1; index <= 9; ++index) {
    std::memset(name, 'x', sizeof name);
    EXPECT_FALSE(describe_(index, name, sizeof name, version, sizeof version)) << index;
    EXPECT_EQ(name[0], 'x') << index;
  }

  // Short buffers get what fits, terminated; the byte after them stays as it was.
  struct Case {
    int size;
    const char* expected;
  } cases[] = {{10, "Microsoft"}, {2, "M"}, {1, ""}, {static_cast<int>(sizeof kName), kName}};
  for (const Case& c : cases) {
    char small[64];
    std::memset(small, 'x', sizeof small);
    char ver[4];
    std::memset(ver, 'x', sizeof ver);
    EXPECT_TRUE(describe_(0, small, c.size, ver, sizeof ver)) << c.size;
    EXPECT_STREQ(small, c.expected) << c.size;
    EXPECT_EQ(small[c.size], 'x') << c.size;
    EXPECT_EQ(std::strlen(ver), sizeof ver - 1);
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_TRUE(describe_(0, untouched, 0, nullptr, 0));
  EXPECT_EQ(untouched[0], 'x');
  EXPECT_TRUE(describe_(0, nullptr, 100, nullptr, 100));
  EXPECT_TRUE(describe_(0, untouched, -5, untouched, -1));
  EXPECT_EQ(untouched[0], 'x');
}

TEST_F(CaptureLibraryTest, CreatesItsOwnCaptureWindow) {
  HWND parent = CreateParent(400, 300);
  ASSERT_NE(parent, nullptr);
  HWND window = create_("ZR CAPTURE", WS_CHILD | WS_VISIBLE, 0, 0, 320, 240, parent, 7648);
  ASSERT_NE(window, nullptr);
  char cls[64] = "";
  GetClassNameA(window, cls, sizeof cls);
  EXPECT_STREQ(cls, capture::kCaptureWindowClass);
  EXPECT_EQ(GetDlgCtrlID(window), 7648);
  // A client freeing the library while its window lives does not unload the window's code.
  FreeLibrary(library_);
  library_ = nullptr;
  EXPECT_NE(GetModuleHandleA("avicap32.dll"), nullptr);
  EXPECT_EQ(SendMessageA(window, capture::kCapDriverConnect, 3, 0), FALSE);
  DestroyWindow(parent);
  EXPECT_FALSE(IsWindow(window));
}

constexpr char kParameters[] = "System\\CurrentControlSet\\Services\\ZRCAP2\\Parameters";

// A value of the driver's service key; -1 while it is not there.
long long Parameter(const char* name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kParameters, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
    return -1;
  return value;
}
long long TriggerEvent() { return Parameter("TriggerEvent"); }

// Puts a value of the service key back as it was, absent included, when the test ends: the
// driver keeps what a dialog sets and applies it at every stream start, also in later tests.
class KeepParameter {
 public:
  explicit KeepParameter(const char* name) : name_(name), value_(Parameter(name)) {}
  ~KeepParameter() {
    if (value_ < 0) {
      RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kParameters, name_);
      return;
    }
    const DWORD dword = static_cast<DWORD>(value_);
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, kParameters, name_, REG_DWORD, &dword, sizeof dword);
  }
  KeepParameter(const KeepParameter&) = delete;
  KeepParameter& operator=(const KeepParameter&) = delete;

 private:
  const char* name_;
  long long value_;
};

// The driver hosted for real: the simulated camera's frames reach the window, and the button
// message reaches the driver.
TEST_F(CaptureLibraryTest, PreviewsTheHostedDriverAndPassesTheButtonOn) {
  HWND parent = CreateParent(400, 300);
  ASSERT_NE(parent, nullptr);
  HWND window = create_("ZR CAPTURE", WS_CHILD | WS_VISIBLE, 0, 0, 320, 240, parent, 7648);
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(SendMessageA(window, capture::kCapDriverConnect, 0, 0), TRUE);
  BITMAPINFOHEADER format{};
  ASSERT_EQ(SendMessageA(window, capture::kCapGetVideoFormat, sizeof format, reinterpret_cast<LPARAM>(&format)), 40);
  EXPECT_GT(format.biWidth, 0);
  EXPECT_GT(format.biHeight, 0);
  SendMessageA(window, capture::kCapSetScale, 1, 0);
  ASSERT_EQ(SendMessageA(window, capture::kCapSetPreview, 1, 0), TRUE);

  Picture first, later;
  ASSERT_TRUE(WaitPumping([&] {
    first = Printed(window);
    return !first.AllBlack();
  }, 60000)) << "no frame painted";
  EXPECT_TRUE(WaitPumping([&] {
    later = Printed(window);
    return !later.AllBlack() && !(later == first);
  }, 60000)) << "the picture never changed";

  // The stream's start cleared the button's value; our message presses the camera's button and
  // the driver's poll records it.
  EXPECT_EQ(TriggerEvent(), 0);
  EXPECT_EQ(SendMessageA(window, capture::kCapPressButton, 0, 0), TRUE);
  EXPECT_TRUE(WaitPumping([] { return TriggerEvent() == 1; }, 60000)) << "TriggerEvent is " << TriggerEvent();

  EXPECT_EQ(SendMessageA(window, capture::kCapDriverDisconnect, 0, 0), TRUE);
  DestroyWindow(parent);
}

// The dialogs over the driver's own formats and properties: what a dialog sets, one opened
// afterwards reads back from the driver.
TEST_F(CaptureLibraryTest, DialogsSetTheHostedDriversFormatAndProperties) {
  HWND parent = CreateParent(400, 300);
  ASSERT_NE(parent, nullptr);
  HWND window = create_("ZR CAPTURE", WS_CHILD | WS_VISIBLE, 0, 0, 320, 240, parent, 7648);
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(SendMessageA(window, capture::kCapDriverConnect, 0, 0), TRUE);
  const KeepParameter keepContrast("Contrast");

  auto positions = [&] {
    std::vector<long> at;
    DialogScript::Arm("Video Source", [&](HWND dialog) {
      for (int row = 0; row < SOURCE_ROWS; ++row)
        at.push_back(static_cast<long>(SendDlgItemMessageA(dialog, IDC_SOURCE_BAR + row, TBM_GETPOS, 0, 0)));
      Press(dialog, IDCANCEL);
      return true;
    });
    EXPECT_EQ(SendMessageA(window, capture::kCapDlgVideoSource, 0, 0), TRUE);
    return at;
  };
  auto moveContrast = [&](WPARAM key, int button) {
    DialogScript::Arm("Video Source", [&](HWND dialog) {
      Key(dialog, 1, key);
      Press(dialog, button);
      return true;
    });
    EXPECT_EQ(SendMessageA(window, capture::kCapDlgVideoSource, 0, 0), TRUE);
    EXPECT_FALSE(DialogScript::timedOut);
  };
  const std::vector<long> before = positions();
  ASSERT_EQ(before.size(), static_cast<size_t>(SOURCE_ROWS));
  ASSERT_NE(before[1], 0) << "contrast starts away from its minimum";
  moveContrast(VK_HOME, IDCANCEL);
  EXPECT_EQ(positions(), before) << "Cancel put the driver's contrast back";
  moveContrast(VK_HOME, IDOK);
  std::vector<long> expected = before;
  expected[1] = 0;
  EXPECT_EQ(positions(), expected);

  DialogScript::Arm("Video Format", [&](HWND dialog) {
    Choose(dialog, IDC_FORMAT_SIZE, "160 x 120");
    Press(dialog, IDOK);
    return true;
  });
  EXPECT_EQ(SendMessageA(window, capture::kCapDlgVideoFormat, 0, 0), TRUE);
  BITMAPINFOHEADER format{};
  ASSERT_EQ(SendMessageA(window, capture::kCapGetVideoFormat, sizeof format, reinterpret_cast<LPARAM>(&format)), 40);
  EXPECT_EQ(format.biWidth, 160);
  EXPECT_EQ(format.biHeight, 120);
  DestroyWindow(parent);
}

}  // namespace
}  // namespace capturetest
