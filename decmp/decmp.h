// Picture decoder of the camera's compressed format: one body of portable code built into the
// capture driver (video frames, RGB24 or IYUV) and the data source (still pictures).
//
// Stream: 6 header bytes, then macroblocks (3 header bytes + blocks), each block a header byte
// and 1- or 2-byte tokens ending with a zero byte, or a 2-byte repeat block. Coefficients are
// column-major (k = 8u + v), dequantised, transformed by an inverse DCT rounded to nearest and written
// into Y, U and V planes (4:2:0) that persist between the frames of one context.
#pragma once

#include <cstddef>
#include <cstdint>

class PictureHolder;

// ---------------------------------------------------------------------------------------------
// Hooks. Both are process-wide and meant to be set once before any context exists.

// Debug texts ("CIF -> CIF!!!\n", "Block header error, skip one frame\n", ...). The driver
// routes them to its trace output; null (the default) drops them.
using DcmpTraceFn = void (*)(const char* text);
void Dcmp_SetTrace(DcmpTraceFn fn);

// Every buffer the decoder owns (including the context from Dcmp_AllocateContext) comes from
// this allocator, so the driver can serve it from its pool. Null functions restore the C heap.
// The allocation function returns memory of at least the asked size, or null.
using DcmpAllocFn = void* (*)(std::size_t bytes);
using DcmpFreeFn = void (*)(void* block);
void Dcmp_SetAllocator(DcmpAllocFn alloc, DcmpFreeFn release);

// ---------------------------------------------------------------------------------------------
// The decoder context.

struct DcmpPlane {
  std::uint8_t* pPlane;   // samples, rows top to bottom, no padding
  std::int16_t* pIdxTab;  // 64 entries; entry 8r is the offset of row r of a block
};

inline constexpr int kDcmpMaxBlocksPerMB = 12;

// Scaling modes chosen by Dcmp_Initialize.
enum DcmpMode : std::uint32_t {
  kDcmpModeNative = 0,     // decode size = output size
  kDcmpModeQvgaToCif = 1,  // 320 x 240 -> 352 x 288 (column/row insertion)
  kDcmpModeQvgaToQcif = 2,
  kDcmpModeQvgaToQqvga = 3,
  kDcmpModeCifToQvga = 4,
  kDcmpModeQqvgaToQcif = 5,
  kDcmpModeQcifToQqvga = 6,
  kDcmpModeQqvgaToQqvga = 7,  // 160 x 112 -> 160 x 120
  kDcmpModeAny = 8,           // any other size
};

struct DecmpExt {
  std::int16_t LumaQt[64];     // scaled quantisation table of blocks 0-3
  std::int16_t ChromaQt[64];   // scaled table of the colour-difference blocks
  std::int16_t* pQt[kDcmpMaxBlocksPerMB];  // table of each block number
  std::uint32_t FirstFrame;    // set by the driver at the first frame start; not read here
  std::int16_t MBCount;        // MBx * MBy
  std::int16_t BlocksPerMB;    // 6 (data source: 6, 8 or 12)
  const std::uint8_t* pData;   // compressed picture
  std::uint32_t MBx, MBy;
  std::uint32_t DecodeWidth, DecodeHeight;  // W, H: the size the camera sends
  std::uint32_t OutWidth, OutHeight;        // the size the caller asked for
  DcmpPlane Y, U, V;           // each pPlane holds W x H bytes
  DcmpPlane* pBlkPlane[kDcmpMaxBlocksPerMB];
  std::uint32_t* pBlkBase;     // base offset of every block of a picture, in stream order
  std::int16_t SignExt[3][256];  // bits 0-2, bits 3-5, bits 0-5 sign-extended
  std::uint32_t RowBytes;      // W * 3
  std::uint8_t* pOutput;       // where the conversion writes (set by Dcmp_SetOutput)
  std::uint32_t Quality;       // 0-8; read by Dcmp_Initialize only
  std::uint32_t ScalingMode;   // DcmpMode
  std::uint8_t* pTempFrame;    // intermediate BGR frame (W x H x 3)
  std::uint8_t* pChromaScratch;  // mode 7 IYUV: expanded U then V, out_w x out_h each
  std::uint8_t* pFinalDest;    // where Dcmp_BiResize writes (set by Dcmp_SetOutput)
  std::uint32_t FrameLength;   // set by the driver; not read here
  std::uint32_t Mirror;        // non-zero: mirrored left to right; read by Dcmp_Initialize only
  std::uint8_t SensorType;     // index into SensorCap, 0-15
  std::uint32_t OutlierSwitch; // non-zero: outlier filter (sensor types 8 and 12), per frame

  // Bounds of the caller's buffers. The decoder never reads or writes outside them.
  std::uint32_t DataSize;      // bytes that may be read at pData (the frame buffer's length)
  std::uint8_t* pClient;       // client buffer (set by Dcmp_SetOutput)
  std::uint32_t ClientSize;    // its size in bytes

  // Private to the decoder.
  std::uint32_t MirrorUsed;    // mirror flag the placement tables were built for
  std::uint32_t TempFrameBytes;
  std::uint8_t* pSparePlane;   // W x H bytes: target of the median filter, swapped in
};

// Native sizes a sensor type can deliver: bit 0 QQVGA (decoded 160 x 112), 1 QCIF, 2 QVGA,
// 3 CIF, 4 VGA, 5 SVGA.
extern const std::uint8_t SensorCap[16];

// A zero-filled context from the decoder's allocator, or null. The caller fills OutWidth,
// OutHeight, SensorType, Quality and Mirror and calls Dcmp_Initialize.
DecmpExt* Dcmp_AllocateContext();

