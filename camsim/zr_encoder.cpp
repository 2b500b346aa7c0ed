/*
 * Turns an RGB picture into one compressed frame: a frame header, then for each macroblock a
 * three-byte header and its blocks. EncodePicture checks the options, then takes each macroblock
 * through colour conversion, 8 x 8 sampling, the cosine transform and quantisation, and appends
 * the resulting tokens to the stream. A block can instead go out as a repeat of the one before it,
 * a comparison that runs on across macroblocks, so blocks must be coded in stream order.
 */
#include "zr_encoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zr_tokens.h"

namespace camsim {
namespace {

// One macroblock's samples, studio range, chroma at full resolution before subsampling.
struct MacroblockSamples {
  std::array<double, 256> y, cb, cr;  // 16 x 16, row by row
};

// Studio-range BT.601, the inverse of the decoder's conversion. The mirrored stream holds the
// picture right to left.
void GatherMacroblock(const RgbImage& picture, int mx, int my, bool mirror, MacroblockSamples& out) {
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Mirroring reverses the whole picture, not each macroblock: at width 320, macroblock 0
      // starts at column 319 and runs left.
      int px = 16 * mx + x;
      if (mirror) px = picture.width - 1 - px;
      const std::uint8_t* p = &picture.rgb[(static_cast<std::size_t>(16 * my + y) * picture.width + px) * 3];
      const double r = p[0], g = p[1], b = p[2];
      const std::size_t i = static_cast<std::size_t>(16 * y + x);
      // The luma weights add up to 219, so black gives 16 and white 235; each chroma row's weights
      // add up to 0, so greys give 128.
      out.y[i] = 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
      out.cb[i] = 128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0;
      out.cr[i] = 128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0;
    }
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

using Coefficients = std::array<std::int16_t, 64>;

// The 8 x 8 block at (x0, y0) of a 16 x 16 area, each sample the mean of fx x fy samples there.
std::array<double, 64> Block(const std::array<double, 256>& area, int x0, int y0, int fx, int fy) {
  // The origin counts averaged samples, not samples of the area. With fx = fy = 2 and origin (0,
  // 0), output x = 3, y = 1 averages columns 6 and 7 of rows 2 and 3. Callers must keep (x0 + 8) *
  // fx and (y0 + 8) * fy within 16.
  std::array<double, 64> s{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int dy = 0; dy < fy; ++dy)
        for (int dx = 0; dx < fx; ++dx)
          sum += area[static_cast<std::size_t>(16 * ((y0 + y) * fy + dy) + (x0 + x) * fx + dx)];
      s[static_cast<std::size_t>(8 * y + x)] = sum / (fx * fy) - 128.0;
    }
  return s;
}

Coefficients Quantise(const std::array<double, 64>& samples, const QuantTable& table) {
  const std::array<double, 64> f = ForwardDct(samples);
  Coefficients q{};
  for (std::size_t k = 0; k < 64; ++k) {
    // A zero step would divide by zero here and in the limit below.
    const int t = std::max<int>(table[k], 1);
    // Keep the decoder's 16-bit product (coefficient x 16t) from wrapping.
    const int limit = std::min(kLongMax, 32767 / (16 * t));
    q[k] = static_cast<std::int16_t>(std::clamp(static_cast<int>(std::lround(f[k] / t)), -limit, limit));
  }
  return q;
}

}  // namespace

// The texts are string literals, so the caller must not free them.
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

// The cosine scaling makes this orthonormal: a flat block of value v gives 8v in the first
// coefficient and, rounding aside, zero elsewhere.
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
      // Horizontal frequency is the major index, transposed from the row-by-row samples, so out[1]
      // is the lowest vertical frequency. Quantiser tables are applied in this same order.
      out[static_cast<std::size_t>(8 * u + v)] = sum;
    }
  return out;
}

// Checks nothing itself and relies on validated options: sides are stored in macroblocks, one byte
// each. The last byte holds the mirror flag in bit 0 and the layout above it, so layout 2 mirrored
// gives 5.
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
  // Each check returns before any output is touched, so a refused call leaves stream and stats as
  // they were. The side limits alone are not enough: 255 x 255 macroblocks would pass them but
  // exceed 4096.
  if (w <= 0 || h <= 0 || w % 16 != 0 || h % 16 != 0 || w / 16 > 255 || h / 16 > 255 ||
      (w / 16) * (h / 16) > 4096)
    return EncodeError::BadSize;
  if (!picture.Valid() || picture.width != w || picture.height != h) return EncodeError::BadPicture;
  if (options.quality < 0 || options.quality > 8) return EncodeError::BadQuality;
  if (options.frameNumber < 1 || options.frameNumber > 63) return EncodeError::BadFrameNumber;
  const int layoutValue = static_cast<int>(options.layout);
  if (layoutValue < 0 || layoutValue > 2) return EncodeError::BadLayout;

  // Chroma resolution of each layout: 4:2:0, halved horizontally, or full.
  const int cfx = options.layout == BlockLayout::Blocks12 ? 1 : 2;
  const int cfy = options.layout == BlockLayout::Yuv420 ? 2 : 1;

  const QuantTable lumaTable = LumaSteps(options.biomorphicTables, options.quality);
  const QuantTable chromaTable = ChromaSteps(options.biomorphicTables, options.quality);
  // Blocks per colour component, once the four luminance blocks are taken off; 12 blocks in all
  // would leave 4 each.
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
      // At most 4095, so it fits five high and seven low bits: 300 is sent as 2 and 44, while 128
      // splits into 1 and 0, the 0 going out as 0x80.
      const int m = my * mbx + mx;
      // Free bits keep the header bytes from being zero.
      auto high = static_cast<std::uint8_t>((m >> 7) & 0x1F);
      auto low = static_cast<std::uint8_t>(m & 0x7F);
      stream.push_back(high == 0 ? 0x20 : high);
      stream.push_back(low == 0 ? 0x80 : low);
      stream.push_back(0x5A);

      MacroblockSamples samples;
      GatherMacroblock(picture, mx, my, options.mirror, samples);
      const int blocks = 4 + 2 * chromaBlocks;
      for (int b = 0; b < blocks; ++b) {
        const bool luma = b < 4;
        const QuantTable& table = luma ? lumaTable : chromaTable;
        Coefficients q;
        if (luma) {
          // Luminance blocks go column by column.
          q = Quantise(Block(samples.y, 8 * (b >> 1), 8 * (b & 1), 1, 1), table);
        } else {
          // Colour blocks cover the macroblock's chroma area (8 x 8, 8 x 16 or 16 x 16) the same way.
          const int j = (b - 4) % chromaBlocks;
          // Two rows when chroma keeps its full height, one when it is halved. With four blocks, j
          // = 1 lies below j = 0 and j = 2 starts the right column; all Cb blocks precede the Cr
          // ones.
          const int rowsOfBlocks = (16 / cfy) / 8;
          q = Quantise(Block((b - 4) < chromaBlocks ? samples.cb : samples.cr, 8 * (j / rowsOfBlocks),
                             8 * (j % rowsOfBlocks), cfx, cfy),
                       table);
        }
        std::array<int, 64> dequantised{};
        for (std::size_t k = 0; k < 64; ++k) dequantised[k] = q[k] * table[k];
        // Compared after multiplying by the steps, because neighbouring blocks may use different
        // tables: equal levels can then mean different coefficients, and 6 x 10 equals 5 x 12.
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
