// The capture window under Wine, linked with its code and connected to a driver host of the
// tests' own: connection, preview painted from a host thread, scaling, the saved bitmap, the
// format messages, both dialogs and messages in an unexpected order.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avicap.h"
#include "capture_resources.h"
#include "capture_test_util.h"
#include "capture_window.h"
#include "fake_video_host.h"

namespace capturetest {
namespace {

// Each FakeVideoHost is given this one record, and nothing in this file resets it between tests.
// That is why a test that counts created hosts compares with a number taken beforehand.
FakeRecord g_record;
// Does not own the host: the pointer is taken from the unique_ptr that MakeFake hands over, and a
// disconnect does not clear it here. Use it only between a successful connect and the disconnect
// or the window's destruction.
FakeVideoHost* g_fake = nullptr;  // the connected window's host, while it is connected

// Keeps the raw pointer before ownership leaves with the return, so a test can reach the host
// behind the window. Each later connection that creates a host replaces the pointer.
std::unique_ptr<capture::VideoHost> MakeFake(std::string&) {
  auto host = std::make_unique<FakeVideoHost>(g_record);
  g_fake = host.get();
  return host;
}

// A factory refuses by returning null with a reason in `error`; the window then has to answer the
// connect message with FALSE.
std::unique_ptr<capture::VideoHost> RefuseHost(std::string& error) {
  error = "no camera";
  return nullptr;
}

// Only builds the name and creates nothing. The process id goes last, after any extension, so
// "frame.bmp" becomes "frame.bmp_1234" in process 1234 and test processes running side by side do
// not share a file.
std::string TempPath(const std::string& name) {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  return std::string(dir) + name + "_" + std::to_string(GetCurrentProcessId());
}

// A file that cannot be opened gives an empty vector, so callers check the size before they read
// headers out of it. Binary mode keeps the bytes from being translated.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

// Fields not set here stay zero, biSizeImage among them. A positive height means bottom-up rows, a
// negative one top-down.
BITMAPINFOHEADER Header(LONG w, LONG h, DWORD compression = BI_RGB, WORD bits = 24) {
  BITMAPINFOHEADER b{};
  b.biSize = sizeof b;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = bits;
  b.biCompression = compression;
  return b;
}

class CaptureWindowTest : public testing::Test {
 protected:
  // Installs the factory before any connect can ask for a host, but does not connect, so that
  // tests can also look at a window without a driver. The window's 320 x 240 is also the size the
  // fake starts with.
  void SetUp() override {
    capture::SetVideoHostFactory(MakeFake);
    parent_ = CreateParent(700, 560);
    ASSERT_NE(parent_, nullptr);
    window_ = capCreateCaptureWindowA("ZR CAPTURE", WS_CHILD | WS_VISIBLE, 0, 0, 320, 240, parent_, 7648);
    ASSERT_NE(window_, nullptr);
  }
  // A test may have destroyed the window already, hence the IsWindow check. The host count is read
  // only after both windows are gone, because destroying the window is what must release a host
  // still connected.
  void TearDown() override {
    if (IsWindow(window_)) DestroyWindow(window_);
    DestroyWindow(parent_);
    EXPECT_EQ(g_record.hosts, 0) << "a host outlived its window";
    capture::SetVideoHostFactory(nullptr);
  }

  // The window belongs to this thread, so SendMessageA runs its window procedure directly and
  // returns its result. For the dialog messages that means returning only after the modal dialog
  // has ended.
  LRESULT Send(unsigned message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessageA(window_, message, wParam, lParam);
  }
  // A failing ASSERT leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded.
  void Connect() { ASSERT_EQ(Send(capture::kCapDriverConnect, 0), TRUE); }
  void Preview() {
    Connect();
    ASSERT_EQ(Send(capture::kCapSetPreview, 1), TRUE);
  }
  // Waits until the window shows a picture other than `before`.
  Picture NextPicture(const Picture& before) {
    Picture now;
    // A window with no frame yet paints black, so black never counts as a picture. An empty
    // Picture{} as `before` has size 0 x 0 and equals no real picture, so then the first frame
    // that is not black is enough.
    EXPECT_TRUE(WaitPumping([&] {
      now = Printed(window_);
      return !now.AllBlack() && !(now == before);
    })) << "the window never painted a new frame";
    return now;
  }

