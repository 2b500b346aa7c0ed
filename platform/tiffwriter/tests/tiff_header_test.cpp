// Files made of our header and rows must read back in libtiff's tiffinfo and tiffdump and in
// ImageMagick with their size, resolution, sample layout and pixels: the layout is checked by
// independent readers, not against itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tiff_header.h"

namespace hbtiff {
namespace {

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

class TiffReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"tiffinfo", "tiffdump", "convert"}) {
      if (!Have(p)) GTEST_SKIP() << p << " not found";
    }
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tiff_header_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "picture.tif").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Header, then the rows, as the data source writes them.
  void Write(const HeaderRequest& request, const std::vector<std::uint8_t>& rows) {
    HeaderBytes header{};
    ASSERT_EQ(ComposeHeader(request, header), HeaderError::None);
    std::ofstream out(file_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
  }

  std::filesystem::path dir_;
  std::string file_;
};

// Every pixel different from its neighbours, so a shifted or mis-strided row shows.
std::vector<std::uint8_t> Pattern(int width, int height) {
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rows.push_back(static_cast<std::uint8_t>(x * 7 + y));
      rows.push_back(static_cast<std::uint8_t>(y * 13 + 1));
      rows.push_back(static_cast<std::uint8_t>(x + y * 3 + 2));
    }
  }
  return rows;
}

struct Size {
  int width, height, xDpi, yDpi;
};

