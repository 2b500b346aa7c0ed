// Encoder and decoder together: real pictures survive the camera's format through the
// driver's decoder (RGB24 and IYUV) and the data source's still decoder (transport form).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "decmp.h"
#include "picture_fixtures.h"
#include "picture_holder.h"
#include "zr_encoder.h"
#include "zr_transport.h"

namespace camsim {
namespace {

double Luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

double PsnrOf(double squaredError, std::size_t samples) {
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / std::max(squaredError, 1e-9));
}

struct Psnr {
  double luma, colour;  // colour: every channel of every pixel
};

// PSNR of a bottom-up BGR picture (rows `stride` bytes apart) against the source.
Psnr PsnrBgr(const RgbImage& source, const std::uint8_t* bgr, std::size_t stride) {
  double luma = 0, colour = 0;
  for (int y = 0; y < source.height; ++y) {
    const std::uint8_t* row = bgr + static_cast<std::size_t>(source.height - 1 - y) * stride;
    for (int x = 0; x < source.width; ++x) {
      const std::uint8_t* s = &source.rgb[(static_cast<std::size_t>(y) * source.width + x) * 3];
      const std::uint8_t* d = row + 3 * x;
      const double dr = s[0] - d[2], dg = s[1] - d[1], db = s[2] - d[0];
      luma += Luma(dr, dg, db) * Luma(dr, dg, db);
      colour += dr * dr + dg * dg + db * db;
    }
  }
  const std::size_t pixels = static_cast<std::size_t>(source.width) * source.height;
  return {PsnrOf(luma, pixels), PsnrOf(colour, 3 * pixels)};
}

struct DriverDecode {
  std::vector<std::uint8_t> output;
  std::uint32_t decodeWidth = 0, decodeHeight = 0;
  bool ok = false;
};

// One frame through a fresh driver context, as the frame work item does it.
DriverDecode DecodeFrame(const std::vector<std::uint8_t>& stream, int outW, int outH, int quality, bool mirror,
                         bool iyuv, int sensor = 0) {
  DriverDecode result;
  DecmpExt* ctx = Dcmp_AllocateContext();
  if (!ctx) return result;
  ctx->OutWidth = static_cast<std::uint32_t>(outW);
  ctx->OutHeight = static_cast<std::uint32_t>(outH);
  ctx->SensorType = static_cast<std::uint8_t>(sensor);
  ctx->Quality = static_cast<std::uint32_t>(quality);
  ctx->Mirror = mirror ? 1 : 0;
  if (Dcmp_Initialize(ctx) == 1) {
    result.decodeWidth = ctx->DecodeWidth;
    result.decodeHeight = ctx->DecodeHeight;
    result.output.assign(Dcmp_OutputBytes(ctx, iyuv), 0);
    Dcmp_SetOutput(ctx, result.output.data(), static_cast<std::uint32_t>(result.output.size()), iyuv);
    ctx->pData = stream.data();
    ctx->DataSize = static_cast<std::uint32_t>(stream.size());
    result.ok = (iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx)) == 1;
  }
  Dcmp_Release(ctx);
  return result;
}

std::vector<std::uint8_t> Encode(const RgbImage& picture, const EncodeOptions& options) {
  std::vector<std::uint8_t> stream;
  EXPECT_EQ(EncodePicture(picture, options, stream), EncodeError::None);
  return stream;
}

class RoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logoVga_ = test::BuiltinPicture("logo:", 640, 480);
    logoQvga_ = test::BuiltinPicture("logo:", 320, 240);
    rose_ = test::BuiltinPicture("rose:", 320, 240);
  }
  void SetUp() override {
    if (!logoVga_.Valid() || !logoQvga_.Valid() || !rose_.Valid()) GTEST_SKIP() << "ImageMagick not available";
  }
  static RgbImage logoVga_, logoQvga_, rose_;
};
RgbImage RoundTrip::logoVga_, RoundTrip::logoQvga_, RoundTrip::rose_;

