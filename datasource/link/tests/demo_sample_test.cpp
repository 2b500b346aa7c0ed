// The demonstration samples: JPEG files beside the data source decoded into packed bitmaps, and
// the transfers' reader in demonstration mode. The build puts the five samples beside this
// program, and in demo_sample_test\picture\0.jpg a 7 x 5 picture: the top two rows red, the
// rest blue, the last column green.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "picture_holder.h"
#include "picture_source.h"
#include "picture_transfer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of('\\'));
}

Bytes Locked(HGLOBAL h) {
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(h));
  if (p == nullptr) return {};
  Bytes out(p, p + GlobalSize(h));
  GlobalUnlock(h);
  return out;
}

PictureInfoHeader HeaderOf(const Bytes& b) {
  PictureInfoHeader header{};
  if (b.size() >= sizeof header) std::memcpy(&header, b.data(), sizeof header);
  return header;
}

struct Bgr {
  int b, g, r;
};

// Pixel (x, y) counted from the top left of a bottom-up 24-bit DIB.
Bgr PixelOf(const Bytes& dib, int x, int y) {
  const PictureInfoHeader h = HeaderOf(dib);
  const std::size_t row = (std::size_t(h.width) * 3 + 3) & ~std::size_t(3);
  const std::size_t at = sizeof h + row * std::size_t(h.height - 1 - y) + 3 * std::size_t(x);
  return {dib[at], dib[at + 1], dib[at + 2]};
}

void ExpectNear(const Bgr& got, const Bgr& want, const char* what) {
  constexpr int kJpegSlack = 24;
  EXPECT_LE(std::abs(got.b - want.b), kJpegSlack) << what << " blue " << got.b;
  EXPECT_LE(std::abs(got.g - want.g), kJpegSlack) << what << " green " << got.g;
  EXPECT_LE(std::abs(got.r - want.r), kJpegSlack) << what << " red " << got.r;
}

class DemoSampleTest : public testing::Test {
 protected:
  void SetUp() override { SetDataSourceDirectory(ProgramFolder()); }
  void TearDown() override {
    SetDataSourceDirectory("");
    TheApp().demo = 0;
  }
};

TEST_F(DemoSampleTest, SamplesArePackedBitmapsOfTheirFilesSize) {
  struct Case {
    const char* name;
    LinkResult (*load)(int, HGLOBAL*);
    std::int32_t width, height;
  };
  const Case cases[] = {{"picture", LoadDemoPicture, 640, 480}, {"thumbnail", LoadDemoThumbnail, 80, 60}};
  for (const Case& c : cases) {
    for (int n = 0; n < kDemoPictureCount; ++n) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(n));
      HGLOBAL picture = reinterpret_cast<HGLOBAL>(1);  // cleared by the loader
      ASSERT_EQ(c.load(n, &picture), kLinkOk);
      ASSERT_NE(picture, nullptr);
      EXPECT_EQ(GlobalFlags(picture) & GMEM_LOCKCOUNT, 0u);
      const Bytes dib = Locked(picture);
      GlobalFree(picture);
      const PictureInfoHeader h = HeaderOf(dib);
      EXPECT_EQ(h.size, 40u);
      EXPECT_EQ(h.width, c.width);
      EXPECT_EQ(h.height, c.height);  // positive: bottom row first
      EXPECT_EQ(h.planes, 1);
      EXPECT_EQ(h.bitCount, 24);
      EXPECT_EQ(h.compression, 0u);
      EXPECT_EQ(h.sizeImage, std::uint32_t(c.width * 3 * c.height));
      EXPECT_GE(dib.size(), 40 + std::size_t(c.width) * 3 * c.height);
    }
  }
}

