// The picture source against the camera simulator: snapshot files, the colour tables and
// camera pictures and thumbnails read over the still bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link_protocol.h"
#include "picture_holder.h"
#include "picture_source.h"
#include "rgb_image.h"
#include "sim_client.h"
#include "still_channel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as bitmap fields are stored; the vector must already be large enough.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A bitmap file whose pixel k of the rows holds byte k + 1 (wrapping).
Bytes BitmapFile(int width, int height, int bits, int planes, int compression) {
  // Bits are rounded up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, four units, so 16
  // bytes a row.
  const std::uint32_t row = ((std::uint32_t(width) * bits + 31) / 32) * 4;
  Bytes b(54 + row * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, std::uint32_t(b.size()));
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  Put32(b, 18, std::uint32_t(width));
  Put32(b, 22, std::uint32_t(height));
  Put16(b, 26, std::uint32_t(planes));
  Put16(b, 28, std::uint32_t(bits));
  Put32(b, 30, std::uint32_t(compression));
  Put32(b, 34, row * height);
  // The first pixel byte, at offset 54, becomes 1. In the 5 x 3 file the values run from 1 to 48,
  // so none equals the 0 or 255 that other checks look for.
  for (std::size_t k = 54; k < b.size(); ++k) b[k] = std::uint8_t(k - 53);
  return b;
}

// Copies the block and unlocks it; freeing stays with the caller, and the handle must be valid.
// The copy can be longer than the picture, because GlobalSize reports the allocated size.
Bytes Locked(HGLOBAL h) {
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(h));
  Bytes out(p, p + GlobalSize(h));
  GlobalUnlock(h);
  return out;
}

// Copying avoids reading an integer from an address that may not be aligned. Offsets count from
// the information header, with no file header in front: width is at 4, height at 8.
std::int32_t Field32(const Bytes& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class PictureSourceTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A fatal failure in the base setup only returns from that function, so without this check the
    // steps below would run with no simulator ready.
    if (HasFatalFailure()) return;
    settings_.linkMode = kLinkModeUsb;
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    // The process id keeps test runs at the same time out of each other's files.
    dir_ = std::string(temp) + "pictora_source_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    SetDataSourceDirectory(dir_);
    while (SimNumber("count") < 2) ASSERT_GT(SimNumber("add"), 0);
    // Comes after the pictures are added, so a test that expects zero requests counts only its
    // own. At least two pictures are there by now, so indexes 0 and 1 exist.
    ASSERT_EQ(SimCommand("reset-counters"), "OK");
  }
  // The files go before the directory, because Windows removes only empty ones. Deleting a file
  // that a test never wrote merely fails and is ignored.
  void TearDown() override {
    DeleteFileA(Path("rgbtable.dat").c_str());
    DeleteFileA(Path("TEMP.BMP").c_str());
    RemoveDirectoryA(dir_.c_str());
    SetDataSourceDirectory("");
    SimTest::TearDown();
  }
  std::string Path(const char* name) const { return dir_ + "\\" + name; }
  // Replaces an existing file, so a loop can write the same name again with new content.
  void Write(const char* name, const Bytes& bytes) const {
    std::FILE* f = std::fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  std::string dir_;
};

// The simulator's source of stored picture `index`.
camsim::RgbImage Source(int index) {
  // The checks are EXPECTs because the function returns a value; if the dump cannot be read, the
  // failure is recorded and the caller still gets an image object.
  Bytes bytes;
  camsim::RgbImage image;
  std::string error;
  EXPECT_TRUE(camsim::ReadFileBytes(Sim().dump + "\\" + std::to_string(index) + ".ppm", bytes));
  EXPECT_TRUE(camsim::ParsePpm(bytes, image, error)) << error;
  return image;
}

TEST_F(PictureSourceTest, NumberBelowOneTouchesNoCamera) {
  for (int number : {0, -1}) {
    // The handle and size start with values other than the expected ones, so the checks show that
    // the call clears both even when it fails.
    HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
    DWORD size = 7;
    EXPECT_EQ(GetPicture(number, false, &h, &size), kLinkTransmission);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(size, 0u);
  }
  // No request was counted, so the number was refused before the camera was asked.
  EXPECT_EQ(SimNumber("requests"), 0);
  EXPECT_TRUE(StillPicture().Empty());
}

