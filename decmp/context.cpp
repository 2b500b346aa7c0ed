// The driver's decoder context: size negotiation, per-stream buffers, the frame entry points.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "decmp_internal.h"

namespace decmp {
namespace {

// Sets up a decoder context for one output size and turns compressed frames into RGB24 or IYUV in
// the client's buffer. Dcmp_Initialize picks the decode size and mode, then allocates and fills
// the planes and tables. Dcmp_SetOutput must follow it, since initializing clears the client
// pointer and the frame calls refuse to run without one. Each frame call decodes blocks into the
// Y, U and V planes, filters them for some sensors, and converts or resizes by ScalingMode. The
// trace and allocator hooks are shared by all contexts.
DcmpTraceFn g_trace = nullptr;
DcmpAllocFn g_alloc = nullptr;
DcmpFreeFn g_free = nullptr;

}  // namespace

void* Allocate(std::size_t bytes) { return g_alloc != nullptr ? g_alloc(bytes) : std::malloc(bytes); }

// Uses whichever release hook is set now, not the one in force when the block was allocated. Null
// is accepted, so FreeBuffers can run on a partly filled context.
void Free(void* block) {
  if (block == nullptr) {
    return;
  }
  if (g_free != nullptr) {
    g_free(block);
  } else {
    std::free(block);
  }
}

void Trace(const char* text) {
  if (g_trace != nullptr) {
    g_trace(text);
  }
}

namespace {

// Largest output a client may ask for; it bounds every size computed from it.
constexpr std::uint32_t kMaxOutput = 4096;

// One way to serve an output size: the sensor capability it needs, the size to decode at, the mode
// that bridges the two, and the work frame's bytes.
struct SizeChoice {
  std::uint32_t outW, outH;
  std::uint8_t capBit;
  std::uint32_t w, h;
  DcmpMode mode;
  // Must hold at least w x h x 3 bytes, because the RGB path converts the whole decoded picture
  // there before resizing: 320 x 240 x 3 = 230400.
  std::uint32_t tempBytes;
  const char* text;
};

constexpr std::uint8_t kQqvga = 0x01, kQcif = 0x02, kQvga = 0x04, kCif = 0x08, kVga = 0x10,
                       kSvga = 0x20;

// Order is preference, as the first row with a matching size and capability wins. For 352 x 288, a
// sensor with both kCif and kQvga decodes at 352 x 288 and needs no scaling.
constexpr SizeChoice kChoices[] = {
    {352, 288, kCif, 352, 288, kDcmpModeNative, 304128, "CIF -> CIF!!!\n"},
    {352, 288, kQvga, 320, 240, kDcmpModeQvgaToCif, 230400, "QVGA -> CIF!!!\n"},
    {176, 144, kQcif, 176, 144, kDcmpModeNative, 76032, "QCIF -> QCIF!!!\n"},
    {176, 144, kQqvga, 160, 112, kDcmpModeQqvgaToQcif, 57600, "QQVGA -> QCIF!!!\n"},
    {176, 144, kQvga, 320, 240, kDcmpModeQvgaToQcif, 230400, "QVGA -> QCIF!!!\n"},
    {160, 120, kQqvga, 160, 112, kDcmpModeQqvgaToQqvga, 57600, "QQVGA -> QQVGA!!!\n"},
    {160, 120, kQcif, 176, 144, kDcmpModeQcifToQqvga, 76032, "QCIF -> QQVGA!!!\n"},
    {160, 120, kQvga, 320, 240, kDcmpModeQvgaToQqvga, 230400, "QVGA -> QQVGA!!!\n"},
    {640, 480, kVga, 640, 480, kDcmpModeNative, 921600, nullptr},
    {320, 240, kQvga, 320, 240, kDcmpModeNative, 230400, "QVGA -> QVGA!!!\n"},
    {320, 240, kCif, 352, 288, kDcmpModeCifToQvga, 304128, "CIF -> QVGA!!!\n"},
    {800, 592, kSvga, 800, 592, kDcmpModeNative, 1420800, nullptr},
};

// Chooses size and mode; false for a listed size the sensor cannot serve.
bool ChooseSize(DecmpExt& ctx, std::uint32_t& tempBytes) {
  // A sensor type outside the table gets no capabilities, so every listed size fails for it, while
  // unlisted sizes still go through the fallback below.
  const std::uint8_t cap = ctx.SensorType < 16 ? SensorCap[ctx.SensorType] : 0;
  bool listed = false;
  for (const SizeChoice& c : kChoices) {
    if (c.outW != ctx.OutWidth || c.outH != ctx.OutHeight) {
      continue;
    }
    listed = true;
    if ((cap & c.capBit) != 0) {
      if (c.text != nullptr) {
        Trace(c.text);
      }
      ctx.DecodeWidth = c.w;
      ctx.DecodeHeight = c.h;
      ctx.ScalingMode = c.mode;
      tempBytes = c.tempBytes;
      return true;
    }
  }
  if (listed) {
    if (ctx.OutWidth == 160 && ctx.OutHeight == 120) {
      Trace("Fail to process QQVGA!!!\n");
    }
    return false;
  }
  // An unlisted size is decoded at the first of 320, 640 or 800 that covers its width; the height
  // plays no part. 400 x 300 decodes at 640 x 480.
  ctx.DecodeWidth = ctx.OutWidth <= 320 ? 320 : (ctx.OutWidth <= 640 ? 640 : 800);
  ctx.DecodeHeight = ctx.OutWidth <= 320 ? 240 : (ctx.OutWidth <= 640 ? 480 : 592);
  ctx.ScalingMode = kDcmpModeAny;
  // Enough for the largest of the three fallback sizes, 800 x 592 x 3.
  tempBytes = 1420800;
  return true;
}

// Every pointer is nulled after its release, so a second call does nothing. A null pBlkBase also
// makes Ready false, which stops the frame calls after a failed initialization.
void FreeBuffers(DecmpExt& ctx) {
  std::uint8_t** bytes[] = {&ctx.Y.pPlane, &ctx.U.pPlane, &ctx.V.pPlane, &ctx.pTempFrame,
                            &ctx.pChromaScratch, &ctx.pSparePlane};
  for (std::uint8_t** p : bytes) {
    Free(*p);
    *p = nullptr;
  }
  std::int16_t** tabs[] = {&ctx.Y.pIdxTab, &ctx.U.pIdxTab, &ctx.V.pIdxTab};
  for (std::int16_t** p : tabs) {
    Free(*p);
    *p = nullptr;
  }
  Free(ctx.pBlkBase);
  ctx.pBlkBase = nullptr;
  ctx.TempFrameBytes = 0;
}

// Overwrites p without freeing what it held, so the caller must have released or nulled it before.
template <typename T>
bool Alloc(T*& p, std::size_t bytes) {
  p = static_cast<T*>(Allocate(bytes));
  return p != nullptr;
}

std::uint32_t PlaneBytes(const DecmpExt& ctx) { return ctx.DecodeWidth * ctx.DecodeHeight; }

// Sensor filters before conversion. False when the median filter's plane is missing.
bool RunFilters(DecmpExt& ctx, bool rgb) {
  const std::uint32_t w = ctx.DecodeWidth, h = ctx.DecodeHeight;
  if (ctx.SensorType == 9) {
    // Dcmp_Initialize already allocates this plane for type 9; this covers a SensorType changed to
    // 9 afterwards.
    if (ctx.pSparePlane == nullptr && !Alloc(ctx.pSparePlane, PlaneBytes(ctx))) {
      return false;
    }
    for (DcmpPlane* pl : {&ctx.U, &ctx.V}) {
      MedianFilter3x3(pl->pPlane, ctx.pSparePlane, w / 2, h / 2, true);
      // The filtered result becomes the plane and the old plane becomes the next scratch, which
      // saves a copy. This requires the chroma planes and the spare to have the same allocated
      // size, w x h, although chroma fills only a quarter of it.
      std::swap(pl->pPlane, ctx.pSparePlane);
    }
    if (rgb) {
      Trace("OMNI USE_MEDIAN_FILTER!!!\n");
    }
  } else if ((ctx.SensorType == 8 || ctx.SensorType == 12) && ctx.OutlierSwitch != 0) {
    OutlierFilter3x3_Y(ctx.Y.pPlane, w, h);
    OutlierFilter3x3_Y(ctx.U.pPlane, w / 2, h / 2);
    OutlierFilter3x3_Y(ctx.V.pPlane, w / 2, h / 2);
    Trace("USE_OUTLIER_FILTER for Y,U,V!!!\n");
  }
  return true;
}

bool Ready(const DecmpExt* ctx) { return ctx != nullptr && ctx->pBlkBase != nullptr; }

}  // namespace

// --- IYUV outputs -------------------------------------------------------------------------

void MapIYUV(const DecmpExt& ctx, std::uint8_t* out) {
  // Both chroma planes are packed straight after luma, each a quarter of its size: 176 x 144 gives
  // 25344 bytes, then 6336 twice.
  const std::size_t y = PlaneBytes(ctx), c = y / 4;
  std::memcpy(out, ctx.Y.pPlane, y);
  std::memcpy(out + y, ctx.U.pPlane, c);
  std::memcpy(out + y + c, ctx.V.pPlane, c);
}

namespace {

// Halves both dimensions by averaging each 2 x 2 square, rounding down: 10, 11, 12 and 14 sum to
// 47 and give 11.
void Quarter(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst) {
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* a = src + 2 * y * w;
    const std::uint8_t* b = a + w;
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      *dst++ = static_cast<std::uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
    }
  }
}