TEST_F(RoundTrip, DriverRgbAtEveryQuality) {
  // Finer steps (lower index; 8 is step 1 everywhere) give better pictures; quality 2 is
  // the camera's usual setting and must stay clearly above 30 dB in luminance.
  for (const RgbImage* picture : {&logoVga_, &logoQvga_}) {
    std::printf("logo: %dx%d luminance / colour PSNR (dB) / bytes by quality:", picture->width, picture->height);
    for (int q = 0; q <= 8; ++q) {
      const auto stream = Encode(*picture, {picture->width, picture->height, q, BlockLayout::Yuv420, false, 1});
      const DriverDecode d = DecodeFrame(stream, picture->width, picture->height, q, false, false);
      ASSERT_TRUE(d.ok) << q;
      ASSERT_EQ(d.decodeWidth, static_cast<std::uint32_t>(picture->width));
      const Psnr psnr = PsnrBgr(*picture, d.output.data(), static_cast<std::size_t>(picture->width) * 3);
      std::printf(" q%d %.2f/%.2f/%zu", q, psnr.luma, psnr.colour, stream.size());
      EXPECT_GE(psnr.luma, q == 2 ? 30.0 : 25.0) << picture->width << " quality " << q;
      EXPECT_GE(psnr.colour, q == 8 ? 30.0 : 24.0) << picture->width << " quality " << q;
      if (q == 8) {
        EXPECT_GE(psnr.luma, 38.0);
      }
      EXPECT_LE(stream.size(), kMaxVideoFrameBytes);
    }
    std::printf("\n");
  }
}

// The benchmark's pictures through every decoder path this processor runs: the vector paths
// must give the reference's bytes. On x86 of either width a vector path must exist, so the
// 32-bit build's SSE2 kernels are really compared (under emulation too).
TEST_F(RoundTrip, BenchmarkPicturesDecodeAlikeOnEveryPath) {
#if defined(__x86_64__) || defined(__i386__)
  ASSERT_GE(Dcmp_BestPath(), kDcmpPathSse2);
#endif
  struct Case {
    const RgbImage* picture;
    bool iyuv;
  };
  for (const Case c : {Case{&logoQvga_, false}, Case{&logoVga_, false}, Case{&logoVga_, true}, Case{&rose_, true}}) {
    const int w = c.picture->width, h = c.picture->height;
    const auto stream = Encode(*c.picture, {w, h, 2, BlockLayout::Yuv420, false, 1});
    ASSERT_EQ(Dcmp_SelectPath(kDcmpPathReference), kDcmpPathReference);
    const DriverDecode reference = DecodeFrame(stream, w, h, 2, false, c.iyuv);
    ASSERT_TRUE(reference.ok);
    for (const DcmpPath path : {kDcmpPathSse2, kDcmpPathAvx2}) {
      if (path > Dcmp_BestPath()) continue;
      ASSERT_EQ(Dcmp_SelectPath(path), path);
      const DriverDecode fast = DecodeFrame(stream, w, h, 2, false, c.iyuv);
      ASSERT_TRUE(fast.ok);
      EXPECT_TRUE(fast.output == reference.output) << w << "x" << h << (c.iyuv ? " IYUV" : " RGB") << " path " << path;
    }
  }
  Dcmp_SelectPath(Dcmp_BestPath());
}

TEST_F(RoundTrip, DriverMirroredAndOtherPictures) {
  const RgbImage wizard = test::BuiltinPicture("wizard:", 320, 240);
  const RgbImage granite = test::BuiltinPicture("granite:", 320, 240);
  ASSERT_TRUE(wizard.Valid() && granite.Valid());
  struct Case {
    const char* name;
    const RgbImage* picture;
    bool mirror;
    int sensor;
    double minLuma, minColour;
  };
  // Sensor type 8 decodes with the finer mid-frequency tables; the encoder must use them too.
  for (const Case& c : {Case{"logo", &logoQvga_, true, 0, 30, 26}, Case{"rose", &rose_, false, 0, 30, 34},
                        Case{"rose", &rose_, true, 8, 30, 34}, Case{"wizard", &wizard, false, 0, 30, 29},
                        Case{"granite", &granite, true, 0, 30, 35}}) {
    EncodeOptions o{320, 240, 2, BlockLayout::Yuv420, c.mirror, 7};
    o.biomorphicTables = c.sensor == 8;
    const auto stream = Encode(*c.picture, o);
    const DriverDecode d = DecodeFrame(stream, 320, 240, 2, c.mirror, false, c.sensor);
    ASSERT_TRUE(d.ok);
    const Psnr psnr = PsnrBgr(*c.picture, d.output.data(), 320 * 3);
    std::printf("%s mirror %d sensor %d: luminance %.2f dB, colour %.2f dB\n", c.name, c.mirror, c.sensor, psnr.luma,
                psnr.colour);
    EXPECT_GE(psnr.luma, c.minLuma) << c.name << " mirror " << c.mirror << " sensor " << c.sensor;
    EXPECT_GE(psnr.colour, c.minColour) << c.name << " mirror " << c.mirror << " sensor " << c.sensor;
  }
}