// The snapshot wins over the number once; the next call reads the camera again.
TEST_F(PictureSourceTest, PendingSnapshotIsUsedOnce) {
  const Bytes file = BitmapFile(5, 3, 24, 1, 0);
  Write("TEMP.BMP", file);
  SetSnapshotPending(Path("TEMP.BMP"));
  ASSERT_TRUE(SnapshotPending());
  HGLOBAL h = nullptr;
  DWORD size = 0;
  // While a snapshot is pending the number plays no part, so 99 succeeds without a request to the
  // camera.
  ASSERT_EQ(GetPicture(99, false, &h, &size), kLinkOk);
  EXPECT_FALSE(SnapshotPending());
  EXPECT_EQ(SimNumber("requests"), 0);
  ASSERT_NE(h, nullptr);
  // The bitmap in memory drops the 14-byte file header: the 102-byte file gives 88 bytes, starting
  // at the information header.
  EXPECT_EQ(size, file.size() - 14);
  const Bytes got = Locked(h);
  ASSERT_GE(got.size(), size);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + size), Bytes(file.begin() + 14, file.end()));
  GlobalFree(h);
  EXPECT_TRUE(StillPicture().Empty());

  // Picture numbers start at 1 and simulator indexes at 0, so number 1 is compared with source 0.
  ASSERT_EQ(GetPicture(1, false, &h, &size), kLinkOk);
  EXPECT_GT(SimNumber("requests"), 0);
  const camsim::RgbImage source = Source(0);
  const Bytes camera = Locked(h);
  EXPECT_EQ(Field32(camera, 4), source.width);
  EXPECT_EQ(Field32(camera, 8), source.height);
  GlobalFree(h);
}

TEST_F(PictureSourceTest, UnusableSnapshotGivesTransmissionError) {
  struct Case {
    const char* what;
    int bits, planes, compression;
  };
  const Case cases[] = {{"compressed", 24, 1, 1}, {"two planes", 24, 2, 0}, {"32 bits", 32, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("TEMP.BMP", BitmapFile(4, 4, c.bits, c.planes, c.compression));
    SetSnapshotPending(Path("TEMP.BMP"));
    HGLOBAL h = nullptr;
    DWORD size = 0;
    EXPECT_EQ(GetPicture(1, false, &h, &size), kLinkTransmission);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(SnapshotPending()) << "a Retry must read the frame again";
    EXPECT_TRUE(StillPicture().Empty());
    // A failed read leaves the snapshot pending, so it has to be cleared by hand or it would carry
    // over past this case.
    ClearSnapshotPending();
  }
  EXPECT_EQ(SimNumber("requests"), 0);
}

// 256 bytes of 255 replace the red table only; green and blue keep the identity.
TEST_F(PictureSourceTest, ColourTablesFromTheFile) {
  const Bytes file = BitmapFile(5, 3, 24, 1, 0);
  Write("rgbtable.dat", Bytes(256, 255));
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail);
    Write("TEMP.BMP", file);
    // The first round used the snapshot up, so it must be made pending again for the thumbnail.
    SetSnapshotPending(Path("TEMP.BMP"));
    HGLOBAL h = nullptr;
    DWORD size = 0;
    ASSERT_EQ(GetPicture(1, thumbnail, &h, &size), kLinkOk);
    const Bytes got = Locked(h);
    GlobalFree(h);
    const std::int32_t width = Field32(got, 4);
    const std::int32_t height = Field32(got, 8);
    EXPECT_EQ(width, thumbnail ? kThumbnailWidth : 5);
    EXPECT_EQ(height, thumbnail ? kThumbnailHeight : 3);
    const std::size_t row = (std::size_t(width) * 3 + 3) & ~std::size_t(3);
    ASSERT_EQ(size, 40 + row * height);
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = got.data() + 40 + y * row + x * 3;
        // The same pixel of the file: identity for the full picture, every k-th for the thumbnail.
        const std::int32_t sx = thumbnail ? std::min(4, (x * 5 + kThumbnailWidth - 1) / kThumbnailWidth) : x;
        // Adding the target height less one makes the integer division round up, and the cap keeps
        // it on the last of the three rows. It is the same rule StretchTo follows.
        const std::int32_t sy = thumbnail ? std::min(2, (y * 3 + kThumbnailHeight - 1) / kThumbnailHeight) : y;
        // Rows of the file are 16 bytes, 15 of pixels and one of padding. Column 4 of row 2 is at
        // 54 + 32 + 12 = 98 and holds 98 - 53 = 45.
        const std::uint8_t* s = file.data() + 54 + sy * 16 + sx * 3;
        ASSERT_EQ(p[0], s[0]) << x << "," << y;
        ASSERT_EQ(p[1], s[1]) << x << "," << y;
        // Pixels are stored blue, green, red, so the red table acts on the third byte.
        ASSERT_EQ(p[2], 255) << x << "," << y;
      }
    }
  }
}

