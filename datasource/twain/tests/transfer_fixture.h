// A source in the middle of an acquisition: a synthetic camera picture behind the picture
// reader, a camera window that records the messages the transfers send it, and helpers for the
// image triplets.
#pragma once

#include <windows.h>

#include <deque>
#include <string>
#include <vector>

#include "acquire_record.h"
#include "camera_messages.h"
#include "image_info.h"
#include "source_fixture.h"

// Channels that differ from each other, from the neighbours' and from picture to picture, so a
// shifted row, swapped bytes or the wrong picture all show.
struct Rgb {
  BYTE r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline Rgb PixelAt(int number, int x, int y) {
  return {static_cast<BYTE>(x * 3 + y * 5 + 200 + number * 17), static_cast<BYTE>(x * 7 + y + 100 + number),
          static_cast<BYTE>(x + y * 11 + 50 + number * 29)};
}

// A packed 24-bit DIB of picture `number` in movable memory, padding bytes set to 0xEE.
inline HGLOBAL MakePicture(int number, LONG width, LONG height) {
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  const HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE, sizeof(BITMAPINFOHEADER) + stride * static_cast<DWORD>(height));
  if (!handle) return nullptr;
  auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(handle));
  *header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, stride * height, 0, 0, 0, 0};
  BYTE* bits = reinterpret_cast<BYTE*>(header + 1);
  for (LONG y = 0; y < height; ++y) {
    BYTE* row = bits + static_cast<std::size_t>(height - 1 - y) * stride;  // bottom-up
    for (LONG x = 0; x < width; ++x) {
      const Rgb p = PixelAt(number, x, y);
      row[3 * x] = p.b;
      row[3 * x + 1] = p.g;
      row[3 * x + 2] = p.r;
    }
    for (DWORD i = static_cast<DWORD>(width) * 3; i < stride; ++i) row[i] = 0xEE;
  }
  GlobalUnlock(handle);
  return handle;
}

enum class Mech { Native, Memory, File };
inline constexpr Mech kMechs[] = {Mech::Native, Mech::Memory, Mech::File};
inline const char* MechName(Mech m) { return m == Mech::Native ? "native" : m == Mech::Memory ? "memory" : "file"; }

struct WindowMessage {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

class TransferTest : public SourceTest {
 protected:
  static inline std::vector<int> reads;              // picture numbers the reader was asked for
  static inline std::deque<LinkResult> readResults;  // failures to give before succeeding
  static inline LONG pictureWidth = 640;
  static inline LONG pictureHeight = 480;
  static inline std::vector<WindowMessage> messages;
  static inline std::deque<int> boxAnswers;

  // As the camera link's reader does: the previous picture goes, the new one comes with its size.
  static LinkResult Reader(HWND, AcquireRecordData& record) {
    reads.push_back(record.pictureNumber);
    if (record.picture) GlobalFree(record.picture);
    record.picture = nullptr;
    if (!readResults.empty()) {
      const LinkResult result = readResults.front();
      readResults.pop_front();
      if (result != kLinkOk) return result;
    }
    record.picture = MakePicture(record.pictureNumber, pictureWidth, pictureHeight);
    record.xResolution = record.yResolution = 100;
    record.left = record.top = 0;
    record.width = pictureWidth;
    record.height = pictureHeight;
    return kLinkOk;
  }