// Rows of w bytes with one averaged row inserted after every row whose index mod 14 is 1.
void InsertRows(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst) {
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* row = src + r * w;
    std::memcpy(dst, row, w);
    dst += w;
    // With 112 rows this matches rows 1, 15, 29 and so on to 99, eight in all, which makes 120.
    // The second test keeps the average from reading past the last row.
    if (r % 14 == 1 && r + 1 < h) {
      for (std::uint32_t x = 0; x < w; ++x) {
        dst[x] = static_cast<std::uint8_t>((row[x] + row[w + x]) >> 1);
      }
      dst += w;
    }
  }
}

}  // namespace

void MapIYUV_QV2QQV(const DecmpExt& ctx, std::uint8_t* out) {
  const std::uint32_t w = ctx.DecodeWidth, h = ctx.DecodeHeight;
  Quarter(ctx.Y.pPlane, w, h, out);
  out += (w / 2) * (h / 2);
  Quarter(ctx.U.pPlane, w / 2, h / 2, out);
  out += (w / 4) * (h / 4);
  Quarter(ctx.V.pPlane, w / 2, h / 2, out);
}

// Stretches 112 rows to 120 by inserting rows. Chroma has only 56 rows and needs 60, so each plane
// is doubled to 160 x 112, given the same eight extra rows as luma, then quartered to 80 x 60.
// Both scratch buffers come from Dcmp_Initialize, which allocates them for this mode.
void MapIYUV_QQV2QQV(DecmpExt& ctx, std::uint8_t* out) {
  const std::uint32_t w = ctx.DecodeWidth, h = ctx.DecodeHeight;  // 160 x 112
  const std::uint32_t ow = ctx.OutWidth, oh = ctx.OutHeight;      // 160 x 120
  InsertRows(ctx.Y.pPlane, w, h, out);
  out += static_cast<std::size_t>(ow) * oh;
  // The median filter may use the same plane, but it has finished by now, so its contents can be
  // overwritten.
  std::uint8_t* full = ctx.pSparePlane;  // w x h: the chroma plane at full size
  for (int p = 0; p < 2; ++p) {
    const std::uint8_t* c = p == 0 ? ctx.U.pPlane : ctx.V.pPlane;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        full[y * w + x] = c[(y / 2) * (w / 2) + x / 2];
      }
    }
    std::uint8_t* expanded = ctx.pChromaScratch + static_cast<std::size_t>(p) * ow * oh;
    InsertRows(full, w, h, expanded);
    Quarter(expanded, ow, oh, out);
    out += static_cast<std::size_t>(ow / 2) * (oh / 2);
  }
}

