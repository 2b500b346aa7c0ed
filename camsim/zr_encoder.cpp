#include "zr_encoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zr_tokens.h"

namespace camsim {
namespace {

using Plane = std::vector<double>;

struct Planes {
  int width = 0;  // luminance size
  int height = 0;
  Plane y, cb, cr;  // full resolution, studio range
};

// Studio-range BT.601, the inverse of the decoder's conversion.
Planes ToYCbCr(const RgbImage& picture) {
  Planes p{picture.width, picture.height, {}, {}, {}};
  const std::size_t n = static_cast<std::size_t>(picture.width) * picture.height;
  p.y.resize(n);
  p.cb.resize(n);
  p.cr.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = picture.rgb[3 * i], g = picture.rgb[3 * i + 1], b = picture.rgb[3 * i + 2];
    p.y[i] = 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
    p.cb[i] = 128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0;
    p.cr[i] = 128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0;
  }
  return p;
}

// Averages groups of fx x fy samples.
Plane Subsample(const Plane& full, int width, int height, int fx, int fy) {
  const int w = width / fx, h = height / fy;
  Plane out(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int dy = 0; dy < fy; ++dy)
        for (int dx = 0; dx < fx; ++dx) sum += full[static_cast<std::size_t>(y * fy + dy) * width + x * fx + dx];
      out[static_cast<std::size_t>(y) * w + x] = sum / (fx * fy);
    }
  }
  return out;
}

struct Cosines {
  std::array<double, 64> c{};  // c[8n + x] = C(n) cos((2x + 1) n pi / 16) / 2
  Cosines() {
    for (int n = 0; n < 8; ++n)
      for (int x = 0; x < 8; ++x)
        c[static_cast<std::size_t>(8 * n + x)] =
            (n == 0 ? std::numbers::sqrt2 / 2 : 1.0) * std::cos((2 * x + 1) * n * std::numbers::pi / 16) / 2;
  }
};
const Cosines kCos;

struct PlaneRef {
  const Plane* plane;
  int width;
};

// One coded block with its quantisation table.
struct BlockSource {
  PlaneRef plane;
  int x0, y0;
  const QuantTable* table;
};

using Coefficients = std::array<std::int16_t, 64>;

Coefficients Quantise(const BlockSource& src) {
  std::array<double, 64> s{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      s[static_cast<std::size_t>(8 * y + x)] =
          (*src.plane.plane)[static_cast<std::size_t>(src.y0 + y) * src.plane.width + src.x0 + x] - 128.0;
  const std::array<double, 64> f = ForwardDct(s);
  Coefficients q{};
  for (std::size_t k = 0; k < 64; ++k) {
    const int t = std::max<int>((*src.table)[k], 1);
    // Keep the decoder's 16-bit product (coefficient x 16t) from wrapping.
    const int limit = std::min(kLongMax, 32767 / (16 * t));
    q[k] = static_cast<std::int16_t>(std::clamp(static_cast<int>(std::lround(f[k] / t)), -limit, limit));
  }
  return q;
}

}  // namespace

const char* DescribeEncodeError(EncodeError error) {
  switch (error) {
    case EncodeError::None: return "no error";
    case EncodeError::BadSize: return "frame size must be multiples of 16, at most 4096 macroblocks";
    case EncodeError::BadPicture: return "picture does not match the frame size";
    case EncodeError::BadQuality: return "quality index must be 0 to 8";
    case EncodeError::BadFrameNumber: return "frame number must be 1 to 63";
    case EncodeError::BadLayout: return "unknown block layout";
  }
  return "unknown error";
}

std::array<double, 64> ForwardDct(const std::array<double, 64>& samples) {
  // Rows first (over x, giving u), then columns (over y, giving v).
  std::array<double, 64> rows{};  // rows[8y + u]
  for (int y = 0; y < 8; ++y)
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int x = 0; x < 8; ++x) sum += samples[static_cast<std::size_t>(8 * y + x)] * kCos.c[static_cast<std::size_t>(8 * u + x)];
      rows[static_cast<std::size_t>(8 * y + u)] = sum;
    }
  std::array<double, 64> out{};
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) sum += rows[static_cast<std::size_t>(8 * y + u)] * kCos.c[static_cast<std::size_t>(8 * v + y)];
      out[static_cast<std::size_t>(8 * u + v)] = sum;
    }
  return out;
}