  static LRESULT CALLBACK CameraWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg >= WM_CAM_ACQUIRE_BEGIN && msg <= WM_CAM_READY) {
      messages.push_back({msg, wParam, lParam});
      return 0;
    }
    return DefWindowProcA(window, msg, wParam, lParam);
  }

  static int AnsweringBox(HWND, const char*, const char*, UINT type) {
    boxes.push_back(type);
    if (boxAnswers.empty()) return IDCANCEL;
    const int answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
  }

  void SetUp() override {
    SourceTest::SetUp();
    reads.clear();
    readResults.clear();
    messages.clear();
    boxAnswers.clear();
    pictureWidth = 640;
    pictureHeight = 480;
    SetPictureReader(Reader);
    SetMessageBoxProc(AnsweringBox);
    static const ATOM windowClass = [] {
      WNDCLASSA c{};
      c.lpfnWndProc = CameraWindowProc;
      c.hInstance = GetModuleHandleA(nullptr);
      c.lpszClassName = "TransferTestCamera";
      return RegisterClassA(&c);
    }();
    ASSERT_NE(windowClass, 0);
    Pictora().core.window = CreateWindowA("TransferTestCamera", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          GetModuleHandleA(nullptr), nullptr);
    cameraWindow = Pictora().core.window;
    ASSERT_NE(cameraWindow, nullptr);
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // Tests run side by side: each has its own file.
    scratchFile = std::string(temp) + "pictora_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".tif";
  }

  void TearDown() override {
    DeleteFileA(scratchFile.c_str());
    SetPictureReader(nullptr);
    SetPictureCounter(nullptr);
    SourceTest::TearDown();  // destroys the window and frees a picture left in the record
  }

  // A fresh load for the next case of a table, with the same camera window.
  void Restart() {
    Pictora().core.window = nullptr;
    ResetPictoraSource();
    Pictora().core.window = cameraWindow;
    reads.clear();
    readResults.clear();
    messages.clear();
    boxes.clear();
    boxAnswers.clear();
  }

  // The camera window's Acquire in an enabled source: the selection and `pending`, then the
  // announcement, which the source manager accepts and which moves the source to state 6.
  void Select(const std::vector<int>& numbers, TW_INT16 pending = 0) {
    Enter(kState5, pending ? pending : static_cast<TW_INT16>(numbers.size()));
    for (std::size_t i = 0; i < numbers.size(); ++i) SelectedPictures[i] = numbers[i];
    SelectedCount = static_cast<std::int32_t>(numbers.size());
    PictureCursor = 0;
    ASSERT_EQ(NotifyXferReady(), TWRC_SUCCESS);
    ASSERT_EQ(State(), kState6);
  }

  TW_UINT16 Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) { return Call(DG_IMAGE, dat, msg, data); }
  TW_UINT16 Info(TW_IMAGEINFO& info) { return Image(DAT_IMAGEINFO, MSG_GET, &info); }
  TW_UINT16 Native(TW_HANDLE& handle) { return Image(DAT_IMAGENATIVEXFER, MSG_GET, &handle); }
  TW_UINT16 Memory(TW_IMAGEMEMXFER& xfer) { return Image(DAT_IMAGEMEMXFER, MSG_GET, &xfer); }
  TW_UINT16 File(const std::string& name, TW_UINT16 format = TWFF_TIFF) {
    TW_SETUPFILEXFER setup{};
    name.copy(setup.FileName, sizeof setup.FileName - 1);
    setup.Format = format;
    Pictora().core.FileXferSetup = setup;
    return Image(DAT_IMAGEFILEXFER, MSG_GET, nullptr);
  }
  TW_UINT16 EndXfer(TW_INT16* count = nullptr) {
    TW_PENDINGXFERS pending{};
    const TW_UINT16 rc = Control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    if (count) *count = static_cast<TW_INT16>(pending.Count);
    return rc;
  }

  // One transfer call; a native DIB is freed, a memory strip goes to a 65,536-byte buffer.
  TW_UINT16 TransferOnce(Mech mech) {
    switch (mech) {
      case Mech::Native: {
        TW_HANDLE dib = nullptr;
        const TW_UINT16 rc = Native(dib);
        if (dib) GlobalFree(dib);
        return rc;
      }
      case Mech::Memory: {
        stripBuffer.assign(65536, 0);
        TW_IMAGEMEMXFER xfer = PointerBuffer(stripBuffer.data(), 65536);
        return Memory(xfer);
      }
      case Mech::File: return File(scratchFile);
    }
    return TWRC_FAILURE;
  }
  // A whole picture: memory strips up to the last.
  TW_UINT16 TransferWhole(Mech mech) {
    TW_UINT16 rc = TransferOnce(mech);
    for (int strip = 0; mech == Mech::Memory && rc == TWRC_SUCCESS && strip < 1000; ++strip) rc = TransferOnce(mech);
    return rc;
  }

  static TW_IMAGEMEMXFER PointerBuffer(void* memory, TW_UINT32 length) {
    TW_IMAGEMEMXFER xfer{};
    xfer.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, length, memory};
    return xfer;
  }

  std::vector<WindowMessage> Sent(UINT msg) const {
    std::vector<WindowMessage> found;
    for (const WindowMessage& m : messages) {
      if (m.msg == msg) found.push_back(m);
    }
    return found;
  }
  std::vector<WPARAM> ProgressValues() const {
    std::vector<WPARAM> values;
    for (const WindowMessage& m : Sent(WM_CAM_TRANSFER_PROGRESS)) values.push_back(m.wParam);
    return values;
  }
  // The messages in the order sent, progress left out.
  std::vector<UINT> Milestones() const {
    std::vector<UINT> order;
    for (const WindowMessage& m : messages) {
      if (m.msg != WM_CAM_TRANSFER_PROGRESS) order.push_back(m.msg);
    }
    return order;
  }

  // Checks `pixels` rows (red first, `stride` apart) against picture `number` from row `top`.
  static void ExpectRgbRows(const BYTE* pixels, DWORD stride, int number, LONG width, LONG top, LONG rows) {
    for (LONG y = 0; y < rows; ++y) {
      for (LONG x = 0; x < width; ++x) {
        const BYTE* p = pixels + static_cast<std::size_t>(y) * stride + 3 * x;
        ASSERT_EQ((Rgb{p[0], p[1], p[2]}), PixelAt(number, x, top + y)) << "pixel " << x << "," << top + y;
      }
    }
  }

  HWND cameraWindow = nullptr;
  std::string scratchFile;
  std::vector<BYTE> stripBuffer;
};
