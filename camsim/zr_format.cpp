#include "zr_format.h"

#include "decmp.h"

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

// The camera quantises with exactly the steps the decoder multiplies by.
QuantTable Steps(const std::int16_t* base, int quality) {
  std::int16_t scaled[64];
  Dcmp_ScaleQuant(base, static_cast<std::uint32_t>(quality), scaled);
  QuantTable out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::int16_t>(scaled[k] / 16);
  return out;
}

}  // namespace

QuantTable LumaSteps(bool biomorphic, int quality) { return Steps(biomorphic ? Qt55_Biomorphic : Qt55, quality); }
QuantTable ChromaSteps(bool biomorphic, int quality) { return Steps(biomorphic ? Q6_Biomorphic : Q6, quality); }

}  // namespace camsim