TEST_F(TiffReadersTest, SizeResolutionSamplesAndPixels) {
  // The camera's picture, a row wider than 2,048 bytes, odd widths that no reader may pad, one pixel.
  for (const Size s : {Size{640, 480, 100, 100}, Size{800, 592, 100, 100}, Size{3, 2, 300, 150},
                       Size{1, 1, 72, 72}, Size{683, 5, 100, 100}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    const auto rows = Pattern(s.width, s.height);
    Write({s.width, s.height, s.xDpi, s.yDpi, 24, 0}, rows);

    // -D reads the strip, so a short or misplaced strip is an error.
    const std::string info = Shell("tiffinfo -D '" + file_ + "' 2>&1");
    const std::string w = std::to_string(s.width), h = std::to_string(s.height);
    for (const std::string& line :
         {"Image Width: " + w + " Image Length: " + h,
          "Resolution: " + std::to_string(s.xDpi) + ", " + std::to_string(s.yDpi) + " pixels/inch",
          std::string("Bits/Sample: 8"), std::string("Compression Scheme: None"),
          std::string("Photometric Interpretation: RGB color"), std::string("Samples/Pixel: 3"),
          "Rows/Strip: " + h, std::string("Planar Configuration: single image plane")}) {
      EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    }
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_EQ(info.find("arning"), std::string::npos) << info;

    const std::string dump = Shell("tiffdump '" + file_ + "' 2>&1");
    EXPECT_NE(dump.find("StripOffsets (273) LONG (4) 1<192>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("StripByteCounts (279) LONG (4) 1<" + std::to_string(rows.size()) + ">"), std::string::npos)
        << dump;

    const std::string pixels = Shell("convert '" + file_ + "' -depth 8 rgb:- 2>/dev/null");
    EXPECT_EQ(pixels, std::string(rows.begin(), rows.end()));
    EXPECT_EQ(Shell("identify -format '%w %h %z %[channels]' '" + file_ + "' 2>&1"), w + " " + h + " 8 srgb");
  }
}

TEST(TiffHeaderTest, RefusesWhatItCannotDescribe) {
  struct Case {
    HeaderRequest request;
    HeaderError error;
  };
  // 1 x 1,431,655,701 is the tallest strip the 32-bit offsets and counts hold after the header.
  const Case cases[] = {
      {{0, 480, 100, 100, 24, 0}, HeaderError::BadSize},
      {{640, -480, 100, 100, 24, 0}, HeaderError::BadSize},
      {{640, 480, 100, 100, 4, 0}, HeaderError::BadDepth},
      {{640, 480, 100, 100, 24, 0, true}, HeaderError::BadPhotometric},
      {{640, 480, 100, 100, 32, 0}, HeaderError::BadDepth},
      {{640, 480, 100, 100, 24, 1}, HeaderError::BadCompression},
      {{640, 480, 0, 100, 24, 0}, HeaderError::BadResolution},
      {{640, 480, 100, -1, 24, 0}, HeaderError::BadResolution},
      {{65536, 65536, 100, 100, 24, 0}, HeaderError::TooLarge},
      {{1, 1431655702, 100, 100, 24, 0}, HeaderError::TooLarge},
      {{1, 1431655701, 100, 100, 24, 0}, HeaderError::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request.width) + "x" + std::to_string(c.request.height));
    HeaderBytes out{};
    out.fill(0xAB);
    EXPECT_EQ(ComposeHeader(c.request, out), c.error);
    if (c.error != HeaderError::None) {
      EXPECT_EQ(out[0], 0xAB) << "written although refused";
    }
  }
  HeaderLayout layout;
  ASSERT_EQ(PlanHeader({1, 1431655701, 100, 100, 24, 0}, layout), HeaderError::None);
  EXPECT_EQ(layout.fileBytes, 0xFFFFFFFFu);
  ASSERT_EQ(PlanHeader({3, 2, 100, 100, 24, 0}, layout), HeaderError::None);
  EXPECT_EQ(layout.rowBytes, 9u);
  EXPECT_EQ(layout.stripBytes, 18u);
  EXPECT_EQ(layout.fileBytes, 210u);
  // A bilevel row ends on a byte: 9 pixels take 2.
  ASSERT_EQ(PlanHeader({9, 2, 100, 100, 1, 0}, layout), HeaderError::None);
  EXPECT_EQ(layout.rowBytes, 2u);
  ASSERT_EQ(PlanHeader({9, 2, 100, 100, 8, 0}, layout), HeaderError::None);
  EXPECT_EQ(layout.rowBytes, 9u);
}

// Grey and bilevel files, with 0 black or white: the readers name the interpretation, and the
// grey levels they hand back are those the rows mean.
TEST_F(TiffReadersTest, GreyAndBilevelReadAsTheirInterpretation) {
  struct Case {
    int bits;
    bool whiteIsZero;
    const char* photometric;
  };
  const int width = 11, height = 3;  // a bilevel row of 11 pixels ends inside its second byte
  for (const Case c : {Case{8, false, "min-is-black"}, Case{8, true, "min-is-white"}, Case{1, false, "min-is-black"},
                       Case{1, true, "min-is-white"}}) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.whiteIsZero ? " white is zero" : " black is zero"));
    std::vector<std::uint8_t> rows;
    std::string grey;  // what a reader must see, 0 black
    for (int y = 0; y < height; ++y) {
      std::uint8_t packed[2] = {};
      for (int x = 0; x < width; ++x) {
        const auto value = static_cast<std::uint8_t>(x * 23 + y * 5);
        if (c.bits == 8) {
          rows.push_back(value);
          grey.push_back(static_cast<char>(c.whiteIsZero ? 255 - value : value));
        } else {
          const bool one = (x + y) % 3 == 0;
          if (one) packed[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
          grey.push_back(static_cast<char>(one != c.whiteIsZero ? 255 : 0));
        }
      }
      if (c.bits == 1) rows.insert(rows.end(), packed, packed + 2);
    }
    Write({width, height, 100, 100, c.bits, 0, c.whiteIsZero}, rows);
    const std::string info = Shell("tiffinfo -D '" + file_ + "' 2>&1");
    for (const std::string& line : {"Bits/Sample: " + std::to_string(c.bits), std::string("Samples/Pixel: 1"),
                                    std::string("Photometric Interpretation: ") + c.photometric}) {
      EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    }
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    EXPECT_EQ(Shell("convert '" + file_ + "' -depth 8 gray:- 2>/dev/null"), grey);
  }
}

}  // namespace
}  // namespace hbtiff
