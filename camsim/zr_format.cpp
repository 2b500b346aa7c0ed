/*
 * Answers format questions from the layout, size and quality codes declared in the header. The
 * quantiser steps come from the decoder's own tables and scaling routine, so encoder and decoder
 * cannot drift apart.
 */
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

FrameSize StillStreamSize(StillSize size) {
  switch (size) {
    case StillSize::Vga: return {640, 480};
    case StillSize::Svga: return {800, 592};
    case StillSize::Cif:
    case StillSize::Qcif:
    case StillSize::Qvga: break;
  }
  return {320, 240};
}

std::uint8_t StillInformationByte(StillSize size, int quality, BlockLayout layout) {
  // The stored layout codes differ from the enum's numbers, so a plain cast would be wrong:
  // Blocks12 is 0 in the enum but 3 here.
  const int layoutCode = layout == BlockLayout::Blocks8 ? 2 : layout == BlockLayout::Blocks12 ? 3 : 0;
  // Svga (4) at quality 2 with Yuv420 gives 0x80 | 0x08 | 0 = 0x88. Only three quality bits fit,
  // so 8 would be stored as 0.
  return static_cast<std::uint8_t>((static_cast<int>(size) << 5) | ((quality & 7) << 2) | layoutCode);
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
