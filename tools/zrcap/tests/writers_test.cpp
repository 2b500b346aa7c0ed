// The capture files as a standard player reads them: container facts through ffprobe and the
// decoded pixels through ffmpeg, against synthetic frames laid out as the driver delivers them.
#include <gtest/gtest.h>

#include <filesystem>

#include "probe.h"
#include "writers.h"

namespace {

using zrcap::PixelFormat;
using zrcap::VideoFormat;
using namespace zrcap_test;

// Top-down RGB of frame `index`: a gradient that moves with the index, so row order, channel
// order and frame order all show.
uint8_t Pixel(int x, int y, int c, int index) { return static_cast<uint8_t>((x * 3 + y * 5 + c * 70 + index * 17) & 0xFF); }

// The frame as the driver hands it over: bottom-up BGR rows padded to 4 bytes, or IYUV planes.
std::vector<uint8_t> DriverFrame(const VideoFormat& f, int index) {
  std::vector<uint8_t> frame(zrcap::FrameBytes(f), 0xEE);  // padding visible if ever shown
  if (f.format == PixelFormat::Rgb24) {
    // Rounds the row up to a multiple of 4: 162 pixels take 486 bytes and get a stride of 488,
    // while the 960 bytes of 320 pixels stay as they are.
    const size_t stride = ((static_cast<size_t>(f.width) * 3 + 3) / 4) * 4;
    for (int y = 0; y < f.height; ++y) {
      // Picture row 0 goes to the last row in memory. Within a row, 2 - c puts red, channel 0, in
      // the third byte of the pixel.
      uint8_t* row = frame.data() + static_cast<size_t>(f.height - 1 - y) * stride;
      for (int x = 0; x < f.width; ++x)
        for (int c = 0; c < 3; ++c) row[x * 3 + (2 - c)] = Pixel(x, y, c, index);
    }
  } else {
    // These bytes form no picture. They are compared without colour conversion, so it is enough
    // that they vary along the frame and from one index to the next.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7 + static_cast<size_t>(index) * 29) & 0xFF);
  }
  return frame;
}

// What a correct decode must return: the same Pixel values in reading order, red first and without
// row padding.
std::vector<uint8_t> ExpectedRgb(const VideoFormat& f, int index) {
  std::vector<uint8_t> rgb;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x)
      for (int c = 0; c < 3; ++c) rgb.push_back(Pixel(x, y, c, index));
  return rgb;
}

// The name becomes both the file name and the gtest name, so it is limited to letters, digits and
// underscores. The format also picks the container: rgb24 goes to AVI, iyuv to YUV4MPEG2.
struct Case {
  const char* name;
  PixelFormat format;
  int width, height, frames;
};

class WriterFiles : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running at all.
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe/ffmpeg missing (scripts/bootstrap installs them)";
  }
};

TEST_P(WriterFiles, PlayerReadsSizeFormatFramesAndPixels) {
  const Case c = GetParam();
  // The duration is in units of 100 ns, so 333333 is a thirtieth of a second rounded. The player
  // must still report exactly 30/1.
  VideoFormat f{c.width, c.height, c.format, 333333};
  std::string error;
  const bool avi = c.format == PixelFormat::Rgb24;
  std::string path = TempPath(std::string(c.name) + (avi ? ".avi" : ".y4m"));
  auto sink = avi ? zrcap::OpenAvi(path, f, error) : zrcap::OpenY4m(path, f, error);
  ASSERT_TRUE(sink) << error;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < c.frames; ++i) {
    frames.push_back(DriverFrame(f, i));
    ASSERT_TRUE(sink->Write(frames.back().data(), frames.back().size())) << sink->Error();
  }
  // The file has to be closed before it is probed, because the AVI index and the frame counts in
  // its header are written only then.
  ASSERT_TRUE(sink->Close()) << sink->Error();

  auto facts = Probe(path);
  EXPECT_EQ(facts["width"], std::to_string(c.width));
  EXPECT_EQ(facts["height"], std::to_string(c.height));
  EXPECT_EQ(facts["pix_fmt"], avi ? "bgr24" : "yuv420p");
  EXPECT_EQ(facts["nb_read_frames"], std::to_string(c.frames));
  EXPECT_EQ(facts["r_frame_rate"], "30/1");
  if (avi) {
    EXPECT_EQ(facts["codec_name"], "rawvideo");
  }

  // Asking for rgb24 makes ffmpeg undo the bottom-up BGR layout, so the result can be held against
  // ExpectedRgb. The iyuv frames are read back in their own layout and must match byte for byte.
  std::vector<uint8_t> decoded = Decode(path, avi ? "rgb24" : "yuv420p", c.frames);
  std::vector<uint8_t> expected;
  for (int i = 0; i < c.frames; ++i) {
    std::vector<uint8_t> one = avi ? ExpectedRgb(f, i) : frames[static_cast<size_t>(i)];
    expected.insert(expected.end(), one.begin(), one.end());
  }
  ASSERT_EQ(decoded.size(), expected.size());
  EXPECT_TRUE(decoded == expected) << "decoded pixels differ from the frames written";
}

