#include "zr_format.h"

namespace camsim {

int BlocksPerMacroblock(BlockLayout layout) {
  switch (layout) {
    case BlockLayout::Blocks12: return 12;
    case BlockLayout::Blocks8: return 8;
    case BlockLayout::Yuv420: break;
  }
  return 6;
}

namespace {

constexpr QuantTable kLuma = {
    16, 12, 14, 14, 18, 24, 49, 75,  11, 12, 13, 17, 22, 35, 66, 99,
    10, 14, 16, 22, 37, 56, 75, 99,  16, 19, 24, 29, 56, 66, 85, 99,
    24, 26, 40, 56, 66, 85, 99, 99,  40, 56, 56, 85, 99, 99, 99, 99,
    56, 66, 66, 85, 99, 99, 99, 99,  66, 56, 56, 66, 75, 99, 99, 99};

constexpr QuantTable MakeChroma() {
  QuantTable t{};
  constexpr std::int16_t head[32] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99};
  for (int k = 0; k < 64; ++k) t[static_cast<std::size_t>(k)] = k < 32 ? head[k] : std::int16_t{99};
  return t;
}
constexpr QuantTable kChroma = MakeChroma();

// Some sensors want a finer step at one mid frequency.
constexpr QuantTable WithEntry32(QuantTable t, std::int16_t value) {
  t[32] = value;
  return t;
}
constexpr QuantTable kLumaBio = WithEntry32(kLuma, 6);
constexpr QuantTable kChromaBio = WithEntry32(kChroma, 16);

}  // namespace

const QuantTable& BaseLumaTable(bool biomorphic) { return biomorphic ? kLumaBio : kLuma; }
const QuantTable& BaseChromaTable(bool biomorphic) { return biomorphic ? kChromaBio : kChroma; }

QuantTable ScaleTable(const QuantTable& base, int quality) {
  QuantTable out{};
  for (std::size_t k = 0; k < out.size(); ++k) {
    const int t = base[k];
    int v = t;
    switch (quality) {
      case 0: v = t >> 1; break;
      case 1: v = (t >> 2) + (t >> 1); break;
      case 2: v = (t >> 1) << 1; break;
      case 3: v = (t >> 2) + ((t >> 1) << 1); break;
      case 4: v = t + (t >> 1); break;
      case 5: v = t + (t >> 2) + (t >> 1); break;
      case 6: v = t + ((t >> 1) << 1); break;
      case 7: v = t + (t >> 2) + ((t >> 1) << 1); break;
      case 8: v = 1; break;
      default: break;
    }
    out[k] = static_cast<std::int16_t>(v);
  }
  return out;
}

}  // namespace camsim