TEST(ColourTables, LeftAloneUnlessPacked24BitRgb) {
  ColourTables tables;
  // A file that cannot be opened leaves each table as the identity, so applying them changes no
  // colour.
  LoadColourTables(tables, "Z:\\no\\such\\rgbtable.dat");
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(tables.red[i], i);
    ASSERT_EQ(tables.green[i], i);
    ASSERT_EQ(tables.blue[i], i);
  }
  // Reversed tables turn 0 into 255, so a mapped pixel stands out in a zeroed block; the identity
  // would hide whether anything happened.
  for (int i = 0; i < 256; ++i) {
    tables.red[i] = tables.green[i] = tables.blue[i] = std::uint8_t(255 - i);
  }
  // Two pixels of 24 bits take 6 bytes, padded to 8, so two rows and the header need 40 + 16 = 56
  // bytes, and 55 is one short. The 108-byte header gets a block with ample room, so its size
  // alone causes the refusal. The huge width would overflow 32 bits when multiplied by three.
  struct Case {
    const char* what;
    std::uint32_t headerSize;
    std::int32_t width, height;
    std::uint16_t planes, bits;
    std::uint32_t compression;
    std::size_t blockBytes;
    bool mapped;
  };
  const Case cases[] = {
      {"packed", 40, 2, 2, 1, 24, 0, 56, true},
      {"header 108", 108, 2, 2, 1, 24, 0, 200, false},
      {"zero width", 40, 0, 2, 1, 24, 0, 56, false},
      {"zero height", 40, 2, 0, 1, 24, 0, 56, false},
      {"two planes", 40, 2, 2, 2, 24, 0, 56, false},
      {"16 bits", 40, 2, 2, 1, 16, 0, 56, false},
      {"compressed", 40, 2, 2, 1, 24, 1, 56, false},
      {"block short of the rows", 40, 2, 2, 1, 24, 0, 55, false},
      {"huge width", 40, 0x7FFFFFFF, 2, 1, 24, 0, 56, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, c.blockBytes);
    ASSERT_NE(h, nullptr);
    auto* p = static_cast<std::uint8_t*>(GlobalLock(h));
    const PictureInfoHeader header{c.headerSize, c.width, c.height, c.planes, c.bits, c.compression, 0, 0, 0, 0, 0};
    std::memcpy(p, &header, sizeof header);
    GlobalUnlock(h);
    // The short block proves something only if Windows did not round it up to 56, so the exact
    // size is required before the call.
    ASSERT_EQ(GlobalSize(h), c.blockBytes);
    EXPECT_EQ(ApplyColourTables(tables, h), c.mapped);
    const Bytes got = Locked(h);
    GlobalFree(h);
    // Zero bytes become 255 wherever a pixel was mapped; everything else stays zero.
    EXPECT_EQ(got[40], c.mapped ? 255 : 0);
    EXPECT_EQ(got[c.blockBytes - 1], 0);  // row padding, or nothing mapped
  }
}

// The picture kept between calls must be empty after each read, so the returned handle is the only
// thing left for the caller to free.
TEST_F(PictureSourceTest, ThumbnailAndFullPictureFromTheCamera) {
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    const camsim::RgbImage source = Source(index);
    HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
    ASSERT_EQ(ReadThumbnail(index, &h), kLinkOk);
    ASSERT_NE(h, nullptr);
    Bytes got = Locked(h);
    GlobalFree(h);
    EXPECT_EQ(Field32(got, 4), kThumbnailWidth);
    EXPECT_EQ(Field32(got, 8), kThumbnailHeight);
    EXPECT_TRUE(StillPicture().Empty());

    ASSERT_EQ(ReadFullPicture(index, &h), kLinkOk);
    got = Locked(h);
    GlobalFree(h);
    EXPECT_EQ(Field32(got, 4), source.width);
    EXPECT_EQ(Field32(got, 8), source.height);
    const std::size_t row = (std::size_t(source.width) * 3 + 3) & ~std::size_t(3);
    // Only a lower bound, since the allocated block may be larger than the picture.
    EXPECT_GE(got.size(), 40 + row * source.height);
    EXPECT_TRUE(StillPicture().Empty());
  }
  // A picture the camera does not hold is a transmission error, handle cleared.
  HGLOBAL h = reinterpret_cast<HGLOBAL>(1);
  EXPECT_EQ(ReadFullPicture(SimNumber("count") + 5, &h), kLinkTransmission);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