  HWND parent_ = nullptr;
  HWND window_ = nullptr;
};

TEST_F(CaptureWindowTest, CapturesClassAndChildIdAsCreated) {
  char cls[64] = "", name[32] = "";
  GetClassNameA(window_, cls, sizeof cls);
  GetWindowTextA(window_, name, sizeof name);
  EXPECT_STREQ(cls, capture::kCaptureWindowClass);
  EXPECT_STREQ(name, "ZR CAPTURE");
  EXPECT_EQ(GetDlgCtrlID(window_), 7648);
  EXPECT_EQ(GetParent(window_), parent_);
}

// Every message is safe without a driver; only index 0 connects, once.
TEST_F(CaptureWindowTest, MessagesWithoutDriverAndConnection) {
  char path[MAX_PATH];
  // The table below keeps a pointer to this text as a number, so it is copied out of the temporary
  // string into a buffer that lives through the loop.
  std::snprintf(path, sizeof path, "%s", TempPath("nodriver.bmp").c_str());
  BITMAPINFOHEADER format = Header(320, 240);
  struct Case {
    const char* what;
    unsigned message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT expected;
  } cases[] = {
      {"disconnect", capture::kCapDriverDisconnect, 0, 0, FALSE},
      {"preview on", capture::kCapSetPreview, 1, 0, FALSE},
      {"preview off", capture::kCapSetPreview, 0, 0, TRUE},
      {"save", capture::kCapFileSaveDib, 0, reinterpret_cast<LPARAM>(path), FALSE},
      {"get format", capture::kCapGetVideoFormat, sizeof format, reinterpret_cast<LPARAM>(&format), 0},
      {"set format", capture::kCapSetVideoFormat, sizeof format, reinterpret_cast<LPARAM>(&format), FALSE},
      {"format dialog", capture::kCapDlgVideoFormat, 0, 0, FALSE},
      {"source dialog", capture::kCapDlgVideoSource, 0, 0, FALSE},
      {"button", capture::kCapPressButton, 0, 0, FALSE},
  };
  // Switching the preview off is the one message here that succeeds without a driver, since that
  // state already holds.
  for (const Case& c : cases) EXPECT_EQ(Send(c.message, c.wParam, c.lParam), c.expected) << c.what;
  EXPECT_EQ(GetFileAttributesA(path), INVALID_FILE_ATTRIBUTES);

  const int created = g_record.created;
  for (WPARAM index = 1; index <= 9; ++index) EXPECT_EQ(Send(capture::kCapDriverConnect, index), FALSE) << index;
  // Index 0 is valid, so this FALSE comes from the factory's refusal and not from the index check
  // above.
  capture::SetVideoHostFactory(RefuseHost);
  EXPECT_EQ(Send(capture::kCapDriverConnect, 0), FALSE);
  EXPECT_EQ(g_record.created, created);

  capture::SetVideoHostFactory(MakeFake);
  Connect();
  Connect();  // a second connection keeps the first host
  EXPECT_EQ(g_record.created, created + 1);
  EXPECT_EQ(g_record.hosts, 1);
  EXPECT_EQ(Send(capture::kCapPressButton), TRUE);
  EXPECT_EQ(g_record.buttonPresses, 1);
  // Disconnecting releases the host at once, within the message. A second disconnect finds no
  // driver and says FALSE, and so does the button.
  EXPECT_EQ(Send(capture::kCapDriverDisconnect), TRUE);
  EXPECT_EQ(g_record.hosts, 0);
  EXPECT_EQ(Send(capture::kCapDriverDisconnect), FALSE);
  EXPECT_EQ(Send(capture::kCapPressButton), FALSE);
}

TEST_F(CaptureWindowTest, PreviewPaintsNewFramesScaledOrNotAndStops) {
  EXPECT_TRUE(Printed(window_).AllBlack()) << "nothing to show yet";
  Connect();
  EXPECT_EQ(Send(capture::kCapSetPreviewRate, 33), TRUE);
  EXPECT_EQ(Send(capture::kCapSetScale, 1), TRUE);
  EXPECT_EQ(Send(capture::kCapSetPreview, 1), TRUE);
  EXPECT_EQ(Send(capture::kCapSetPreview, 1), TRUE);
  EXPECT_EQ(g_record.starts, 1) << "a second preview on restarts nothing";
  const Picture first = NextPicture(Picture{});
  // The first picture proves that a frame arrived, the second, different one that the stream keeps
  // running.
  NextPicture(first);

  // A 160 x 120 stream in a window twice that size: scaled it fills the window, unscaled only
  // its own corner, with black beside it.
  BITMAPINFOHEADER small = Header(160, 120);
  ASSERT_EQ(Send(capture::kCapSetVideoFormat, sizeof small, reinterpret_cast<LPARAM>(&small)), TRUE);
  Picture scaled;
  ASSERT_TRUE(WaitPumping([&] {
    // The point (300, 230) lies outside a 160 x 120 picture drawn at its own size; doubled to 320
    // x 240 it shows the frame's pixel near (150, 115). 0x808080 is the grey Printed fills in
    // first, so it would mean the window painted nothing there.
    scaled = Printed(window_);
    return scaled.At(300, 230) != 0 && scaled.At(300, 230) != 0x808080;
  }));
  EXPECT_EQ(Send(capture::kCapSetScale, 0), TRUE);
  Picture unscaled;
  ASSERT_TRUE(WaitPumping([&] {
    unscaled = Printed(window_);
    return unscaled.At(300, 230) == 0;
  }));
  // (100, 100) is inside the 160 x 120 corner and must show the frame; (170, 50) is ten pixels
  // beyond its last column and must be black.
  EXPECT_NE(unscaled.At(100, 100), 0u);
  EXPECT_EQ(unscaled.At(170, 50), 0u);

  EXPECT_EQ(Send(capture::kCapSetPreview, 0), TRUE);
  EXPECT_FALSE(g_record.running);
  EXPECT_EQ(Send(capture::kCapSetPreview, 0), TRUE);
  // Destroyed while previewing: the stream stops and the host goes (checked in TearDown).
  EXPECT_EQ(Send(capture::kCapSetPreview, 1), TRUE);
  // The picture on screen may still be the one from before the stop, so it is the one to differ
  // from: a new picture shows that the stream really started again before the window is destroyed.
  NextPicture(Printed(window_));
  DestroyWindow(window_);
  EXPECT_FALSE(g_record.running);
  EXPECT_EQ(g_record.hosts, 0);
}

TEST_F(CaptureWindowTest, SavesTheFrameAsA24BitBitmapFile) {
  const std::string path = TempPath("frame.bmp");
  // Removes a leftover of an earlier process with the same id, which would make the check for "no
  // file written" below fail.
  DeleteFileA(path.c_str());
  Connect();
  EXPECT_EQ(Send(capture::kCapFileSaveDib, 0, reinterpret_cast<LPARAM>(path.c_str())), FALSE) << "no frame yet";
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_EQ(Send(capture::kCapSetPreview, 1), TRUE);
  // The save writes the current frame, so one has to have arrived first.
  NextPicture(Picture{});

  EXPECT_EQ(Send(capture::kCapFileSaveDib, 0, 0), FALSE);
  const std::string nowhere = TempPath("no_such_folder") + "\\frame.bmp";
  EXPECT_EQ(Send(capture::kCapFileSaveDib, 0, reinterpret_cast<LPARAM>(nowhere.c_str())), FALSE);

  ASSERT_EQ(Send(capture::kCapFileSaveDib, 0, reinterpret_cast<LPARAM>(path.c_str())), TRUE);
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  DeleteFileA(path.c_str());
  // Bitmap rows are padded to a multiple of four bytes. Here 320 * 3 = 960 already is one, so the
  // stride stays 960 and the file has 14 + 40 + 960 * 240 = 230454 bytes.
  const uint32_t stride = (320 * 3 + 3) & ~3u;
  ASSERT_EQ(bytes.size(), 14 + 40 + stride * 240);
  BITMAPFILEHEADER file;
  BITMAPINFOHEADER info;
  // Copied instead of cast, because the info header starts at byte 14, which is not aligned for
  // its 32-bit fields.
  std::memcpy(&file, bytes.data(), sizeof file);
  std::memcpy(&info, bytes.data() + sizeof file, sizeof info);
  EXPECT_EQ(file.bfType, 0x4D42);
  EXPECT_EQ(file.bfSize, bytes.size());
  EXPECT_EQ(file.bfOffBits, 54u);
  EXPECT_EQ(info.biSize, 40u);
  EXPECT_EQ(info.biWidth, 320);
  EXPECT_EQ(info.biHeight, 240);
  EXPECT_EQ(info.biPlanes, 1);
  EXPECT_EQ(info.biBitCount, 24);
  EXPECT_EQ(info.biCompression, static_cast<DWORD>(BI_RGB));
  EXPECT_EQ(info.biSizeImage, stride * 240);
  // The fake's red channel is 200 + row % 40: the rows are the frame's, bottom-up as sent.
  EXPECT_EQ(bytes[54 + 2], 200);
  EXPECT_EQ(bytes[54 + 5 * stride + 2], 205);
}

TEST_F(CaptureWindowTest, VideoFormatReadAndSetOnlyAsOffered) {
  Connect();
  // The data source's buffer: 44 bytes, of which the header takes 40.
  struct {
    BITMAPINFOHEADER header;
    uint32_t after;
  } buffer;
  // The fill pattern shows which bytes the window wrote: the 40 of the header change, and `after`
  // must keep 0xABABABAB although the size passed covers it.
  std::memset(&buffer, 0xAB, sizeof buffer);
  EXPECT_EQ(Send(capture::kCapGetVideoFormat, sizeof buffer, reinterpret_cast<LPARAM>(&buffer)), 40);
  EXPECT_EQ(buffer.header.biSize, 40u);
  EXPECT_EQ(buffer.header.biWidth, 320);
  EXPECT_EQ(buffer.header.biHeight, 240);
  EXPECT_EQ(buffer.header.biBitCount, 24);
  EXPECT_EQ(buffer.header.biCompression, static_cast<DWORD>(BI_RGB));
  EXPECT_EQ(buffer.header.biSizeImage, 320u * 3 * 240);
  EXPECT_EQ(buffer.after, 0xABABABABu);
  EXPECT_EQ(Send(capture::kCapGetVideoFormat, 0, 0), 40) << "the size a caller needs";
  std::memset(&buffer, 0xAB, sizeof buffer);
  EXPECT_EQ(Send(capture::kCapGetVideoFormat, 39, reinterpret_cast<LPARAM>(&buffer)), 0);
  EXPECT_EQ(buffer.header.biSize, 0xABABABABu) << "nothing written into a short buffer";

  // The cases run in order on one connection, so a refused case expects the size of the last
  // accepted one. After IYUV at 320 x 240 is accepted, the five refusals that follow must all
  // leave 320 x 240 in place.
  struct Case {
    const char* what;
    BITMAPINFOHEADER header;
    WPARAM size;
    LRESULT expected;
    LONG width, height;  // the format afterwards
  } cases[] = {
      {"offered size", Header(160, 120), 44, TRUE, 160, 120},
      {"offered IYUV", Header(320, 240, kIyuv, 12), 40, TRUE, 320, 240},
      {"size not offered", Header(321, 240), 44, FALSE, 320, 240},
      {"IYUV not offered at this size", Header(640, 480, kIyuv, 12), 44, FALSE, 320, 240},
      {"top-down", Header(352, -288), 44, FALSE, 320, 240},
      {"wrong depth", Header(352, 288, BI_RGB, 32), 44, FALSE, 320, 240},
      {"buffer shorter than a header", Header(352, 288), 39, FALSE, 320, 240},
      {"header larger than its buffer", [] { auto h = Header(352, 288); h.biSize = 60; return h; }(), 44, FALSE, 320, 240},
      {"offered RGB again", Header(640, 480), 44, TRUE, 640, 480},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(capture::kCapSetVideoFormat, c.size, reinterpret_cast<LPARAM>(&c.header)), c.expected) << c.what;
    BITMAPINFOHEADER now{};
    ASSERT_EQ(Send(capture::kCapGetVideoFormat, sizeof now, reinterpret_cast<LPARAM>(&now)), 40);
    EXPECT_EQ(now.biWidth, c.width) << c.what;
    EXPECT_EQ(now.biHeight, c.height) << c.what;
  }
}

TEST_F(CaptureWindowTest, FormatDialogListsSizesAndFormatsAndOkApplies) {
  Connect();
  // The script fills these while Send below is still inside the dialog's modal loop, so capturing
  // them by reference is sound; they are compared once the dialog has closed.
  std::vector<std::string> sizes, kindsAt160, kindsAt640;
  std::string shownSize, shownKind;
  DialogScript::Arm("Video Format", [&](HWND dialog) {
    sizes = ComboItems(GetDlgItem(dialog, IDC_FORMAT_SIZE));
    shownSize = ComboText(GetDlgItem(dialog, IDC_FORMAT_SIZE));
    shownKind = ComboText(GetDlgItem(dialog, IDC_FORMAT_KIND));
    Choose(dialog, IDC_FORMAT_SIZE, "160 x 120");
    kindsAt160 = ComboItems(GetDlgItem(dialog, IDC_FORMAT_KIND));
    // IYUV is chosen while the size offers it, then the size changes to one that has only RGB 24.
    // OK must therefore apply a compression of 0 at 640 x 480, not the IYUV chosen earlier.
    Choose(dialog, IDC_FORMAT_KIND, "IYUV");
    Choose(dialog, IDC_FORMAT_SIZE, "640 x 480");
    kindsAt640 = ComboItems(GetDlgItem(dialog, IDC_FORMAT_KIND));
    Press(dialog, IDOK);
    return true;
  });
  EXPECT_EQ(Send(capture::kCapDlgVideoFormat), TRUE);
  EXPECT_FALSE(DialogScript::timedOut);
  EXPECT_EQ(sizes, (std::vector<std::string>{"160 x 120", "320 x 240", "352 x 288", "640 x 480"}));
  EXPECT_EQ(shownSize, "320 x 240");
  EXPECT_EQ(shownKind, "RGB 24");
  EXPECT_EQ(kindsAt160, (std::vector<std::string>{"RGB 24", "IYUV"}));
  EXPECT_EQ(kindsAt640, (std::vector<std::string>{"RGB 24"}));
  capture::VideoFormat now = g_fake->CurrentFormat();
  EXPECT_EQ(now.width, 640u);
  EXPECT_EQ(now.compression, 0u);

  // Cancel changes nothing.
  DialogScript::Arm("Video Format", [&](HWND dialog) {
    Choose(dialog, IDC_FORMAT_SIZE, "160 x 120");
    Press(dialog, IDCANCEL);
    return true;
  });
  // TRUE tells that the dialog was shown, not that OK was pressed; Cancel gives the same result.
  EXPECT_EQ(Send(capture::kCapDlgVideoFormat), TRUE);
  EXPECT_EQ(g_fake->CurrentFormat().width, 640u);
}

// Asks the host directly, past the window and the dialog, so a driver must be connected. The
// property numbers used here match the dialog's rows: 0 brightness, 5 gamma, 7 exposure.
long Value(size_t property) {
  long value = -1;
  EXPECT_TRUE(g_fake->GetProperty(property, value));
  return value;
}

TEST_F(CaptureWindowTest, SourceDialogSetsPropertiesLiveAndCancelPutsThemBack) {
  Connect();
  ASSERT_EQ(Send(capture::kCapSetPreview, 1), TRUE);
  // Cancel must restore the value found when the dialog opened. With gamma at its default, a
  // dialog that restored defaults instead would pass as well.
  ASSERT_TRUE(g_fake->SetProperty(5, 11));  // gamma away from its default
  std::vector<std::string> labels;
  std::vector<long> positions;
  long brightnessLive = -1, gammaLive = -1;
  bool framesDuringDialog = false;
  DialogScript::Arm("Video Source", [&](HWND dialog) {
    for (int row = 0; row < SOURCE_ROWS; ++row) {
      char text[32] = "";
      GetDlgItemTextA(dialog, IDC_SOURCE_LABEL + row, text, sizeof text);
      labels.push_back(text);
      positions.push_back(static_cast<long>(SendDlgItemMessageA(dialog, IDC_SOURCE_BAR + row, TBM_GETPOS, 0, 0)));
    }
    Key(dialog, 0, VK_RIGHT);  // brightness one step of 25 up
    // Read before any button is pressed: the key must already have moved the driver's value from
    // 128 to 128 + 25 = 153.
    brightnessLive = Value(0);
    Key(dialog, 5, VK_HOME);  // gamma to its minimum
    gammaLive = Value(5);
    // The preview goes on behind the modal dialog.
    const Picture before = Printed(window_);
    // Pumps messages inside the script, which is possible because Tick stops its timer before
    // calling the script and so cannot enter it again.
    framesDuringDialog = WaitPumping([&] { return !(Printed(window_) == before); });
    Press(dialog, IDCANCEL);
    return true;
  });
  EXPECT_EQ(Send(capture::kCapDlgVideoSource), TRUE);
  EXPECT_FALSE(DialogScript::timedOut);
  EXPECT_EQ(labels, (std::vector<std::string>{"Brightness", "Contrast", "Saturation", "Sharpness", "White Balance",
                                              "Gamma", "Backlight Comp", "Exposure"}));
  EXPECT_EQ(positions, (std::vector<long>{128, 64, 128, 16, 16, 11, 0, 32}));
  EXPECT_EQ(brightnessLive, 153);
  EXPECT_EQ(gammaLive, 0);
  EXPECT_TRUE(framesDuringDialog);
  EXPECT_EQ(Value(0), 128) << "Cancel puts brightness back";
  EXPECT_EQ(Value(5), 11) << "Cancel puts gamma back";

  // OK keeps what was set.
  DialogScript::Arm("Video Source", [&](HWND dialog) {
    Key(dialog, 7, VK_END);
    Press(dialog, IDOK);
    return true;
  });
  EXPECT_EQ(Send(capture::kCapDlgVideoSource), TRUE);
  EXPECT_EQ(Value(7), 255);
}

// The window loses its driver, or is destroyed, while a dialog is open over it.
TEST_F(CaptureWindowTest, DialogsEndWhenTheDriverGoesUnderThem) {
  Connect();
  DialogScript::Arm("Video Source", [&](HWND dialog) {
    // The script presses no button, so Send below returns only if the window ends the dialog
    // itself once its driver is gone.
    Send(capture::kCapDriverDisconnect);
    Key(dialog, 0, VK_RIGHT);  // no driver to set it on any more
    return true;
  });
  EXPECT_EQ(Send(capture::kCapDlgVideoSource), TRUE);
  EXPECT_FALSE(DialogScript::timedOut);
  EXPECT_EQ(g_record.hosts, 0);

  Connect();
  ASSERT_EQ(Send(capture::kCapSetPreview, 1), TRUE);
  DialogScript::Arm("Video Format", [&](HWND) {
    // Destroys the window while it is still handling the message that opened the dialog, so its
    // handler must not rely on the window or the host when the modal loop returns.
    DestroyWindow(window_);
    return true;
  });
  // The result is not checked, because the window that would give it is destroyed during the call.
  // `ran` below confirms that the dialog did open and the script was called.
  Send(capture::kCapDlgVideoFormat);
  EXPECT_FALSE(DialogScript::timedOut);
  EXPECT_TRUE(DialogScript::ran);
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_EQ(g_record.hosts, 0);
  EXPECT_FALSE(g_record.running);
}

}  // namespace
}  // namespace capturetest