// The out_w x out_h window at the centre. False when it cannot be cut from the planes.
bool MapIYUV_CutScaling(const DecmpExt& ctx, std::uint8_t* out) {
  const std::uint32_t w = ctx.DecodeWidth, h = ctx.DecodeHeight;
  const std::uint32_t ow = ctx.OutWidth, oh = ctx.OutHeight;
  // Margins must be even so that the window is exactly centred. 300 x 200 out of 320 x 240 starts
  // at x 10, y 20 in luma and at 5, 10 in chroma.
  if (ow > w || oh > h || (w - ow) % 2 != 0 || (h - oh) % 2 != 0) {
    return false;
  }
  const std::uint32_t x0 = (w - ow) / 2, y0 = (h - oh) / 2;
  for (std::uint32_t y = 0; y < oh; ++y) {
    std::memcpy(out, ctx.Y.pPlane + (y0 + y) * w + x0, ow);
    out += ow;
  }
  for (const DcmpPlane* pl : {&ctx.U, &ctx.V}) {
    for (std::uint32_t y = 0; y < oh / 2; ++y) {
      std::memcpy(out, pl->pPlane + (y0 / 2 + y) * (w / 2) + x0 / 2, ow / 2);
      out += ow / 2;
    }
  }
  return true;
}

// Modes without a dedicated IYUV mapping: each plane resized bilinearly, with the work frame
// as the scratch of the horizontal pass.
bool MapIYUV_Resize(const DecmpExt& ctx, std::uint8_t* out) {
  const std::uint32_t w = ctx.DecodeWidth, h = ctx.DecodeHeight;
  const std::uint32_t ow = ctx.OutWidth, oh = ctx.OutHeight;
  // The horizontal pass yields ow x h bytes for luma; chroma needs less, so one check covers all
  // three planes.
  if (static_cast<std::size_t>(ow) * h > ctx.TempFrameBytes) {
    return false;
  }
  ResizePlane(ctx.Y.pPlane, w, h, out, ow, oh, ctx.pTempFrame);
  out += static_cast<std::size_t>(ow) * oh;
  for (const DcmpPlane* pl : {&ctx.U, &ctx.V}) {
    ResizePlane(pl->pPlane, w / 2, h / 2, out, ow / 2, oh / 2, ctx.pTempFrame);
    out += static_cast<std::size_t>(ow / 2) * (oh / 2);
  }
  return true;
}

}  // namespace decmp