TEST_F(RoundTrip, DriverIyuvAndEnlargedCif) {
  const auto stream = Encode(logoQvga_, {320, 240, 2, BlockLayout::Yuv420, false, 1});
  // IYUV at the decode size: the Y plane against the source's studio-range luminance.
  const DriverDecode iyuv = DecodeFrame(stream, 320, 240, 2, false, true);
  ASSERT_TRUE(iyuv.ok);
  ASSERT_EQ(iyuv.output.size(), 320U * 240 * 3 / 2);
  double se = 0;
  for (std::size_t i = 0; i < 320 * 240; ++i) {
    const std::uint8_t* s = &logoQvga_.rgb[3 * i];
    const double diff = 16 + 219.0 / 255 * Luma(s[0], s[1], s[2]) - iyuv.output[i];
    se += diff * diff;
  }
  EXPECT_GE(PsnrOf(se, 320 * 240), 30.0);

  // 352 x 288 from the same 320 x 240 frame (mode 1): compared with the source enlarged.
  const DriverDecode cif = DecodeFrame(stream, 352, 288, 2, false, false);
  ASSERT_TRUE(cif.ok);
  ASSERT_EQ(cif.decodeWidth, 320U);
  EXPECT_GE(PsnrBgr(Resize(logoQvga_, 352, 288), cif.output.data(), 352 * 3).luma, 22.0);
}

// Studio-range luminance of a source pixel, as the camera's Y plane carries it.
double StudioLuma(const RgbImage& p, int x, int y) {
  const std::uint8_t* s = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
  return 16 + 219.0 / 255 * Luma(s[0], s[1], s[2]);
}

TEST_F(RoundTrip, DriverIyuvSizes) {
  const RgbImage qqvga = test::BuiltinPicture("logo:", 160, 112);
  ASSERT_TRUE(qqvga.Valid());
  struct Case {
    const char* name;
    const RgbImage* source;  // at the decode size
    int sensor, outW, outH;
    std::function<double(int, int)> expected;  // Y at an output position
  };
  const Case cases[] = {
      {"QVGA to QQVGA: 2 x 2 means", &logoQvga_, 0, 160, 120,
       [&](int x, int y) {
         return (StudioLuma(logoQvga_, 2 * x, 2 * y) + StudioLuma(logoQvga_, 2 * x + 1, 2 * y) +
                 StudioLuma(logoQvga_, 2 * x, 2 * y + 1) + StudioLuma(logoQvga_, 2 * x + 1, 2 * y + 1)) / 4;
       }},
      {"QQVGA to QQVGA: a row inserted after every 14", &qqvga, 11, 160, 120,
       [&](int x, int y) {
         // Output rows per 15: source rows 14k, 14k + 1, the mean of 14k + 1 and 14k + 2, then the rest.
         const int group = y / 15, r = y % 15;
         const int base = 14 * group;
         if (r < 2) return StudioLuma(qqvga, x, base + r);
         if (r == 2) return (StudioLuma(qqvga, x, base + 1) + StudioLuma(qqvga, x, std::min(base + 2, 111))) / 2;
         return StudioLuma(qqvga, x, std::min(base + r - 1, 111));
       }},
      {"VGA cut to 400 x 300 from the centre", &logoVga_, 0, 400, 300,
       [&](int x, int y) { return StudioLuma(logoVga_, x + 120, y + 90); }},
  };
  for (const Case& c : cases) {
    const auto stream = Encode(*c.source, {c.source->width, c.source->height, 2, BlockLayout::Yuv420, false, 1});
    const DriverDecode d = DecodeFrame(stream, c.outW, c.outH, 2, false, true, c.sensor);
    ASSERT_TRUE(d.ok) << c.name;
    ASSERT_EQ(d.decodeWidth, static_cast<std::uint32_t>(c.source->width)) << c.name;
    ASSERT_EQ(d.output.size(), static_cast<std::size_t>(c.outW) * c.outH * 3 / 2) << c.name;
    double se = 0;
    for (int y = 0; y < c.outH; ++y)
      for (int x = 0; x < c.outW; ++x) {
        const double diff = c.expected(x, y) - d.output[static_cast<std::size_t>(y) * c.outW + x];
        se += diff * diff;
      }
    EXPECT_GE(PsnrOf(se, static_cast<std::size_t>(c.outW) * c.outH), 30.0) << c.name;
  }
}