std::array<std::uint8_t, kFrameHeaderBytes> FrameHeader(const EncodeOptions& options) {
  return {0,
          static_cast<std::uint8_t>(options.frameNumber),
          static_cast<std::uint8_t>(options.width / 16),
          static_cast<std::uint8_t>(options.height / 16),
          static_cast<std::uint8_t>(options.quality),
          static_cast<std::uint8_t>((options.mirror ? 1 : 0) | (static_cast<int>(options.layout) << 1))};
}

EncodeError EncodePicture(const RgbImage& picture, const EncodeOptions& options, std::vector<std::uint8_t>& stream,
                          EncodeStats* stats) {
  const int w = options.width, h = options.height;
  if (w <= 0 || h <= 0 || w % 16 != 0 || h % 16 != 0 || w / 16 > 255 || h / 16 > 255 ||
      (w / 16) * (h / 16) > 4096)
    return EncodeError::BadSize;
  if (!picture.Valid() || picture.width != w || picture.height != h) return EncodeError::BadPicture;
  if (options.quality < 0 || options.quality > 8) return EncodeError::BadQuality;
  if (options.frameNumber < 1 || options.frameNumber > 63) return EncodeError::BadFrameNumber;
  const int layoutValue = static_cast<int>(options.layout);
  if (layoutValue < 0 || layoutValue > 2) return EncodeError::BadLayout;

  const Planes full = ToYCbCr(options.mirror ? Mirrored(picture) : picture);
  // Chroma resolution of each layout: 4:2:0, halved horizontally, or full.
  const int cfx = options.layout == BlockLayout::Blocks12 ? 1 : 2;
  const int cfy = options.layout == BlockLayout::Yuv420 ? 2 : 1;
  const Plane cb = Subsample(full.cb, w, h, cfx, cfy);
  const Plane cr = Subsample(full.cr, w, h, cfx, cfy);
  const PlaneRef yRef{&full.y, w}, cbRef{&cb, w / cfx}, crRef{&cr, w / cfx};

  const QuantTable lumaTable = LumaSteps(options.biomorphicTables, options.quality);
  const QuantTable chromaTable = ChromaSteps(options.biomorphicTables, options.quality);
  const int chromaBlocks = (BlocksPerMacroblock(options.layout) - 4) / 2;

  stream.clear();
  const auto header = FrameHeader(options);
  stream.assign(header.begin(), header.end());
  EncodeStats counts;

  const int mbx = w / 16, mby = h / 16;
  std::array<int, 64> previous{};  // dequantised coefficients of the block before
  bool havePrevious = false;
  for (int my = 0; my < mby; ++my) {
    for (int mx = 0; mx < mbx; ++mx) {
      const int m = my * mbx + mx;
      // Free bits keep the header bytes from being zero.
      auto high = static_cast<std::uint8_t>((m >> 7) & 0x1F);
      auto low = static_cast<std::uint8_t>(m & 0x7F);
      stream.push_back(high == 0 ? 0x20 : high);
      stream.push_back(low == 0 ? 0x80 : low);
      stream.push_back(0x5A);

      const int blocks = 4 + 2 * chromaBlocks;
      for (int b = 0; b < blocks; ++b) {
        BlockSource src{};
        if (b < 4) {
          // Luminance blocks go column by column.
          src = {yRef, 16 * mx + 8 * (b >> 1), 16 * my + 8 * (b & 1), &lumaTable};
        } else {
          const int j = (b - 4) % chromaBlocks;
          const PlaneRef ref = (b - 4) < chromaBlocks ? cbRef : crRef;
          const int cw = 16 / cfx, ch = 16 / cfy;  // chroma area of one macroblock
          src = {ref, cw * mx + 8 * (j / (ch / 8)), ch * my + 8 * (j % (ch / 8)), &chromaTable};
        }
        const Coefficients q = Quantise(src);
        std::array<int, 64> dequantised{};
        for (std::size_t k = 0; k < 64; ++k) dequantised[k] = q[k] * (*src.table)[k];
        if (options.repeatBlocks && havePrevious && dequantised == previous) {
          AppendRepeatBlock(b, stream);
          ++counts.repeatBlocks;
        } else {
          const std::vector<Token> tokens = ChooseTokens(q);
          AppendCodedBlock(b, tokens, stream);
          ++counts.codedBlocks;
        }
        previous = dequantised;
        havePrevious = true;
      }
    }
  }
  if (stats) *stats = counts;
  return EncodeError::None;
}

}  // namespace camsim