using namespace decmp;

void Dcmp_SetTrace(DcmpTraceFn fn) { g_trace = fn; }

// Hooks are taken as a pair or not at all, so a block never goes from one allocator to the other's
// release. Change them only while no context or buffer is allocated, since Free uses the current
// hook.
void Dcmp_SetAllocator(DcmpAllocFn alloc, DcmpFreeFn release) {
  const bool both = alloc != nullptr && release != nullptr;
  g_alloc = both ? alloc : nullptr;
  g_free = both ? release : nullptr;
}

DecmpExt* Dcmp_AllocateContext() {
  auto* ctx = static_cast<DecmpExt*>(Allocate(sizeof(DecmpExt)));
  if (ctx != nullptr) {
    // Dcmp_Initialize begins by freeing the context's buffers, so the pointers must start as null.
    std::memset(ctx, 0, sizeof *ctx);
  }
  return ctx;
}

// May be called again on the same context to change size, quality or mirroring; the old buffers go
// first. On failure it returns 0 and leaves no buffers behind.
int Dcmp_Initialize(DecmpExt* ctx) {
  if (ctx == nullptr) {
    return 0;
  }
  FreeBuffers(*ctx);
  if (ctx->OutWidth == 0 || ctx->OutHeight == 0 || ctx->OutWidth > kMaxOutput ||
      ctx->OutHeight > kMaxOutput) {
    return 0;
  }
  std::uint32_t tempBytes = 0;
  if (!ChooseSize(*ctx, tempBytes)) {
    return 0;
  }
  ctx->BlocksPerMB = 6;
  for (int b = 0; b < 4; ++b) {
    // Points at the plane descriptor rather than its bytes, so block decoding follows when
    // RunFilters swaps the pixel buffers.
    ctx->pBlkPlane[b] = &ctx->Y;
    ctx->pQt[b] = ctx->LumaQt;
  }
  ctx->pBlkPlane[4] = &ctx->U;
  ctx->pBlkPlane[5] = &ctx->V;
  ctx->pQt[4] = ctx->pQt[5] = ctx->ChromaQt;
  const bool bio = ctx->SensorType == 8 || ctx->SensorType == 12;
  Dcmp_ScaleQuant(bio ? Qt55_Biomorphic : Qt55, ctx->Quality, ctx->LumaQt);
  Dcmp_ScaleQuant(bio ? Q6_Biomorphic : Q6, ctx->Quality, ctx->ChromaQt);

  const std::uint32_t w = ctx->DecodeWidth, h = ctx->DecodeHeight;
  // All decode sizes are multiples of 16, so no partial macroblock is lost. 320 x 240 gives 20 x
  // 15 = 300 macroblocks and 1800 blocks.
  ctx->MBx = w / 16;
  ctx->MBy = h / 16;
  ctx->MBCount = static_cast<std::int16_t>(ctx->MBx * ctx->MBy);
  ctx->RowBytes = w * 3;
  const std::size_t blocks = static_cast<std::size_t>(ctx->MBCount) * ctx->BlocksPerMB;
  // Stops at the first failure; the pointers not reached are still null from FreeBuffers, so the
  // cleanup below can release everything.
  bool ok = Alloc(ctx->Y.pPlane, w * h) && Alloc(ctx->U.pPlane, w * h) &&
            Alloc(ctx->V.pPlane, w * h) && Alloc(ctx->Y.pIdxTab, 128) &&
            Alloc(ctx->U.pIdxTab, 128) && Alloc(ctx->V.pIdxTab, 128) &&
            Alloc(ctx->pBlkBase, blocks * 4) && Alloc(ctx->pTempFrame, tempBytes);
  // Mode 7 needs the expanded chroma planes and a full-size plane to expand from.
  if (ok && ctx->ScalingMode == kDcmpModeQqvgaToQqvga) {
    ok = Alloc(ctx->pChromaScratch, 2 * ctx->OutWidth * ctx->OutHeight);
  }
  if (ok && (ctx->SensorType == 9 || ctx->ScalingMode == kDcmpModeQqvgaToQqvga)) {
    ok = Alloc(ctx->pSparePlane, w * h);
  }
  if (!ok) {
    FreeBuffers(*ctx);
    return 0;
  }
  ctx->TempFrameBytes = tempBytes;
  // Planes start mid-grey so blocks not yet decoded show nothing odd.
  std::memset(ctx->Y.pPlane, 128, w * h);
  std::memset(ctx->U.pPlane, 128, w * h);
  std::memset(ctx->V.pPlane, 128, w * h);
  std::memset(ctx->pTempFrame, 0, tempBytes);
  // Mirroring is fixed here because the block bases and row offsets are built for it. A later
  // change to Mirror takes effect only at the next initialization.
  ctx->MirrorUsed = ctx->Mirror != 0 ? 1 : 0;
  BuildBlockBase(*ctx, ctx->MirrorUsed != 0, ctx->pBlkBase);
  BuildSignExt(ctx->SignExt);
  BuildRowOffsets(*ctx, ctx->MirrorUsed != 0);
  ctx->FirstFrame = 0;
  // Cleared on each initialization, so a caller who wants the outlier filter must set it
  // afterwards.
  ctx->OutlierSwitch = 0;
  ctx->pOutput = nullptr;
  ctx->pFinalDest = nullptr;
  ctx->pClient = nullptr;
  ctx->ClientSize = 0;
  return 1;
}

