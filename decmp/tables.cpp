// Constant tables of the decoder, the quality scaling and the tables built per context
// (placement, sign extension).
#include <array>
#include <cstring>

#include "decmp_internal.h"

// Holds the decoder's constant tables and fills the ones that depend on a context's quality, size,
// layout and mirroring. Dcmp_ScaleQuant turns a base table into the multipliers used by
// dequantisation, and the colour tables are worked out at compile time. BuildBlockBase and
// BuildRowOffsets split a sample's address in two: the block writers add a block's base to a row
// offset, so both must be built with the same mirror flag, after the context's dimensions and
// BlocksPerMB are set.
const std::int16_t Qt55[64] = {
    16, 12, 14, 14, 18, 24, 49, 75,  11, 12, 13, 17, 22, 35, 66, 99,
    10, 14, 16, 22, 37, 56, 75, 99,  16, 19, 24, 29, 56, 66, 85, 99,
    24, 26, 40, 56, 66, 85, 99, 99,  40, 56, 56, 85, 99, 99, 99, 99,
    56, 66, 66, 85, 99, 99, 99, 99,  66, 56, 56, 66, 75, 99, 99, 99};

const std::int16_t Q6[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,  47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,  99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,  99, 99, 99, 99, 99, 99, 99, 99};

// Differs from Qt55 only at index 32, which is 6 instead of 24.
const std::int16_t Qt55_Biomorphic[64] = {
    16, 12, 14, 14, 18, 24, 49, 75,  11, 12, 13, 17, 22, 35, 66, 99,
    10, 14, 16, 22, 37, 56, 75, 99,  16, 19, 24, 29, 56, 66, 85, 99,
    6,  26, 40, 56, 66, 85, 99, 99,  40, 56, 56, 85, 99, 99, 99, 99,
    56, 66, 66, 85, 99, 99, 99, 99,  66, 56, 56, 66, 75, 99, 99, 99};

// Differs from Q6 only at index 32, which is 16 instead of 99.
const std::int16_t Q6_Biomorphic[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,  47, 66, 99, 99, 99, 99, 99, 99,
    16, 99, 99, 99, 99, 99, 99, 99,  99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,  99, 99, 99, 99, 99, 99, 99, 99};

const std::int16_t preSC[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    22725, 31521, 29692, 26722, 22725, 17855, 12299, 6270,
    21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,
    19266, 26722, 25172, 22654, 19266, 15137, 10426, 5315,
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,
    12873, 17855, 16819, 15137, 25746, 20228, 13933, 7103,
    17734, 24598, 23170, 20853, 17734, 13933, 9597,  4892,
    18081, 25080, 23624, 21261, 18081, 14206, 9785,  4988};

const std::uint8_t SensorCap[16] = {0x14, 0x14, 0x34, 0x14, 0x14, 0x14, 0x14, 0x14,
                                    0x14, 0x14, 0x34, 0x15, 0x0A, 0x0A, 0x14, 0x00};

// Indexes 0 to 7 scale by about 1/2, 3/4, 1, 5/4, 3/2, 7/4, 2 and 9/4. Each shift drops its own
// low bits, so the result can fall below the true product: 99 at index 1 gives 24 + 49 = 73.
void Dcmp_ScaleQuant(const std::int16_t* base, std::uint32_t quality, std::int16_t* out) {
  for (int k = 0; k < 64; ++k) {
    const int t = base[k];
    int n;
    switch (quality) {
      case 0: n = t >> 1; break;
      case 1: n = (t >> 2) + (t >> 1); break;
      // Clears the low bit, so 75 becomes 74; the default case keeps 75.
      case 2: n = (t >> 1) << 1; break;
      case 3: n = (t >> 2) + ((t >> 1) << 1); break;
      case 4: n = t + (t >> 1); break;
      case 5: n = t + (t >> 2) + (t >> 1); break;
      case 6: n = t + ((t >> 1) << 1); break;
      case 7: n = t + (t >> 2) + ((t >> 1) << 1); break;
      case 8: n = 1; break;
      default: n = t; break;
    }
    // The factor 16 is the input scale the inverse transform expects. The largest entry here, 99
    // at index 7, gives 221 * 16 = 3536, well within 16 bits.
    out[k] = static_cast<std::int16_t>(static_cast<std::int16_t>(n) * 16);
  }
}