TEST_F(RoundTrip, DriverTakesTheFrameFromVideoPackets) {
  // What the packet scan keeps of the packets is exactly a decodable frame.
  const auto stream = Encode(logoQvga_, {320, 240, 2, BlockLayout::Yuv420, false, 12});
  std::vector<std::uint8_t> kept;
  for (const auto& packet : PackVideoFrame(stream, 1016)) {
    for (std::size_t at = 0; at < packet.size(); at += 8)
      if (!IsFillerUnit(std::span(packet).subspan(at, 8)))
        kept.insert(kept.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
                    packet.begin() + static_cast<std::ptrdiff_t>(at + 8));
  }
  const DriverDecode d = DecodeFrame(kept, 320, 240, 2, false, false);
  ASSERT_TRUE(d.ok);
  EXPECT_GE(PsnrBgr(logoQvga_, d.output.data(), 320 * 3).luma, 30.0);
}

// A still picture as the USB channel hands it over: the packed units, read in a size rounded
// up to 64 bytes into a zero-filled block.
std::vector<std::uint8_t> StillTransfer(const std::vector<std::uint8_t>& stream, int fillerEvery) {
  std::vector<std::uint8_t> data = PackStillPicture(stream, {fillerEvery, true});
  data.resize((data.size() + 63) / 64 * 64, 0);
  return data;
}

Psnr StillPsnr(const RgbImage& source, const PictureHolder& holder) {
  if (holder.Empty() || holder.Width() != source.width || holder.Height() != source.height ||
      holder.BitsPerPixel() != 24)
    return {0, 0};
  return PsnrBgr(source, holder.Row(0), holder.RowBytes());
}

struct StillCase {
  int kind;
  const RgbImage* picture;  // at the decode size
  BlockLayout layout;
  int quality;
  bool mirror;
  int fillerEvery;
};

std::string Describe(const StillCase& c) {
  return "kind " + std::to_string(c.kind) + " layout " + std::to_string(static_cast<int>(c.layout)) + " quality " +
         std::to_string(c.quality) + " mirror " + std::to_string(c.mirror);
}

// The picture encoded, carried and decoded as the data source does it, against `reference` (by
// default the picture itself).
Psnr StillRoundTrip(const StillCase& c, const RgbImage* reference = nullptr) {
  const auto stream = Encode(*c.picture, {c.picture->width, c.picture->height, c.quality, c.layout, c.mirror, 1});
  const auto data = StillTransfer(stream, c.fillerEvery);
  PictureHolder holder;
  EXPECT_EQ(DecodeStillPicture(c.kind, static_cast<int>(c.layout), c.quality, static_cast<std::uint32_t>(data.size()),
                               data.data(), c.mirror ? 1 : 0, holder),
            1)
      << Describe(c);
  return StillPsnr(reference != nullptr ? *reference : *c.picture, holder);
}