std::uint32_t Dcmp_OutputBytes(const DecmpExt* ctx, bool iyuv) {
  if (ctx == nullptr) {
    return 0;
  }
  const std::uint32_t w = ctx->OutWidth, h = ctx->OutHeight;
  // 160 x 120 needs 28800 bytes as IYUV and 57600 as RGB. The 4096 limit in Dcmp_Initialize keeps
  // the products within 32 bits.
  return iyuv ? w * h + 2 * (w / 2) * (h / 2) : w * h * 3;
}

void Dcmp_SetOutput(DecmpExt* ctx, std::uint8_t* client, std::uint32_t clientSize, bool iyuv) {
  if (ctx == nullptr) {
    return;
  }
  ctx->pClient = client;
  ctx->ClientSize = clientSize;
  ctx->pOutput = nullptr;
  ctx->pFinalDest = nullptr;
  if (client == nullptr || !Ready(ctx)) {
    return;
  }
  const std::size_t outRow = static_cast<std::size_t>(ctx->OutWidth) * 3;
  if (iyuv) {
    ctx->pOutput = client;
  } else if (ctx->ScalingMode == kDcmpModeNative || ctx->ScalingMode == kDcmpModeQvgaToCif) {
    // RGB is written bottom-up, so output begins at the last row: for 320 x 240, 239 x 960 =
    // 229440 bytes in.
    ctx->pOutput = client + (ctx->OutHeight - 1) * outRow;
  } else {
    ctx->pOutput = ctx->pTempFrame + (ctx->DecodeHeight - 1) * static_cast<std::size_t>(ctx->RowBytes);
    ctx->pFinalDest = client;
  }
}

