// Still pictures of the data source: compaction, the 6/8/12-block layouts (4:2:0, 4:2:2 and
// 4:4:4 colour planes), the picture kinds, and the bitmap written into a PictureHolder.
#include <cstring>
#include <utility>

#include "decmp_internal.h"
#include "picture_holder.h"

namespace {

using namespace decmp;

struct Kind {
  std::uint32_t outW, outH, w, h;
};
constexpr Kind kKinds[5] = {
    {352, 288, 320, 240}, {640, 480, 640, 480}, {800, 592, 800, 592}, {176, 144, 320, 240},
    {320, 240, 320, 240}};
constexpr int kLayoutBlocks[3] = {12, 8, 6};
constexpr std::int32_t kStillPelsPerMetre = 2834;

// Owns every buffer of one still-picture decode.
struct StillContext {
  DecmpExt ctx{};
  std::uint8_t* compact = nullptr;
  std::uint8_t* picture = nullptr;  // BGR at the decode size, or 352 x 288
  std::uint8_t* reduced = nullptr;  // 176 x 144 for kind 3
  std::uint8_t* spare = nullptr;

  ~StillContext() {
    for (void* p : {static_cast<void*>(ctx.Y.pPlane), static_cast<void*>(ctx.U.pPlane),
                    static_cast<void*>(ctx.V.pPlane), static_cast<void*>(ctx.Y.pIdxTab),
                    static_cast<void*>(ctx.U.pIdxTab), static_cast<void*>(ctx.V.pIdxTab),
                    static_cast<void*>(ctx.pBlkBase), static_cast<void*>(compact),
                    static_cast<void*>(picture), static_cast<void*>(reduced),
                    static_cast<void*>(spare)}) {
      Free(p);
    }
  }
};

template <typename T>
bool Alloc(T*& p, std::size_t bytes) {
  p = static_cast<T*>(Allocate(bytes));
  return p != nullptr;
}

// Drops filler units (first four bytes zero), stops at a filler unit whose eighth byte is also
// zero, appends one zero byte. Returns the compacted length, or 0 when it would not fit.
std::uint32_t Compact(const std::uint8_t* data, std::uint32_t size, std::uint8_t* out,
                      std::uint32_t capacity) {
  std::uint32_t n = 0;
  for (std::uint32_t off = 0; size - off >= 8; off += 8) {
    const std::uint8_t* u = data + off;
    if (u[0] == 0 && u[1] == 0 && u[2] == 0 && u[3] == 0) {
      if (u[7] == 0) {
        break;
      }
      continue;
    }
    if (capacity - n < 8 + 1) {
      return 0;  // longer than any picture of this size can be
    }
    std::memcpy(out + n, u, 8);
    n += 8;
  }
  if (n >= capacity) {
    return 0;
  }
  out[n++] = 0;
  return n;
}

// Kind 3: whole pixels of 320 x 240 kept for 176 x 144.
void ReduceToQcif(const std::uint8_t* src, std::uint8_t* dst) {
  constexpr std::uint32_t kKeepColumns = 0x1AAAAAD;  // bits of the columns kept mod 25
  std::uint32_t cols[176];
  std::uint32_t n = 0;
  for (std::uint32_t x = 0; n < 176; ++x) {
    if ((kKeepColumns >> (x % 25)) & 1) {
      cols[n++] = x;
    }
  }
  for (std::uint32_t r = 0; r < 240; ++r) {
    if (r % 5 == 1 || r % 5 == 3) {
      continue;
    }
    const std::uint8_t* s = src + r * 320 * 3;
    for (std::uint32_t j = 0; j < 176; ++j) {
      std::memcpy(dst + 3 * j, s + 3 * cols[j], 3);
    }
    dst += 176 * 3;
  }
}

}  // namespace