namespace decmp {
namespace {

// Each term k * (x - c) / 256, truncated toward zero.
struct ConversionTables {
  std::int16_t y[256][4];
  std::int16_t u[256][8];
  std::int16_t v[256][8];
};

constexpr ConversionTables MakeTables() {
  ConversionTables t{};
  for (int x = 0; x < 256; ++x) {
    // Division rounds toward zero where a right shift would round down: 297 * (0 - 16) / 256 is
    // -18, not -19.
    const auto term = [x](int k, int c) { return static_cast<std::int16_t>(k * (x - c) / 256); };
    t.y[x][0] = term(297, 16);
    t.y[x][1] = term(300, 16);
    t.y[x][2] = term(299, 16);
    t.y[x][3] = 0;
    const std::int16_t ub = term(519, 128), ug = term(-100, 128);
    const std::int16_t vg = term(-207, 128), vr = term(411, 128);
    // The blue, green, red triple is stored twice, in entries 0 to 2 and 3 to 5; the scalar Chroma
    // reads the first.
    const std::int16_t us[8] = {ub, ug, 0, ub, ug, 0, 0, 0};
    const std::int16_t vs[8] = {0, vg, vr, 0, vg, vr, 0, 0};
    for (int i = 0; i < 8; ++i) {
      t.u[x][i] = us[i];
      t.v[x][i] = vs[i];
    }
  }
  return t;
}

constexpr ConversionTables kTables = MakeTables();

}  // namespace

// Binding to a constexpr object needs no run-time initialisation, so static initialisers in other
// files can already read these tables.
const std::int16_t (&Y0)[256][4] = kTables.y;
const std::int16_t (&u0)[256][8] = kTables.u;
const std::int16_t (&v0)[256][8] = kTables.v;

void BuildRowOffsets(DecmpExt& ctx, bool mirror) {
  const int w = static_cast<int>(ctx.DecodeWidth);
  const int cw = static_cast<int>(ChromaWidth(ctx.DecodeWidth, ChromaLayoutOf(ctx.BlocksPerMB)));
  DcmpPlane* planes[3] = {&ctx.Y, &ctx.U, &ctx.V};
  for (int p = 0; p < 3; ++p) {
    const int pw = p == 0 ? w : cw;
    std::memset(planes[p]->pIdxTab, 0, 64 * sizeof(std::int16_t));
    for (int r = 0; r < 8; ++r) {
      // Mirrored rows start at their last byte because MapB2P_Flip writes backwards: at width 320,
      // row 2 is 640 + 7 = 647. Only every eighth entry is used.
      planes[p]->pIdxTab[8 * r] = static_cast<std::int16_t>(r * pw + (mirror ? 7 : 0));
    }
  }
}

// Writes MBx * MBy * BlocksPerMB entries in decoding order, which base must have room for.
// Mirroring changes the positions, not the order of the entries.
void BuildBlockBase(const DecmpExt& ctx, bool mirror, std::uint32_t* base) {
  const std::uint32_t mbx = ctx.MBx;
  const int bpm = ctx.BlocksPerMB;
  const ChromaLayout chroma = ChromaLayoutOf(bpm);
  // Gives 1, 2 or 4 blocks per colour component for 6, 8 or 12 blocks per macroblock.
  const int perComponent = (bpm - 4) / 2;
  // A macroblock's area in each plane: 16 x 16 of luminance; of each colour component 8 x 8,
  // 8 x 16 or 16 x 16.
  const std::uint32_t chromaW = chroma == ChromaLayout::k444 ? 16 : 8;
  const std::uint32_t chromaH = chroma == ChromaLayout::k420 ? 8 : 16;
  std::uint32_t i = 0;
  for (std::uint32_t y = 0; y < ctx.MBy; ++y) {
    for (std::uint32_t sx = 0; sx < mbx; ++sx) {
      const std::uint32_t x = mirror ? mbx - 1 - sx : sx;
      for (int b = 0; b < bpm; ++b) {
        const bool luma = b < 4;
        const std::uint32_t areaW = luma ? 16 : chromaW, areaH = luma ? 16 : chromaH;
        const std::uint32_t planeW = luma ? ctx.DecodeWidth : ChromaWidth(ctx.DecodeWidth, chroma);
        // A component's blocks go down the area's first column of blocks, then the next;
        // mirrored, the columns change places.
        const std::uint32_t j = static_cast<std::uint32_t>(luma ? b : (b - 4) % perComponent);
        // For luminance areaH / 8 is 2, so block 1 lies at column 0, row 8 and block 2 at column
        // 8, row 0.
        const std::uint32_t column = 8 * (j / (areaH / 8)), row = 8 * (j % (areaH / 8));
        // At width 320, luminance block 3 of the macroblock at x = 1, y = 1 starts at 24 * 320 +
        // 16 + 8 = 7704; mirrored, its column becomes 0 and the base 7696.
        base[i++] = (areaH * y + row) * planeW + areaW * x + (mirror ? areaW - 8 - column : column);
      }
    }
  }
}

// Reads two's complement fields from a raw byte: bits 0-2, bits 3-5 and bits 0-5, with the top two
// bits ignored. Byte 0x2C gives -4, -3 and -20.
void BuildSignExt(std::int16_t (*signExt)[256]) {
  for (int b = 0; b < 256; ++b) {
    const int lo3 = b & 7, hi3 = (b >> 3) & 7, lo6 = b & 0x3F;
    signExt[0][b] = static_cast<std::int16_t>(lo3 >= 4 ? lo3 - 8 : lo3);
    signExt[1][b] = static_cast<std::int16_t>(hi3 >= 4 ? hi3 - 8 : hi3);
    signExt[2][b] = static_cast<std::int16_t>(lo6 >= 32 ? lo6 - 64 : lo6);
  }
}

}  // namespace decmp
