// The encoder's stream: frame header, macroblock and block structure, repeat blocks, and the
// picture the coefficients describe (checked with an exact inverse transform).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "picture_fixtures.h"
#include "stream_walker.h"
#include "zr_encoder.h"

namespace camsim {
namespace {

using test::WalkedMacroblock;

// The expectation here records a failure but does not stop the calling test, so callers that index
// the result check its size first or rely on the walk having succeeded.
std::vector<WalkedMacroblock> Walk(const std::vector<std::uint8_t>& stream, const EncodeOptions& o) {
  std::vector<WalkedMacroblock> mbs;
  EXPECT_TRUE(test::WalkStream(stream, (o.width / 16) * (o.height / 16), BlocksPerMacroblock(o.layout), mbs));
  return mbs;
}

TEST(FrameHeader, CarriesFrameNumberAndRequest) {
  struct Case {
    EncodeOptions options;
    std::array<std::uint8_t, 6> bytes;
  };
  // The third and fourth bytes are the size in macroblocks of 16 pixels: 320 x 240 gives 20 and
  // 15, 800 x 592 gives 50 and 37. The second byte is the frame number and the fifth the quality.
  const Case cases[] = {
      {{320, 240, 2, BlockLayout::Yuv420, false, 1}, {0, 1, 20, 15, 2, 4}},
      {{640, 480, 0, BlockLayout::Blocks12, true, 63}, {0, 63, 40, 30, 0, 1}},
      {{800, 592, 8, BlockLayout::Blocks8, false, 17}, {0, 17, 50, 37, 8, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameHeader(c.options), c.bytes);
    std::vector<std::uint8_t> stream;
    const RgbImage picture = test::FlatPicture(c.options.width, c.options.height, 10, 20, 30);
    ASSERT_EQ(EncodePicture(picture, c.options, stream), EncodeError::None);
    // The same six bytes must open the encoded stream, so the header function and the encoder
    // cannot drift apart.
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), stream.begin()));
  }
}

TEST(Encoder, RejectsWhatTheCameraCannotSend) {
  const RgbImage picture = test::FlatPicture(64, 48, 0, 0, 0);
  struct Case {
    EncodeOptions options;
    EncodeError error;
  };
  // The limits are probed just outside: frame numbers 0 and 64 and qualities -1 and 9 fail, while
  // 1, 63, 0 and 8 pass in the header test. 64 x 64 is a valid size that differs from the 64 x 48
  // picture, hence BadPicture. 60 x 48 differs from it too but must report BadSize, so the size
  // check has to come before the picture check.
  const Case cases[] = {
      {{64, 48, 2, BlockLayout::Yuv420, false, 0}, EncodeError::BadFrameNumber},
      {{64, 48, 2, BlockLayout::Yuv420, false, 64}, EncodeError::BadFrameNumber},
      {{64, 48, 9, BlockLayout::Yuv420, false, 1}, EncodeError::BadQuality},
      {{64, 48, -1, BlockLayout::Yuv420, false, 1}, EncodeError::BadQuality},
      {{60, 48, 2, BlockLayout::Yuv420, false, 1}, EncodeError::BadSize},
      {{64, 0, 2, BlockLayout::Yuv420, false, 1}, EncodeError::BadSize},
      {{64, 64, 2, BlockLayout::Yuv420, false, 1}, EncodeError::BadPicture},
      {{64, 48, 2, static_cast<BlockLayout>(3), false, 1}, EncodeError::BadLayout},
      {{1280, 1024, 2, BlockLayout::Yuv420, false, 1}, EncodeError::BadSize},  // 5120 macroblocks
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> stream{1, 2, 3};
    EXPECT_EQ(EncodePicture(picture, c.options, stream), c.error) << DescribeEncodeError(c.error);
  }
}

TEST(Encoder, MacroblocksAndBlocksAreNumberedInStreamOrder) {
  const RgbImage picture = test::NoisePicture(160, 112, 7);
  for (BlockLayout layout : {BlockLayout::Yuv420, BlockLayout::Blocks8, BlockLayout::Blocks12}) {
    const EncodeOptions o{160, 112, 3, layout, false, 5};
    std::vector<std::uint8_t> stream;
    ASSERT_EQ(EncodePicture(picture, o, stream), EncodeError::None);
    const auto mbs = Walk(stream, o);
    // 160 x 112 pixels are 10 x 7 macroblocks.
    ASSERT_EQ(mbs.size(), 70U);
    for (std::size_t m = 0; m < mbs.size(); ++m) {
      EXPECT_EQ(mbs[m].number, static_cast<int>(m));
      // Block numbers wrap after eight, so a ninth block in a macroblock is numbered 0 again.
      for (std::size_t b = 0; b < mbs[m].blocks.size(); ++b) EXPECT_EQ(mbs[m].blocks[b].number, static_cast<int>(b & 7));
    }
  }
}

