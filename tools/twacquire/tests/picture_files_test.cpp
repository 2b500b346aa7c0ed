// The files twacquire keeps: strips placed by their offsets whatever order they come in, rows
// padded or not, and nothing taken from past a strip's buffer; native DIBs as bitmap files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "picture_files.h"

namespace twacquire {
namespace {

std::vector<std::uint8_t> Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Pixel (x, y) of a 5 x 7 picture, red first.
std::uint8_t Channel(std::uint32_t x, std::uint32_t y, int c) { return static_cast<std::uint8_t>(10 * y + 3 * x + c); }

// Rows top..top+rows of the picture, `stride` bytes apart, padding 0xEE.
std::vector<std::uint8_t> StripOf(std::uint32_t top, std::uint32_t rows, std::uint32_t stride) {
  std::vector<std::uint8_t> bytes(std::size_t{rows} * stride, 0xEE);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      for (int c = 0; c < 3; ++c) bytes[r * stride + 3 * x + c] = Channel(x, top + r, c);
    }
  }
  return bytes;
}

TEST(StripPictureTest, StripsLandWhereTheirOffsetsSay) {
  StripPicture picture;
  // Out of order, with 16-byte rows for 15 bytes of pixels, the last strip short.
  for (const std::uint32_t top : {3u, 0u, 6u}) {
    const std::uint32_t rows = top == 6 ? 1 : 3;
    const auto strip = StripOf(top, rows, 16);
    ASSERT_TRUE(picture.Add(strip.data(), strip.size(), {16, 5, rows, 0, top})) << top;
  }
  EXPECT_EQ(picture.width(), 5u);
  EXPECT_EQ(picture.height(), 7u);
  EXPECT_EQ(picture.MissingRows(), 0u);
  for (std::uint32_t y = 0; y < 7; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_EQ(picture.pixels()[(y * 5 + x) * 3 + c], Channel(x, y, c)) << x << "," << y;
    }
  }

  const auto file = std::filesystem::path(::testing::TempDir()) / "twacquire_strips.ppm";
  ASSERT_TRUE(picture.WritePnm(file.string()));
  const auto bytes = Contents(file);
  const std::string head = "P6\n5 7\n255\n";
  ASSERT_EQ(bytes.size(), head.size() + 105);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_TRUE(std::equal(picture.pixels().begin(), picture.pixels().end(), bytes.begin() + head.size()));
  std::filesystem::remove(file);
}

TEST(StripPictureTest, StripsThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    std::size_t bufferBytes;
    StripInfo strip;
  };
  const Case cases[] = {
      {"more rows than the buffer holds", 47, {16, 5, 3, 0, 0}},
      {"rows shorter than their pixels", 48, {14, 5, 3, 0, 0}},
      {"no columns", 48, {16, 0, 3, 0, 0}},
      {"too far down", 48, {16, 5, 3, 0, StripPicture::kMaxSide - 2}},
      {"too far right", 48, {16, 5, 3, StripPicture::kMaxSide - 4, 0}},
      {"row count that wraps", 48, {16, 5, 0x80000000u, 0, 0}},
  };
  const auto strip = StripOf(0, 3, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripPicture picture;
    EXPECT_FALSE(picture.Add(strip.data(), c.bufferBytes, c.strip));
    EXPECT_EQ(picture.height(), 0u) << "nothing placed";
  }
  StripPicture picture;
  ASSERT_TRUE(picture.Add(strip.data(), 48, {16, 5, 3, 0, 4}));
  EXPECT_EQ(picture.MissingRows(), 4u) << "rows 0 to 3 never came";
}

