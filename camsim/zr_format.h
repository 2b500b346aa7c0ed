// Constants and tables of the camera's compressed picture format that the encoder shares with
// whoever needs to describe a stream (tools, tests, the simulated camera).
#pragma once

#include <array>
#include <cstdint>

namespace camsim {

inline constexpr int kFrameHeaderBytes = 6;
inline constexpr int kMacroblockHeaderBytes = 3;
inline constexpr int kUnitBytes = 8;
// The capture driver drops a frame whose data runs past this many bytes.
inline constexpr std::size_t kMaxVideoFrameBytes = 142240;
// Longest coded block: a header and 64 two-byte tokens, then the terminating zero.
inline constexpr std::size_t kMaxCodedBlockBytes = 1 + 128 + 1;

// How the camera arranges the colour-difference blocks of a macroblock. The numbers are the
// layout argument of the still-picture decoder.
enum class BlockLayout : int {
  Blocks12 = 0,  // 4 Cb + 4 Cr blocks: full-resolution chroma
  Blocks8 = 1,   // 2 Cb + 2 Cr blocks: chroma halved horizontally
  Yuv420 = 2,    // 1 Cb + 1 Cr block
};

int BlocksPerMacroblock(BlockLayout layout);

// Sizes of a stored picture, numbered by the size code of the information byte the camera
// reports with it. CIF and QCIF pictures are stored as 320 x 240 streams and resized when
// decoded.
enum class StillSize : int { Vga = 0, Cif = 1, Qcif = 2, Qvga = 3, Svga = 4 };

struct FrameSize {
  int width = 0;
  int height = 0;
};

// The size of the stream the camera stores for a picture of this size.
FrameSize StillStreamSize(StillSize size);

// The information byte: size code in bits 5-7, quality index 0-7 in bits 2-4, layout code in
// bits 0-1 (0: 4:2:0, 2: 8 blocks, 3: 12 blocks).
std::uint8_t StillInformationByte(StillSize size, int quality, BlockLayout layout);

// The step of each coefficient (k = 8u + v) at a quality index: the decoder's scaled table
// entry divided by 16. The biomorphic tables are those the driver uses for sensor types 8 and 12.
using QuantTable = std::array<std::int16_t, 64>;
QuantTable LumaSteps(bool biomorphic, int quality);
QuantTable ChromaSteps(bool biomorphic, int quality);

}  // namespace camsim