TEST(Encoder, FlatGreyIsOneDcValueAndRepeats) {
  // Y of grey 200 is 187.76: (187.76 - 128) x 8 / 16 rounds to 30 at quality 2.
  const EncodeOptions o{64, 32, 2, BlockLayout::Yuv420, false, 1};
  std::vector<std::uint8_t> stream;
  EncodeStats stats;
  ASSERT_EQ(EncodePicture(test::FlatPicture(64, 32, 200, 200, 200), o, stream, &stats), EncodeError::None);
  const auto mbs = Walk(stream, o);
  ASSERT_EQ(mbs.size(), 8U);
  // Y0 is coded in every macroblock, not just the first, because the block before it is the
  // previous macroblock's V, which is all zero.
  for (const auto& mb : mbs) {
    // Y0 coded, Y1-3 repeat it; U is coded (zero differs from Y's DC), V repeats U.
    const bool expectRepeat[6] = {false, true, true, true, false, true};
    for (int b = 0; b < 6; ++b) EXPECT_EQ(mb.blocks[static_cast<std::size_t>(b)].repeat, expectRepeat[b]) << b;
    std::array<int, 64> dc{};
    dc[0] = 30;
    EXPECT_EQ(mb.blocks[0].coefficients, dc);
    EXPECT_EQ(mb.blocks[4].coefficients, (std::array<int, 64>{}));
  }
  // Eight macroblocks with two coded blocks (Y0 and U) and four repeats each.
  EXPECT_EQ(stats.codedBlocks, 16);
  EXPECT_EQ(stats.repeatBlocks, 32);
}

TEST(Encoder, RepeatBlocksStandForEqualBlocksOnly) {
  // With and without repeats the coded blocks agree; each repeat stands where the block would
  // have dequantised to the same values as the one before it.
  RgbImage picture = test::BuiltinPicture("logo:", 320, 240);
  if (!picture.Valid()) GTEST_SKIP() << "ImageMagick not available";
  EncodeOptions with{320, 240, 4, BlockLayout::Yuv420, false, 1};
  EncodeOptions without = with;
  without.repeatBlocks = false;
  std::vector<std::uint8_t> a, b;
  ASSERT_EQ(EncodePicture(picture, with, a), EncodeError::None);
  ASSERT_EQ(EncodePicture(picture, without, b), EncodeError::None);
  EXPECT_LT(a.size(), b.size());
  const auto ma = Walk(a, with), mb = Walk(b, without);
  const QuantTable luma = LumaSteps(false, 4), chroma = ChromaSteps(false, 4);
  auto dequantised = [&](const test::WalkedBlock& blk, int number) {
    std::array<int, 64> d{};
    // Coefficients are compared after multiplying by their steps, since luma and chroma use
    // separate tables: across the change from Y3 to U, equal coefficients can stand for different
    // values.
    for (std::size_t k = 0; k < 64; ++k) d[k] = blk.coefficients[k] * (number < 4 ? luma[k] : chroma[k]);
    return d;
  };
  int repeats = 0;
  // Carried across macroblocks, because a macroblock's first block may repeat the last block of
  // the one before.
  std::array<int, 64> previous{};
  for (std::size_t m = 0; m < ma.size(); ++m) {
    for (int n = 0; n < 6; ++n) {
      const auto& blockA = ma[m].blocks[static_cast<std::size_t>(n)];
      const auto& blockB = mb[m].blocks[static_cast<std::size_t>(n)];
      // The stream without repeats gives the real coefficients at every position, including those
      // where the other stream holds only a repeat.
      ASSERT_FALSE(blockB.repeat);
      const auto d = dequantised(blockB, n);
      if (blockA.repeat) {
        ++repeats;
        EXPECT_EQ(d, previous) << "macroblock " << m << " block " << n;
      } else {
        EXPECT_EQ(blockA.coefficients, blockB.coefficients);
        // A coded block equal to its predecessor would be a missed repeat. The very first block is
        // exempt: it has no predecessor, and the zeros in previous would wrongly match an all-zero
        // block.
        EXPECT_FALSE(m == 0 && n == 0 ? false : d == previous) << "macroblock " << m << " block " << n;
      }
      previous = d;
    }
  }
  EXPECT_GT(repeats, 0);  // the logo's white background
}

