// The SSE2 path. On 32-bit x86, where SSE2 is not the baseline, only this file is built for
// it and it runs only when the processor reports SSE2.
#include <cstdint>

#include "decmp_internal.h"

#if DCMP_HAVE_SSE2
#if defined(__i386__)
#pragma GCC target("sse2")
// Callers built for the baseline may leave the stack aligned to 4 bytes only.
#define DCMP_ENTRY __attribute__((force_align_arg_pointer))
#else
#define DCMP_ENTRY
#endif
#include <emmintrin.h>

namespace decmp {
namespace sse2 {

#include "kernels_x86.inc"

namespace {

DCMP_ENTRY void RowPair(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                        const std::uint8_t* v, std::uint32_t w, std::uint8_t* out0, std::uint8_t* out1) {
  RowPairFrom(0, y0, y1, u, v, w, out0, out1);
}

}  // namespace
}  // namespace sse2

const Kernels kSse2Kernels = {sse2::CodedBlock, sse2::IdctBlock, sse2::RowPair, sse2::Median3};

}  // namespace decmp

void Dcmp_IDCT8x8aan_SSE2(std::int16_t* block) { decmp::sse2::IdctBlock(block); }

#endif