// Sample 0 is the colour bars over the grey ramp: white on the left, red sixth, black last; the
// ramp below runs from dark to light.
TEST_F(DemoSampleTest, PictureRowsAndChannelsAreInBitmapOrder) {
  HGLOBAL picture = nullptr;
  ASSERT_EQ(LoadDemoPicture(0, &picture), kLinkOk);
  const Bytes dib = Locked(picture);
  GlobalFree(picture);
  ExpectNear(PixelOf(dib, 40, 60), {255, 255, 255}, "white bar");
  ExpectNear(PixelOf(dib, 200, 60), {255, 255, 0}, "cyan bar");
  ExpectNear(PixelOf(dib, 440, 60), {0, 0, 255}, "red bar");
  ExpectNear(PixelOf(dib, 520, 60), {255, 0, 0}, "blue bar");
  ExpectNear(PixelOf(dib, 600, 60), {0, 0, 0}, "black bar");
  const Bgr dark = PixelOf(dib, 20, 420);
  const Bgr light = PixelOf(dib, 620, 420);
  EXPECT_LT(dark.g + 150, light.g) << "ramp from " << dark.g << " to " << light.g;
}

// A width of 7 makes 21-byte rows padded to 24: the padding stays 0 and every row starts where
// a bitmap's row does.
TEST_F(DemoSampleTest, RowsOfAnOddWidthArePadded) {
  SetDataSourceDirectory(ProgramFolder() + "\\demo_sample_test");
  HGLOBAL picture = nullptr;
  ASSERT_EQ(LoadDemoPicture(0, &picture), kLinkOk);
  const Bytes dib = Locked(picture);
  GlobalFree(picture);
  const PictureInfoHeader h = HeaderOf(dib);
  ASSERT_EQ(h.width, 7);
  ASSERT_EQ(h.height, 5);
  ASSERT_EQ(dib.size(), 40u + 24 * 5);
  for (int y = 0; y < 5; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    for (int x = 0; x < 6; ++x) ExpectNear(PixelOf(dib, x, y), y < 2 ? Bgr{0, 0, 255} : Bgr{255, 0, 0}, "left");
    ExpectNear(PixelOf(dib, 6, y), {0, 255, 0}, "last column");
    for (std::size_t i = 21; i < 24; ++i) EXPECT_EQ(dib[40 + 24 * std::size_t(y) + i], 0) << i;
  }
}