int DecodeStillPicture(int kind, int layout, int quality, std::uint32_t size,
                       const std::uint8_t* data, int mirror, PictureHolder& holder) {
  holder.Release();
  if (kind < 0 || kind > 4 || layout < 0 || layout > 2 || data == nullptr || size == 0) {
    return 0;
  }
  const Kind& k = kKinds[kind];
  StillContext s;
  DecmpExt& c = s.ctx;
  c.Mirror = c.MirrorUsed = mirror != 0 ? 1 : 0;
  c.OutWidth = k.outW;
  c.OutHeight = k.outH;
  c.DecodeWidth = k.w;
  c.DecodeHeight = k.h;
  c.BlocksPerMB = static_cast<std::int16_t>(kLayoutBlocks[layout]);
  const int colourBlocks = c.BlocksPerMB - 4;
  for (int b = 0; b < c.BlocksPerMB; ++b) {
    c.pBlkPlane[b] = b < 4 ? &c.Y : (b < 4 + colourBlocks / 2 ? &c.U : &c.V);
    c.pQt[b] = b < 4 ? c.LumaQt : c.ChromaQt;
  }
  Dcmp_ScaleQuant(Qt55, static_cast<std::uint32_t>(quality), c.LumaQt);
  Dcmp_ScaleQuant(Q6, static_cast<std::uint32_t>(quality), c.ChromaQt);
  c.MBx = k.w / 16;
  c.MBy = k.h / 16;
  c.MBCount = static_cast<std::int16_t>(c.MBx * c.MBy);
  c.RowBytes = k.w * 3;
  const std::uint32_t plane = k.w * k.h;
  // A picture of this size holds at most W x H x 3 compacted bytes; compaction keeps at most the
  // data's own bytes and the appended zero, so a shorter picture needs no more than that.
  const std::uint32_t compactBytes = size < plane * 3 ? size + 1 : plane * 3;
  const std::size_t pictureBytes = static_cast<std::size_t>(k.outW == 352 ? 352 * 288 : plane) * 3;
  if (!Alloc(c.Y.pPlane, plane) || !Alloc(c.U.pPlane, plane) || !Alloc(c.V.pPlane, plane) ||
      !Alloc(s.spare, plane) || !Alloc(c.Y.pIdxTab, 128) || !Alloc(c.U.pIdxTab, 128) ||
      !Alloc(c.V.pIdxTab, 128) ||
      !Alloc(c.pBlkBase, static_cast<std::size_t>(c.MBCount) * c.BlocksPerMB * 4) ||
      !Alloc(s.compact, compactBytes) || !Alloc(s.picture, pictureBytes) ||
      (kind == 3 && !Alloc(s.reduced, 176 * 144 * 3))) {
    return 0;
  }
  std::memset(c.Y.pPlane, 128, plane);
  std::memset(c.U.pPlane, 128, plane);
  std::memset(c.V.pPlane, 128, plane);
  BuildBlockBase(c, c.MirrorUsed != 0, c.pBlkBase);
  BuildSignExt(c.SignExt);
  BuildRowOffsets(c, c.MirrorUsed != 0);

  const std::uint32_t length = Compact(data, size, s.compact, compactBytes);
  if (length == 0) {
    return 0;
  }
  c.pData = s.compact;
  c.DataSize = length;
  if (!DecodeBlocks(c, length, false)) {
    return 0;
  }
  const ChromaLayout chroma = ChromaLayoutOf(c.BlocksPerMB);
  for (DcmpPlane* pl : {&c.U, &c.V}) {
    MedianFilter3x3(pl->pPlane, s.spare, ChromaWidth(k.w, chroma), ChromaHeight(k.h, chroma), false);
    std::swap(pl->pPlane, s.spare);
  }
  const std::size_t outRow = static_cast<std::size_t>(k.outW) * 3;
  const std::uint8_t* result = s.picture;
  if (k.outW == 352) {
    YUV12ToRGB24_CIF(c.Y.pPlane, c.U.pPlane, c.V.pPlane, s.picture + 287 * outRow, chroma);
    QV2C_Flip(s.picture);
  } else {
    YUV12ToRGB24(c.Y.pPlane, c.U.pPlane, c.V.pPlane, k.w, k.h, s.picture + (k.h - 1) * c.RowBytes, chroma);
    if (kind == 3) {
      ReduceToQcif(s.picture, s.reduced);
      result = s.reduced;
    }
  }
  if (!holder.Create(static_cast<std::int32_t>(k.outW), static_cast<std::int32_t>(k.outH), 24, 0)) {
    return 0;
  }
  PictureInfoHeader* h = holder.Header();
  h->sizeImage = 0;
  h->xPelsPerMeter = kStillPelsPerMetre;
  h->yPelsPerMeter = kStillPelsPerMetre;
  h->clrUsed = 0;
  h->clrImportant = 0;
  for (std::uint32_t r = 0; r < k.outH; ++r) {
    std::memcpy(holder.Row(static_cast<std::int32_t>(r)), result + r * outRow, outRow);
  }
  return 1;
}