namespace {

// Checks the context and the client's buffer, then decodes and filters the frame's planes.
bool DecodeFramePlanes(DecmpExt* ctx, bool iyuv) {
  // Ready comes first because it also rejects a null context before the fields are read. The size
  // is checked on every frame, as the need depends on the format asked for.
  if (!Ready(ctx) || ctx->pClient == nullptr || ctx->ClientSize < Dcmp_OutputBytes(ctx, iyuv)) {
    return false;
  }
  return DecodeBlocks(*ctx, kDriverDataLimit, true) && RunFilters(*ctx, !iyuv);
}

}  // namespace

int Dcmp_Decmpfrm420(DecmpExt* ctx) {
  if (!DecodeFramePlanes(ctx, false)) return 0;
  DecmpExt& c = *ctx;
  const std::uint32_t w = c.DecodeWidth, h = c.DecodeHeight;
  std::uint8_t* client = c.pClient;
  const std::size_t outRow = static_cast<std::size_t>(c.OutWidth) * 3;
  switch (c.ScalingMode) {
    case kDcmpModeNative:
      YUV12ToRGB24(c.Y.pPlane, c.U.pPlane, c.V.pPlane, w, h, client + (c.OutHeight - 1) * outRow);
      return 1;
    case kDcmpModeQvgaToCif:
      YUV12ToRGB24_CIF(c.Y.pPlane, c.U.pPlane, c.V.pPlane, client + (c.OutHeight - 1) * outRow);
      // The enlarged picture is already in the client's buffer, and this step works on it there,
      // so it must follow the conversion.
      QV2C_Flip(client);
      return 1;
    default:
      // The other modes convert at decode size into the work frame, and Dcmp_BiResize then writes
      // the client's buffer and supplies the result.
      YUV12ToRGB24(c.Y.pPlane, c.U.pPlane, c.V.pPlane, w, h,
                   c.pTempFrame + (h - 1) * static_cast<std::size_t>(c.RowBytes));
      return Dcmp_BiResize(c.pTempFrame, w, h, client, c.OutWidth, c.OutHeight);
  }
}

int Dcmp_Decmpfrm420_IYUV(DecmpExt* ctx) {
  if (!DecodeFramePlanes(ctx, true)) return 0;
  DecmpExt& c = *ctx;
  switch (c.ScalingMode) {
    case kDcmpModeNative:
      MapIYUV(c, c.pClient);
      return 1;
    case kDcmpModeQvgaToQqvga:
      MapIYUV_QV2QQV(c, c.pClient);
      return 1;
    case kDcmpModeQqvgaToQqvga:
      MapIYUV_QQV2QQV(c, c.pClient);
      return 1;
    case kDcmpModeAny:
      return MapIYUV_CutScaling(c, c.pClient) ? 1 : 0;
    default:
      return MapIYUV_Resize(c, c.pClient) ? 1 : 0;
  }
}

// Frees the context itself too, so it must come from Dcmp_AllocateContext and must not be used
// afterwards.
void Dcmp_Release(DecmpExt* ctx) {
  if (ctx == nullptr) {
    return;
  }
  FreeBuffers(*ctx);
  Free(ctx);
}
