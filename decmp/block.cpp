// Block decoding: tokens and the block loop.
#include <cstring>

#include "decmp_internal.h"

namespace {

// kChecked: reads stop at `avail` too (the block may lie near the end of the data).
template <bool kChecked>
std::uint32_t Rld(const std::uint8_t* block, std::uint32_t avail, const std::int16_t (*signExt)[256],
                  std::int16_t* coef) {
  unsigned type = (block[0] >> 4) & 3;
  std::uint32_t off = 1;
  unsigned k = 0;
  while ((!kChecked || off < avail) && block[off] != 0) {
    if (k >= 64 || off >= 128) {
      break;
    }
    const std::uint8_t b = block[off];
    switch (type) {
      case 0:
        k = b & 0x3F;
        off += 1;
        break;
      case 1:
        coef[k] = signExt[1][b];
        if (k + 1 < 64) {
          coef[k + 1] = signExt[0][b];
        }
        k += 2;
        off += 1;
        break;
      case 2:
        coef[k] = signExt[2][b];
        k += 1;
        off += 1;
        break;
      default: {
        if (kChecked && off + 1 >= avail) {
          return off;  // the second byte is missing: the data ends here
        }
        const int v = ((b & 0x1F) << 7) | (block[off + 1] & 0x7F);
        coef[k] = static_cast<std::int16_t>(v >= 2048 ? v - 4096 : v);
        k += 1;
        off += 2;
        break;
      }
    }
    type = b >> 6;
  }
  return off;
}

}  // namespace

std::uint32_t Dcmp_RLD(const std::uint8_t* block, std::uint32_t avail,
                       const std::int16_t (*signExt)[256], std::int16_t* coef) {
  // Reads stop at `avail`, at offset 128 and at position 64, so a block that never ends
  // cannot run past its buffer or its 64 coefficients. Tokens start below offset 128 and the
  // last one may end at 129: with 130 bytes at hand the end need not be checked.
  return avail >= 130 ? Rld<false>(block, avail, signExt, coef) : Rld<true>(block, avail, signExt, coef);
}

namespace decmp {
namespace {

// A repeat block: the 8 x 8 samples of the block before it (`prev` at `prevBase`) copied to
// this block's place; here, beside the block loop, so that it is inlined there.
inline void MapPreP2P(const DcmpPlane& pl, std::uint32_t base, const DcmpPlane& prev, std::uint32_t prevBase,
                      bool mirror) {
  // Mirrored row offsets point at the row's last byte. Offsets and rows are read before any
  // byte is written, so the writes cannot make the compiler read them again.
  const int m = mirror ? 7 : 0;
  const std::uint8_t* src = prev.pPlane + prevBase - m;
  std::uint8_t* dst = pl.pPlane + base - m;
  std::uint64_t rows[8];
  int to[8];
  for (int r = 0; r < 8; ++r) {
    std::memcpy(&rows[r], src + prev.pIdxTab[8 * r], 8);
    to[r] = pl.pIdxTab[8 * r];
  }
  for (int r = 0; r < 8; ++r) {
    std::memcpy(dst + to[r], &rows[r], 8);
  }
}

}  // namespace

bool DecodeBlocks(DecmpExt& ctx, std::uint32_t limit, bool strict) {
  const std::uint8_t* d = ctx.pData;
  const std::uint32_t size = ctx.DataSize;
  if (d == nullptr) {
    return false;
  }
  if (limit > size) {
    limit = size;  // never trust a position past the bytes that exist
  }
  const bool mirror = ctx.MirrorUsed != 0;
  const int bpm = ctx.BlocksPerMB;
  std::uint32_t pos = 6;
  std::uint32_t i = 0;
  int prevB = bpm - 1;
  alignas(16) std::int16_t coef[64] = {};  // the block kernels leave it zeroed again
  const Kernels& kernels = ActiveKernels();
  for (int m = 0; m < ctx.MBCount; ++m) {
    if (pos + 3 > size) {
      return false;
    }
    if (strict) {
      const int num = ((d[pos] & 0x1F) << 7) | (d[pos + 1] & 0x7F);
      if (num != m) {
        Trace("Macroblock header error, skip one frame.\n");
        return false;
      }
    }
    pos += 3;
    for (int b = 0; b < bpm; ++b) {
      if (pos >= size) {
        return false;
      }
      const std::uint8_t hdr = d[pos];
      if (strict && (hdr & 7) != b) {
        Trace("Block header error, skip one frame\n");
        return false;
      }
      const DcmpPlane& pl = *ctx.pBlkPlane[b];
      if ((hdr & 0xC0) == 0xC0) {
        // The first block of a picture repeats itself from the last block number's plane.
        const DcmpPlane& prev = i == 0 ? *ctx.pBlkPlane[bpm - 1] : *ctx.pBlkPlane[prevB];
        const std::uint32_t prevBase = ctx.pBlkBase[i == 0 ? 0 : i - 1];
        MapPreP2P(pl, ctx.pBlkBase[i], prev, prevBase, mirror);
        pos += 2;
      } else {
        const std::uint32_t n = Dcmp_RLD(d + pos, size - pos, ctx.SignExt, coef);
        kernels.codedBlock(coef, ctx.pQt[b], pl, ctx.pBlkBase[i], mirror);
        pos += n + 1;
      }
      prevB = b;
      ++i;
    }
    if (pos > limit) {
      if (strict) {
        Trace("rlidx exceed the max compressed data length!!!\n");
      }
      return false;
    }
  }
  return true;
}

}  // namespace decmp