// Grey and 1-bit strips: rows of packed bytes, PGM keeping 0 black and PBM 1, so the file
// turns the pixels over for a source of the other flavor.
TEST(StripPictureTest, GreyAndOneBitPicturesByTheirFlavor) {
  struct Case {
    int bits;
    bool zeroIsBlack;
    const char* head;
    bool turned;  // the file holds the pixels inverted
  };
  const Case cases[] = {
      {8, true, "P5\n12 2\n255\n", false},
      {8, false, "P5\n12 2\n255\n", true},
      {1, true, "P4\n12 2\n", true},
      {1, false, "P4\n12 2\n", false},
  };
  const auto file = std::filesystem::path(::testing::TempDir()) / "twacquire_strips.pnm";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, zero is black " << c.zeroIsBlack);
    // 12 x 2 pixels in two strips side by side, the left one 8 columns wide, rows padded to 8 bytes.
    const std::size_t row = c.bits == 8 ? 12 : 2;
    std::vector<std::uint8_t> expected(row * 2);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(0x31 * (i + 1));
    if (c.bits == 1) {
      for (std::size_t y = 0; y < 2; ++y) expected[y * row + 1] &= 0xF0;  // 4 columns of the second byte
    }
    StripPicture picture(c.bits);
    const std::size_t leftBytes = c.bits == 8 ? 8 : 1;
    std::vector<std::uint8_t> left(16, 0xEE), right(16, 0xEE);
    for (std::size_t y = 0; y < 2; ++y) {
      std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(y * row), leftBytes, left.begin() + 8 * y);
      std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(y * row + leftBytes), row - leftBytes,
                  right.begin() + 8 * y);
      if (c.bits == 1) right[8 * y] &= 0xF0;
    }
    ASSERT_TRUE(picture.Add(right.data(), right.size(), {8, 4, 2, 8, 0}));
    ASSERT_TRUE(picture.Add(left.data(), left.size(), {8, 8, 2, 0, 0}));
    EXPECT_EQ(picture.MissingRows(), 0u);
    EXPECT_EQ(picture.pixels(), expected);
    EXPECT_STREQ(picture.Extension(), c.bits == 8 ? ".pgm" : ".pbm");

    ASSERT_TRUE(picture.WritePnm(file.string(), c.zeroIsBlack));
    const auto bytes = Contents(file);
    const std::string head = c.head;
    ASSERT_EQ(bytes.size(), head.size() + expected.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(bytes[head.size() + i], c.turned ? static_cast<std::uint8_t>(~expected[i]) : expected[i]) << i;
    }
    std::filesystem::remove(file);
  }
  // A 1-bit strip that starts inside a byte, and a depth the files do not take.
  const std::vector<std::uint8_t> strip(16, 0);
  StripPicture oneBit(1), sixteen(16);
  EXPECT_FALSE(oneBit.Add(strip.data(), strip.size(), {8, 4, 2, 4, 0}));
  EXPECT_FALSE(sixteen.Add(strip.data(), strip.size(), {8, 4, 2, 0, 0}));
  EXPECT_EQ(oneBit.height() + sixteen.height(), 0u);
}

// A packed DIB: header, `colours` table entries, bottom-up rows padded to 4 bytes.
std::vector<std::uint8_t> Dib(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t colours) {
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * bits + 31) / 32 * 4;
  std::vector<std::uint8_t> dib(40 + 4 * colours + row * static_cast<std::uint32_t>(height), 0x5A);
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) dib[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 40, 4);
  put(4, static_cast<std::uint32_t>(width), 4);
  put(8, static_cast<std::uint32_t>(height), 4);
  put(12, 1, 2);
  put(14, bits, 2);
  put(16, 0, 4);
  put(32, 0, 4);
  return dib;
}

TEST(BitmapFileTest, NativeDibsBecomeBitmapFiles) {
  struct Case {
    std::int32_t width, height;
    std::uint16_t bits;
    std::uint32_t colours;
    std::uint32_t pixelOffset;
  };
  const auto file = std::filesystem::path(::testing::TempDir()) / "twacquire_native.bmp";
  for (const Case c : {Case{640, 480, 24, 0, 54}, Case{3, 2, 24, 0, 54}, Case{5, 3, 8, 256, 1078}}) {
    SCOPED_TRACE(c.bits);
    const auto dib = Dib(c.width, c.height, c.bits, c.colours);
    ASSERT_TRUE(WriteDibAsBitmapFile(dib.data(), dib.size(), file.string()));
    const auto bytes = Contents(file);
    ASSERT_EQ(bytes.size(), 14 + dib.size());
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(bytes[2] | bytes[3] << 8 | bytes[4] << 16, static_cast<int>(bytes.size()));
    EXPECT_EQ(bytes[10] | bytes[11] << 8, static_cast<int>(c.pixelOffset));
    EXPECT_TRUE(std::equal(dib.begin(), dib.end(), bytes.begin() + 14));
    std::filesystem::remove(file);
  }
  // A block its own header says is larger than it is gives no file.
  auto dib = Dib(640, 480, 24, 0);
  EXPECT_FALSE(WriteDibAsBitmapFile(dib.data(), dib.size() - 1, file.string()));
  EXPECT_FALSE(WriteDibAsBitmapFile(dib.data(), 39, file.string()));
  dib[16] = 1;  // compressed
  EXPECT_FALSE(WriteDibAsBitmapFile(dib.data(), dib.size(), file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace twacquire