// The picture the stream describes: exact inverse transform of the walked coefficients, the
// 4:2:0 placement, and the mirrored placement when asked.
std::vector<double> ReconstructLuma(const std::vector<WalkedMacroblock>& mbs, const EncodeOptions& o) {
  std::vector<double> y(static_cast<std::size_t>(o.width) * o.height);
  const QuantTable table = LumaSteps(o.biomorphicTables, o.quality);
  std::array<double, 64> previous{};
  const int mbx = o.width / 16;
  for (std::size_t m = 0; m < mbs.size(); ++m) {
    // Only the first four blocks of a macroblock are used as luma; the rest are skipped.
    for (int b = 0; b < 4; ++b) {
      const auto& blk = mbs[m].blocks[static_cast<std::size_t>(b)];
      std::array<double, 64> s = previous;
      if (!blk.repeat) {
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 8; ++c) {
            double sum = 0;
            for (int u = 0; u < 8; ++u)
              for (int v = 0; v < 8; ++v) {
                const double cu = u ? 1 : std::numbers::sqrt2 / 2, cv = v ? 1 : std::numbers::sqrt2 / 2;
                // The index 8 * u + v pairs u with the column c and v with the row r, so
                // horizontal frequency selects the group of eight. Swapping them would transpose
                // each block.
                sum += cu * cv * blk.coefficients[static_cast<std::size_t>(8 * u + v)] * table[static_cast<std::size_t>(8 * u + v)] *
                       std::cos((2 * c + 1) * u * std::numbers::pi / 16) * std::cos((2 * r + 1) * v * std::numbers::pi / 16);
              }
            // Dividing by 4 completes the transform's scaling and 128 undoes the level shift. For
            // the flat grey above, 30 x 16 = 480, times 1/2 from cu and cv, over 4, is 60, and 60
            // + 128 = 188, the rounded luma 187.76.
            s[static_cast<std::size_t>(8 * r + c)] = std::clamp(std::round(sum / 4) + 128, 0.0, 255.0);
          }
      }
      previous = s;
      const int mx = static_cast<int>(m) % mbx, my = static_cast<int>(m) / mbx;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          // Luma blocks run down before across: block 1 lies below block 0, and block 2 to the
          // right of block 0.
          int x = 16 * mx + 8 * (b >> 1) + c;
          // Undoes the encoder's mirroring, so the result can be compared with the original
          // picture: in a width of 320, column 0 goes to 319.
          if (o.mirror) x = o.width - 1 - x;
          y[static_cast<std::size_t>(16 * my + 8 * (b & 1) + r) * o.width + x] = s[static_cast<std::size_t>(8 * r + c)];
        }
    }
  }
  return y;
}

// Both sides must have the same size and row order, since one index serves the samples and the
// pixels. An exact match divides by zero and yields infinity, which still passes any minimum.
double LumaPsnr(const RgbImage& picture, const std::vector<double>& y) {
  double se = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    // Luma runs from 16 for black to 235 for white, as the three weights add up to 219. The
    // reference stays unrounded, so the stream's rounding counts as error.
    const double ref = 16.0 + (65.481 * picture.rgb[3 * i] + 128.553 * picture.rgb[3 * i + 1] +
                               24.966 * picture.rgb[3 * i + 2]) / 255.0;
    se += (ref - y[i]) * (ref - y[i]);
  }
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(y.size())));
}

TEST(Encoder, CoefficientsDescribeThePicture) {
  const RgbImage picture = test::BuiltinPicture("logo:", 320, 240);
  if (!picture.Valid()) GTEST_SKIP() << "ImageMagick not available";
  struct Case {
    int quality;
    bool mirror;
    BlockLayout layout;
    double minPsnr;
  };
  // Finer tables (lower index, and 8: every step 1) must give better pictures.
  const Case cases[] = {{0, false, BlockLayout::Yuv420, 36}, {2, false, BlockLayout::Yuv420, 33},
                        {2, true, BlockLayout::Yuv420, 33},  {7, false, BlockLayout::Blocks8, 28},
                        {8, true, BlockLayout::Blocks12, 45}};
  for (const Case& c : cases) {
    const EncodeOptions o{320, 240, c.quality, c.layout, c.mirror, 1};
    std::vector<std::uint8_t> stream;
    ASSERT_EQ(EncodePicture(picture, o, stream), EncodeError::None);
    // The picture goes in unmirrored for every case, because ReconstructLuma has already turned
    // mirrored streams back.
    const double psnr = LumaPsnr(picture, ReconstructLuma(Walk(stream, o), o));
    EXPECT_GE(psnr, c.minPsnr) << "quality " << c.quality << " mirror " << c.mirror;
  }
}

}  // namespace
}  // namespace camsim

namespace camsim {
namespace {

TEST(StillInformation, ByteAndStreamSize) {
  struct Case {
    StillSize size;
    int quality;
    BlockLayout layout;
    std::uint8_t byte;
    int width, height;
  };
  // In these bytes the size sits in the top three bits, the quality in the next three and the
  // layout in the low two. 0x6C is 0x60 for Qvga plus 3 x 4 plus 0 for Yuv420; 0x8B is 0x80 for
  // Svga plus 2 x 4 plus 3 for Blocks12. Several sizes share one stream size: Cif, Qvga and Qcif
  // are all sent as 320 x 240. Svga has 592 rows, which is 37 whole macroblocks.
  const Case cases[] = {
      {StillSize::Cif, 0, BlockLayout::Yuv420, 0x20, 320, 240},
      {StillSize::Qvga, 3, BlockLayout::Yuv420, 0x6C, 320, 240},
      {StillSize::Vga, 7, BlockLayout::Blocks8, 0x1E, 640, 480},
      {StillSize::Svga, 2, BlockLayout::Blocks12, 0x8B, 800, 592},
      {StillSize::Qcif, 1, BlockLayout::Yuv420, 0x44, 320, 240},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StillInformationByte(c.size, c.quality, c.layout), c.byte);
    EXPECT_EQ(StillStreamSize(c.size).width, c.width);
    EXPECT_EQ(StillStreamSize(c.size).height, c.height);
  }
}

}  // namespace
}  // namespace camsim