INSTANTIATE_TEST_SUITE_P(Containers, WriterFiles,
                         ::testing::Values(Case{"rgb_qvga", PixelFormat::Rgb24, 320, 240, 5},
                                           // 162 x 3 bytes needs 2 bytes of row padding
                                           Case{"rgb_padded_rows", PixelFormat::Rgb24, 162, 120, 3},
                                           Case{"iyuv_qcif", PixelFormat::Iyuv, 176, 144, 4}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(WriterPng, SequenceOfTopDownRgbPictures) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffprobe/ffmpeg missing";
  // A row of 66 pixels is 198 bytes, padded to 200, so the padding must be removed here too.
  VideoFormat f{66, 48, PixelFormat::Rgb24, 333333};
  std::string folder = TempPath("png_sequence");
  std::string error;
  auto sink = zrcap::OpenPngSequence(folder, f, error);
  ASSERT_TRUE(sink) << error;
  for (int i = 0; i < 2; ++i) {
    auto frame = DriverFrame(f, i);
    ASSERT_TRUE(sink->Write(frame.data(), frame.size())) << sink->Error();
  }
  ASSERT_TRUE(sink->Close());
  for (int i = 0; i < 2; ++i) {
    // Files are numbered from 1 while the frames count from 0, so frame 0 is in file 1. After two
    // frames a file 3 must not exist.
    std::string file = zrcap::PngFrameName(folder, static_cast<uint64_t>(i + 1));
    auto facts = Probe(file);
    EXPECT_EQ(facts["codec_name"], "png");
    EXPECT_EQ(facts["width"], "66");
    EXPECT_EQ(facts["height"], "48");
    EXPECT_EQ(facts["pix_fmt"], "rgb24");
    EXPECT_TRUE(Decode(file, "rgb24", 1) == ExpectedRgb(f, i)) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(zrcap::PngFrameName(folder, 3)));
}

TEST(WriterPng, IyuvFramesBecomeRgb) {
  VideoFormat f{4, 2, PixelFormat::Iyuv, 333333};
  // Y 8 bytes, U 2, V 2: left half grey, right half pure chroma red.
  const uint8_t frame[12] = {128, 128, 76, 76, 128, 128, 76, 76, 128, 85, 128, 255};
  // On the left U and V are 128, which is no colour, so RGB equals Y. On the right Y 76, U 85 and
  // V 255 give 254, 1 and 0 in integer arithmetic, hence the tolerances below.
  std::vector<uint8_t> rgb = zrcap::ToTopDownRgb(f, frame);
  ASSERT_EQ(rgb.size(), 24u);
  EXPECT_EQ(rgb[0], 128);
  EXPECT_EQ(rgb[1], 128);
  EXPECT_EQ(rgb[2], 128);
  EXPECT_NEAR(rgb[6], 255, 1);  // x = 2: red
  EXPECT_NEAR(rgb[7], 0, 1);
  EXPECT_NEAR(rgb[8], 0, 2);
}

TEST(Writers, RefuseWrongSizesAndContainers) {
  VideoFormat rgb{32, 16, PixelFormat::Rgb24, 333333};
  VideoFormat yuv{32, 16, PixelFormat::Iyuv, 333333};
  std::string error;
  // The pixel format decides: AVI refuses iyuv and YUV4MPEG2 refuses rgb24. Each refusal returns a
  // null sink and must fill the error text, which is cleared in between so that an old message
  // cannot pass for a new one.
  EXPECT_FALSE(zrcap::OpenAvi(TempPath("wrong.avi"), yuv, error));
  EXPECT_NE(error, "");
  error.clear();
  EXPECT_FALSE(zrcap::OpenY4m(TempPath("wrong.y4m"), rgb, error));
  EXPECT_NE(error, "");
  error.clear();
  EXPECT_FALSE(zrcap::OpenAvi("/nonexistent-folder/x.avi", rgb, error));
  EXPECT_NE(error.find("/nonexistent-folder/x.avi"), std::string::npos) << error;

  auto sink = zrcap::OpenAvi(TempPath("short.avi"), rgb, error);
  ASSERT_TRUE(sink);
  // A full frame is 96 bytes times 16 rows, 1536 in all; this one has 1535. The refused frame must
  // not be counted.
  std::vector<uint8_t> shortFrame(zrcap::FrameBytes(rgb) - 1);
  EXPECT_FALSE(sink->Write(shortFrame.data(), shortFrame.size()));
  EXPECT_NE(sink->Error(), "");
  EXPECT_EQ(sink->Frames(), 0u);
}

}  // namespace