TEST_F(DemoSampleTest, MissingOrUnreadableSamplesGiveMinusOne) {
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
  const std::string folder = std::string(temp) + "pictora_demo_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  CreateDirectoryA((folder + "\\picture").c_str(), nullptr);
  const std::string notJpeg = folder + "\\picture\\0.jpg";
  const std::string empty = folder + "\\picture\\1.jpg";
  for (const auto& [path, text] : {std::pair{notJpeg, std::string("no picture here\n")}, std::pair{empty, std::string()}}) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  SetDataSourceDirectory(folder);
  struct Case {
    const char* name;
    LinkResult (*load)(int, HGLOBAL*);
    int n;
  };
  const Case cases[] = {
      {"not a JPEG file", LoadDemoPicture, 0}, {"empty file", LoadDemoPicture, 1},
      {"no such picture", LoadDemoPicture, 2}, {"no thumbnail folder", LoadDemoThumbnail, 0},
      {"negative number", LoadDemoPicture, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HGLOBAL picture = reinterpret_cast<HGLOBAL>(1);
    EXPECT_EQ(c.load(c.n, &picture), kLinkNoMemory);
    EXPECT_EQ(picture, nullptr);
  }
  DeleteFileA(notJpeg.c_str());
  DeleteFileA(empty.c_str());
  RemoveDirectoryA((folder + "\\picture").c_str());
  RemoveDirectoryA(folder.c_str());
}

// The loader joins whatever apartment the thread is in and leaves it as it found it.
TEST_F(DemoSampleTest, ComIsLeftAsTheThreadHadIt) {
  HGLOBAL picture = nullptr;
  ASSERT_EQ(LoadDemoThumbnail(1, &picture), kLinkOk);
  GlobalFree(picture);
  // Nothing left initialised: a multithreaded apartment is still free to start.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  picture = nullptr;
  EXPECT_EQ(LoadDemoThumbnail(2, &picture), kLinkOk);  // inside the other kind of apartment
  GlobalFree(picture);
  CoUninitialize();
  // ... and ended: the thread takes a single-threaded apartment afresh.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  CoUninitialize();
}

std::vector<std::string> statusTexts;
void RecordStatus(const char* text, int) { statusTexts.push_back(text); }

// Demonstration pictures go out as loaded: the adjustments of the record are not applied.
TEST_F(DemoSampleTest, TransferReaderTakesTheSampleUnadjusted) {
  TheApp().demo = 1;
  int count = 0;
  ASSERT_EQ(CountPicturesForTransfer(&count), kLinkOk);
  EXPECT_EQ(count, kDemoPictureCount);

  AcquireRecordData record;
  record.pictureNumber = 4;
  record.left = record.top = 9;
  record.width = record.height = 1;
  record.adjust.negative = 1;
  record.adjust.brightness = 50;
  record.adjust.mirror = 1;
  record.picture = GlobalAlloc(GMEM_MOVEABLE, 16);  // the previous picture, freed by the read
  statusTexts.clear();
  SetTransferStatusProc(RecordStatus);
  ASSERT_EQ(ReadPictureForTransfer(nullptr, record), kLinkOk);
  ASSERT_NE(record.picture, nullptr);
  EXPECT_EQ(record.left, 0);
  EXPECT_EQ(record.top, 0);
  EXPECT_EQ(record.width, 640);
  EXPECT_EQ(record.height, 480);
  EXPECT_EQ(record.xResolution, 100);
  EXPECT_EQ(record.yResolution, 100);
  EXPECT_EQ(statusTexts, (std::vector<std::string>{"Reading picture 5...", "Ready"}));
  HGLOBAL sample = nullptr;
  ASSERT_EQ(LoadDemoPicture(4, &sample), kLinkOk);
  EXPECT_TRUE(Locked(record.picture) == Locked(sample)) << "the transfer's picture differs from the sample";
  GlobalFree(sample);

  // A sixth sample does not exist: -1 and no picture, the old one freed all the same.
  record.pictureNumber = kDemoPictureCount;
  EXPECT_EQ(ReadPictureForTransfer(nullptr, record), kLinkNoMemory);
  EXPECT_EQ(record.picture, nullptr);
  SetTransferStatusProc(nullptr);
}

// A snapshot of the video window goes out in demonstration mode too, not a sample in its place.
TEST_F(DemoSampleTest, PendingSnapshotWinsOverTheSamples) {
  TheApp().demo = 1;
  constexpr int kWidth = 6, kHeight = 4;
  constexpr std::uint32_t kRow = (kWidth * 3 + 3) & ~3u;
  Bytes file(14 + 40 + kRow * kHeight, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&file[at], &v, 4); };
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&file[at], &v, 2); };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<std::uint32_t>(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, kWidth);
  put32(22, kHeight);
  put16(26, 1);
  put16(28, 24);
  for (std::size_t i = 54; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string path = std::string(temp) + "pictora_snapshot_" + std::to_string(GetCurrentProcessId()) + ".bmp";
  HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(out, file.data(), static_cast<DWORD>(file.size()), &written, nullptr);
  CloseHandle(out);
  ASSERT_EQ(written, file.size());

  SetSnapshotPending(path);
  AcquireRecordData record;
  record.pictureNumber = 0;
  ASSERT_EQ(ReadPictureForTransfer(nullptr, record), kLinkOk);
  DeleteFileA(path.c_str());
  EXPECT_FALSE(SnapshotPending());
  ASSERT_NE(record.picture, nullptr);
  EXPECT_EQ(record.width, kWidth);
  EXPECT_EQ(record.height, kHeight);
  const Bytes got = Locked(record.picture);
  ASSERT_GE(got.size(), sizeof(PictureInfoHeader) + kRow * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = 54 + kRow * std::size_t(kHeight - 1 - y) + 3 * std::size_t(x);
      const Bgr want{file[at], file[at + 1], file[at + 2]};
      const Bgr pixel = PixelOf(got, x, y);
      EXPECT_TRUE(pixel.b == want.b && pixel.g == want.g && pixel.r == want.r) << x << "," << y;
    }
  }
  GlobalFree(record.picture);
}

}  // namespace
