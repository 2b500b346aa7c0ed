// Encoder and decoder together: real pictures survive the camera's format through the
// driver's decoder (RGB24 and IYUV) and the data source's still decoder (transport form).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "decmp.h"
#include "picture_fixtures.h"
#include "picture_holder.h"
#include "zr_encoder.h"
#include "zr_transport.h"

namespace camsim {
namespace {

double Luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

double Psnr(double squaredError, std::size_t samples) {
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(samples) / std::max(squaredError, 1e-9));
}

// Luminance PSNR of a bottom-up BGR picture (rows `stride` bytes apart) against the source.
double LumaPsnrBgr(const RgbImage& source, const std::uint8_t* bgr, std::size_t stride) {
  double se = 0;
  for (int y = 0; y < source.height; ++y) {
    const std::uint8_t* row = bgr + static_cast<std::size_t>(source.height - 1 - y) * stride;
    for (int x = 0; x < source.width; ++x) {
      const std::uint8_t* s = &source.rgb[(static_cast<std::size_t>(y) * source.width + x) * 3];
      const std::uint8_t* d = row + 3 * x;
      const double diff = Luma(s[0], s[1], s[2]) - Luma(d[2], d[1], d[0]);
      se += diff * diff;
    }
  }
  return Psnr(se, static_cast<std::size_t>(source.width) * source.height);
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
  // the camera's usual setting and must stay clearly above 30 dB.
  for (const RgbImage* picture : {&logoVga_, &logoQvga_}) {
    std::printf("logo: %dx%d luminance PSNR (dB) / bytes by quality:", picture->width, picture->height);
    for (int q = 0; q <= 8; ++q) {
      const auto stream = Encode(*picture, {picture->width, picture->height, q, BlockLayout::Yuv420, false, 1});
      const DriverDecode d = DecodeFrame(stream, picture->width, picture->height, q, false, false);
      ASSERT_TRUE(d.ok) << q;
      ASSERT_EQ(d.decodeWidth, static_cast<std::uint32_t>(picture->width));
      const double psnr = LumaPsnrBgr(*picture, d.output.data(), static_cast<std::size_t>(picture->width) * 3);
      std::printf(" q%d %.2f/%zu", q, psnr, stream.size());
      EXPECT_GE(psnr, q == 2 ? 30.0 : 25.0) << picture->width << " quality " << q;
      if (q == 8) {
        EXPECT_GE(psnr, 38.0);
      }
      EXPECT_LE(stream.size(), kMaxVideoFrameBytes);
    }
    std::printf("\n");
  }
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
    double minPsnr;
  };
  // Sensor type 8 decodes with the finer mid-frequency tables; the encoder must use them too.
  for (const Case& c : {Case{"logo", &logoQvga_, true, 0, 30}, Case{"rose", &rose_, false, 0, 30},
                        Case{"rose", &rose_, true, 8, 30}, Case{"wizard", &wizard, false, 0, 30},
                        Case{"granite", &granite, true, 0, 30}}) {
    EncodeOptions o{320, 240, 2, BlockLayout::Yuv420, c.mirror, 7};
    o.biomorphicTables = c.sensor == 8;
    const auto stream = Encode(*c.picture, o);
    const DriverDecode d = DecodeFrame(stream, 320, 240, 2, c.mirror, false, c.sensor);
    ASSERT_TRUE(d.ok);
    const double psnr = LumaPsnrBgr(*c.picture, d.output.data(), 320 * 3);
    EXPECT_GE(psnr, c.minPsnr) << c.name << " mirror " << c.mirror << " sensor " << c.sensor;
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
  EXPECT_GE(Psnr(se, 320 * 240), 30.0);

  // 352 x 288 from the same 320 x 240 frame (mode 1): compared with the source enlarged.
  const DriverDecode cif = DecodeFrame(stream, 352, 288, 2, false, false);
  ASSERT_TRUE(cif.ok);
  ASSERT_EQ(cif.decodeWidth, 320U);
  EXPECT_GE(LumaPsnrBgr(Resize(logoQvga_, 352, 288), cif.output.data(), 352 * 3), 22.0);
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
    EXPECT_GE(Psnr(se, static_cast<std::size_t>(c.outW) * c.outH), 30.0) << c.name;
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
  EXPECT_GE(LumaPsnrBgr(logoQvga_, d.output.data(), 320 * 3), 30.0);
}

// A still picture as the USB channel hands it over: the packed units, read in a size rounded
// up to 64 bytes into a zero-filled block.
std::vector<std::uint8_t> StillTransfer(const std::vector<std::uint8_t>& stream, int fillerEvery) {
  std::vector<std::uint8_t> data = PackStillPicture(stream, {fillerEvery, true});
  data.resize((data.size() + 63) / 64 * 64, 0);
  return data;
}

double StillPsnr(const RgbImage& source, const PictureHolder& holder) {
  if (holder.Empty() || holder.Width() != source.width || holder.Height() != source.height ||
      holder.BitsPerPixel() != 24)
    return 0;
  return LumaPsnrBgr(source, holder.Row(0), holder.RowBytes());
}

TEST_F(RoundTrip, StillPicturesThroughTheTransport) {
  struct Case {
    int kind;
    const RgbImage* picture;  // at the decode size
    BlockLayout layout;
    int quality;
    bool mirror;
    int fillerEvery;
    double minPsnr;
  };
  const Case cases[] = {
      {4, &logoQvga_, BlockLayout::Yuv420, 2, false, 0, 30},
      {4, &logoQvga_, BlockLayout::Yuv420, 7, true, 5, 25},
      {1, &logoVga_, BlockLayout::Yuv420, 2, false, 1, 30},
      {1, &logoVga_, BlockLayout::Yuv420, 0, true, 40, 32},
      {4, &rose_, BlockLayout::Yuv420, 3, false, 3, 28},
      // The extra colour blocks of these layouts share one place in the decoder's planes;
      // luminance is unaffected.
      {4, &logoQvga_, BlockLayout::Blocks8, 2, false, 2, 30},
      {4, &logoQvga_, BlockLayout::Blocks12, 2, true, 0, 30},
  };
  for (const Case& c : cases) {
    const auto stream =
        Encode(*c.picture, {c.picture->width, c.picture->height, c.quality, c.layout, c.mirror, 1});
    const auto data = StillTransfer(stream, c.fillerEvery);
    PictureHolder holder;
    ASSERT_EQ(DecodeStillPicture(c.kind, static_cast<int>(c.layout), c.quality, static_cast<std::uint32_t>(data.size()),
                                 data.data(), c.mirror ? 1 : 0, holder),
              1)
        << "kind " << c.kind << " quality " << c.quality;
    const double psnr = StillPsnr(*c.picture, holder);
    EXPECT_GE(psnr, c.minPsnr) << "kind " << c.kind << " layout " << static_cast<int>(c.layout) << " quality "
                               << c.quality << " mirror " << c.mirror;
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
  const auto data = StillTransfer(Encode(logoQvga_, {320, 240, 2, BlockLayout::Yuv420, false, 1}), 4);
  PictureHolder cif, qcif;
  ASSERT_EQ(DecodeStillPicture(0, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, cif), 1);
  ASSERT_EQ(DecodeStillPicture(3, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, qcif), 1);
  // The enlargement averages inserted rows and columns; a resampled source is close to it.
  EXPECT_GE(StillPsnr(Resize(logoQvga_, 352, 288), cif), 22.0);
  EXPECT_GE(StillPsnr(KeptPixels(logoQvga_), qcif), 30.0);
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
