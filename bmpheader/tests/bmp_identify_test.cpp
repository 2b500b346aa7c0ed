// Files made of our header and rows must open in ImageMagick with the right size, depth and
// pixels: the header layout is checked against an independent reader, not against itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bmp_file_header.h"

namespace hbbmp {
namespace {

std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

class IdentifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v " IDENTIFY_PROGRAM).empty()) GTEST_SKIP() << "ImageMagick identify not found";
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("bmp_identify_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes header + rows (bottom-up), returns identify's answer for the format given.
  std::string WriteAndIdentify(const HeaderRequest& request, std::span<const PaletteColour> palette,
                               const std::vector<std::uint8_t>& rows, const char* format) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(ComposeHeader(request, palette, bytes), HeaderError::None);
    bytes.insert(bytes.end(), rows.begin(), rows.end());
    const auto file = dir_ / "picture.bmp";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return RunCommand(std::string(IDENTIFY_PROGRAM " -format '") + format + "' '" + file.string() + "' 2>&1");
  }

  std::filesystem::path dir_;
};

TEST_F(IdentifyTest, TrueColourSizeDepthAndPixels) {
  // 3 x 2 at 24 bits: 12-byte rows, the first row in the file is the bottom one.
  const std::vector<std::uint8_t> rows{
      0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0,              // bottom: red, green, blue
      255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0,        // top: white, black, grey
  };
  EXPECT_EQ(WriteAndIdentify({3, 2, 300, 300, 24}, {}, rows,
                             "%m %w %h %z %[pixel:p{0,0}] %[pixel:p{0,1}] %[pixel:p{2,1}]"),
            "BMP3 3 2 8 srgb(255,255,255) srgb(255,0,0) srgb(0,0,255)");
}

TEST_F(IdentifyTest, PaletteColoursAndResolution) {
  std::vector<PaletteColour> palette(256);
  palette[1] = {255, 0, 0, 0};
  palette[2] = {0, 0, 255, 0};
  const std::vector<std::uint8_t> rows{
      1, 1, 2, 2, 0, 0, 0, 0,  // bottom: red, red, blue, blue, black (5 wide, padded to 8)
      2, 0, 0, 0, 1, 0, 0, 0,  // top: blue, black, black, black, red
  };
  EXPECT_EQ(WriteAndIdentify({5, 2, 300, 300, 8}, palette, rows,
                             "%m %w %h %[colors] %[pixel:p{0,0}] %[pixel:p{4,0}] %[pixel:p{2,1}] %[fx:round(resolution.x*100)] %U"),
            "BMP3 5 2 3 srgb(0,0,255) srgb(255,0,0) srgb(0,0,255) 11811 PixelsPerCentimeter");
}

TEST_F(IdentifyTest, MonochromeRowsArePaddedToFourBytes) {
  const std::vector<PaletteColour> palette{{0, 0, 0, 0}, {255, 255, 255, 0}};
  const std::vector<std::uint8_t> rows{0x80, 0, 0, 0, 0x00, 0, 0, 0x00};
  EXPECT_EQ(WriteAndIdentify({9, 2, 72, 72, 1}, palette, rows, "%w %h %[pixel:p{0,1}] %[pixel:p{0,0}]"),
            "9 2 srgb(255,255,255) srgb(0,0,0)");
}

}  // namespace
}  // namespace hbbmp