TEST_F(RoundTrip, StillPicturesThroughTheTransport) {
  struct Case {
    StillCase still;
    double minLuma, minColour;
  };
  const Case cases[] = {
      {{4, &logoQvga_, BlockLayout::Yuv420, 2, false, 0}, 30, 26},
      {{4, &logoQvga_, BlockLayout::Yuv420, 7, true, 5}, 25, 22},
      {{1, &logoVga_, BlockLayout::Yuv420, 2, false, 1}, 30, 27},
      {{1, &logoVga_, BlockLayout::Yuv420, 0, true, 40}, 32, 29},
      {{4, &rose_, BlockLayout::Yuv420, 3, false, 3}, 28, 33},
      {{4, &logoQvga_, BlockLayout::Blocks8, 2, false, 2}, 30, 27},
      {{4, &logoQvga_, BlockLayout::Blocks12, 2, true, 0}, 30, 29},
      {{1, &logoVga_, BlockLayout::Blocks12, 5, false, 0}, 30, 28},
  };
  for (const Case& c : cases) {
    const Psnr psnr = StillRoundTrip(c.still);
    std::printf("%s: luminance %.2f dB, colour %.2f dB\n", Describe(c.still).c_str(), psnr.luma, psnr.colour);
    EXPECT_GE(psnr.luma, c.minLuma) << Describe(c.still);
    EXPECT_GE(psnr.colour, c.minColour) << Describe(c.still);
  }
}

TEST_F(RoundTrip, StillLayoutsOf8And12BlocksKeepAtLeastTheColourOf420) {
  // At one quality index the 8- and 12-block layouts carry colour at two and four times the
  // resolution of 4:2:0.
  for (const RgbImage* picture : {&logoQvga_, &rose_}) {
    for (const int quality : {2, 6}) {
      for (const bool mirror : {false, true}) {
        StillCase c{4, picture, BlockLayout::Yuv420, quality, mirror, 3};
        const double yuv420 = StillRoundTrip(c).colour;
        for (const BlockLayout layout : {BlockLayout::Blocks8, BlockLayout::Blocks12}) {
          c.layout = layout;
          const double colour = StillRoundTrip(c).colour;
          EXPECT_GE(colour, yuv420) << Describe(c) << ": 4:2:0 gives " << yuv420;
        }
      }
    }
  }
}

// The whole pixels the 176 x 144 still keeps: memory rows (bottom-up) 0, 2, 4 of every five,
// and columns 0, 2, 3, 5, 7 ... 23, 24 of every 25.
RgbImage KeptPixels(const RgbImage& source) {
  std::vector<int> rows, cols;
  for (int m = 0; m < source.height; ++m)
    if (m % 5 == 0 || m % 5 == 2 || m % 5 == 4) rows.push_back(source.height - 1 - m);
  for (int x = 0; cols.size() < 176; ++x)
    if (const int c = x % 25; c == 0 || c == 2 || c == 24 || (c % 2 == 1 && c >= 3)) cols.push_back(x);
  RgbImage out{176, 144, {}};
  for (int r = 143; r >= 0; --r)  // the last kept memory row is the top picture row
    for (int x : cols) {
      const auto* p = &source.rgb[(static_cast<std::size_t>(rows[static_cast<std::size_t>(r)]) * source.width + x) * 3];
      out.rgb.insert(out.rgb.end(), p, p + 3);
    }
  return out;
}

TEST_F(RoundTrip, StillPictureKindsThatChangeSize) {
  // The enlargement averages inserted rows and columns: a resampled source is close to it.
  const RgbImage cifSource = Resize(logoQvga_, 352, 288), qcifSource = KeptPixels(logoQvga_);
  for (const BlockLayout layout : {BlockLayout::Yuv420, BlockLayout::Blocks8, BlockLayout::Blocks12}) {
    for (const bool mirror : {false, true}) {
      const StillCase cif{0, &logoQvga_, layout, 2, mirror, 4}, qcif{3, &logoQvga_, layout, 2, mirror, 4};
      const Psnr a = StillRoundTrip(cif, &cifSource), b = StillRoundTrip(qcif, &qcifSource);
      EXPECT_GE(a.luma, 22.0) << Describe(cif);
      EXPECT_GE(a.colour, 20.0) << Describe(cif);
      EXPECT_GE(b.luma, 30.0) << Describe(qcif);
      EXPECT_GE(b.colour, 26.0) << Describe(qcif);
    }
  }
}

TEST_F(RoundTrip, StillPictureCutShortIsRejected) {
  // The end unit placed in the middle of the data: the decoder runs out of data and says so.
  const auto stream = Encode(logoQvga_, {320, 240, 2, BlockLayout::Yuv420, false, 1});
  std::vector<std::uint8_t> data = StillTransfer(stream, 0);
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2 / 8 * 8), data.end(), 0);
  PictureHolder holder;
  EXPECT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, holder), 0);
}

}  // namespace
}  // namespace camsim