// Chooses decode size and scaling mode, builds the tables, allocates every per-stream buffer.
// 1 when ready; 0 when the size cannot be served or memory is short (the context keeps no
// buffers then, but still has to be given to Dcmp_Release).
int Dcmp_Initialize(DecmpExt* ctx);

// Points the next frame at the client's buffer: IYUV writes there; RGB24 writes the last row
// of the client picture (modes 0 and 1) or pTempFrame and then resizes into the client buffer.
// Call before each frame. A buffer smaller than the picture makes the frame fail.
void Dcmp_SetOutput(DecmpExt* ctx, std::uint8_t* client, std::uint32_t clientSize, bool iyuv);

// Bytes of the client picture: out_w x out_h x 3 (RGB24), or out_w x out_h plus two planes of
// (out_w / 2) x (out_h / 2) (IYUV).
std::uint32_t Dcmp_OutputBytes(const DecmpExt* ctx, bool iyuv);

// Decodes pData (DataSize bytes) into the planes and converts to RGB24 (bottom-up BGR).
// 1 when a frame was produced, 0 when the data was rejected (the planes keep what was
// written; nothing reaches the client buffer then).
int Dcmp_Decmpfrm420(DecmpExt* ctx);
// The same into planar IYUV (Y, then U, then V) of the output size. Sizes without a mapping of
// their own are resized plane by plane; a centre cut that does not fit the decoded planes (or
// is not centred on whole samples) writes nothing and returns 0.
int Dcmp_Decmpfrm420_IYUV(DecmpExt* ctx);

// Frees every buffer and the context itself (from Dcmp_AllocateContext). Null is ignored.
void Dcmp_Release(DecmpExt* ctx);

// ---------------------------------------------------------------------------------------------
// Still pictures (data source build).

// kind 0 352 x 288 (from 320 x 240), 1 640 x 480, 2 800 x 592, 3 176 x 144 (from 320 x 240),
// 4 320 x 240; layout 2: 6 blocks per macroblock (4:2:0), 1: 8 (4:2:2: a colour component's two
// blocks cover the macroblock's top and bottom halves), 0: 12 (4:4:4: its four blocks placed like
// the luminance blocks); quality 0-7. `data` is the
// transport form (8-byte units with filler). Writes a 24-bit bottom-up bitmap into `holder`.
// 1 when decoded, 0 otherwise (the holder is then left empty).
int DecodeStillPicture(int kind, int layout, int quality, std::uint32_t size,
                       const std::uint8_t* data, int mirror, PictureHolder& holder);

// ---------------------------------------------------------------------------------------------
// Building blocks, shared with the encoder of the test camera and the fast paths.

extern const std::int16_t Qt55[64];
extern const std::int16_t Q6[64];
extern const std::int16_t Qt55_Biomorphic[64];
extern const std::int16_t Q6_Biomorphic[64];
// The prescale of the camera's own 16-bit AAN transform. The decoder's transform computes the
// definition more precisely and does not use it; it stays for anyone comparing with the camera.
extern const std::int16_t preSC[64];

// Scales a base table by the quality index and multiplies by 16.
void Dcmp_ScaleQuant(const std::int16_t* base, std::uint32_t quality, std::int16_t* out);

// One block's tokens: `block` points at the header byte, `avail` bytes may be read from it.
// Fills the 64 coefficients (which must be zero on entry) and returns the offset reached
// (normally that of the terminating zero); the caller advances by it + 1.
std::uint32_t Dcmp_RLD(const std::uint8_t* block, std::uint32_t avail,
                       const std::int16_t (*signExt)[256], std::int16_t* coef);

// 64 low-16-bit products coefficient x table entry, in place.
void Dcmp_DeQuant(std::int16_t* coef, const std::int16_t* table);

// The inverse DCT, in place: input 8u + v with 4 fraction bits, output 8y + x centred on 0.
// Integer arithmetic rounded to nearest, within the IEEE 1180 limits of the exact sum; very
// large inputs saturate at 16 bits instead of wrapping. Runs on the selected path (below);
// every path gives identical results.
void Dcmp_IDCT8x8aan(std::int16_t* block);
void Dcmp_IDCT8x8aan_Scalar(std::int16_t* block);  // the reference every fast form must match
#if defined(__x86_64__) || defined(__i386__)
#define DCMP_HAVE_SSE2 1
// Only where Dcmp_BestPath() is at least kDcmpPathSse2 (always on x86_64).
void Dcmp_IDCT8x8aan_SSE2(std::int16_t* block);
#else
#define DCMP_HAVE_SSE2 0
#endif

// Implementations of the hot stages (dequantisation, inverse DCT, block writing, colour
// conversion). The reference follows the arithmetic step by step and stays as the yardstick;
// the vector paths give the same bytes on every input. The choice is process-wide, like the
// hooks; by default the best path the processor has is used.
enum DcmpPath : int {
  kDcmpPathReference = 0,
  kDcmpPathSse2 = 1,
  kDcmpPathAvx2 = 2,
};
// The fastest path this processor runs.
DcmpPath Dcmp_BestPath();
// Uses `path`, or the best one below it when the processor lacks it; returns the path in use.
DcmpPath Dcmp_SelectPath(DcmpPath path);
DcmpPath Dcmp_CurrentPath();

// Bilinear resize of a bottom-up BGR picture; `src` and `dst` are the buffer starts.
// 1 when done, 0 when the scratch could not be allocated.
int Dcmp_BiResize(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::uint8_t* dst,
                  std::uint32_t outW, std::uint32_t outH);
