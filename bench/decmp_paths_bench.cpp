// The decoder's implementation paths side by side: the reference path (the yardstick the
// vector paths are tested against) and the SSE2 and AVX2 paths, on whole frames and on the
// two stages that carry the cost: the block loop and the colour conversion.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "builtin_picture.h"
#include "decmp_internal.h"
#include "rgb_image.h"
#include "zr_encoder.h"

namespace {

constexpr int kQuality = 2;

// The camera's compressed frame of ImageMagick's logo at the given size.
const std::vector<std::uint8_t>* Stream(int width, int height) {
  static std::map<std::pair<int, int>, std::vector<std::uint8_t>> streams;
  auto [it, inserted] = streams.try_emplace({width, height});
  if (inserted) {
    const camsim::RgbImage picture = camsim::BuiltinPicture(IMAGEMAGICK_CONVERT, "logo:", width, height);
    if (!picture.Valid() ||
        camsim::EncodePicture(picture, {width, height, kQuality, camsim::BlockLayout::Yuv420, false, 1},
                              it->second) != camsim::EncodeError::None) {
      it->second.clear();
    }
  }
  return it->second.empty() ? nullptr : &it->second;
}

// A driver context at the native size, pointed at the frame and at `out`; null when the
// picture or the path is missing (the state is then marked skipped).
DecmpExt* Prepare(benchmark::State& state, DcmpPath path, int width, int height, bool iyuv,
                  std::vector<std::uint8_t>& out) {
  const std::vector<std::uint8_t>* stream = Stream(width, height);
  if (stream == nullptr) {
    state.SkipWithError("no test picture (ImageMagick missing?)");
    return nullptr;
  }
  if (Dcmp_SelectPath(path) != path) {
    state.SkipWithError("this processor lacks the path");
    return nullptr;
  }
  DecmpExt* ctx = Dcmp_AllocateContext();
  if (ctx == nullptr) {
    state.SkipWithError("no memory");
    return nullptr;
  }
  ctx->OutWidth = static_cast<std::uint32_t>(width);
  ctx->OutHeight = static_cast<std::uint32_t>(height);
  ctx->Quality = kQuality;
  if (Dcmp_Initialize(ctx) != 1) {
    Dcmp_Release(ctx);
    state.SkipWithError("the decoder cannot serve this size");
    return nullptr;
  }
  out.assign(Dcmp_OutputBytes(ctx, iyuv), 0);
  Dcmp_SetOutput(ctx, out.data(), static_cast<std::uint32_t>(out.size()), iyuv);
  ctx->pData = stream->data();
  ctx->DataSize = static_cast<std::uint32_t>(stream->size());
  return ctx;
}

void Finish(benchmark::State& state, DecmpExt* ctx) {
  Dcmp_Release(ctx);
  Dcmp_SelectPath(Dcmp_BestPath());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Frame(benchmark::State& state, DcmpPath path, int width, int height, bool iyuv) {
  std::vector<std::uint8_t> out;
  DecmpExt* ctx = Prepare(state, path, width, height, iyuv, out);
  if (ctx == nullptr) return;
  for (auto _ : state) {
    Dcmp_SetOutput(ctx, out.data(), static_cast<std::uint32_t>(out.size()), iyuv);
    if ((iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx)) != 1) {
      state.SkipWithError("frame rejected");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, ctx);
}

// Tokens, dequantisation, transform and block writing into the planes.
void Blocks(benchmark::State& state, DcmpPath path, int width, int height) {
  std::vector<std::uint8_t> out;
  DecmpExt* ctx = Prepare(state, path, width, height, false, out);
  if (ctx == nullptr) return;
  for (auto _ : state) {
    if (!decmp::DecodeBlocks(*ctx, decmp::kDriverDataLimit, true)) {
      state.SkipWithError("frame rejected");
      break;
    }
    benchmark::DoNotOptimize(ctx->Y.pPlane);
  }
  Finish(state, ctx);
}

// The planes of a decoded frame to bottom-up BGR.
void Colour(benchmark::State& state, DcmpPath path, int width, int height) {
  std::vector<std::uint8_t> out;
  DecmpExt* ctx = Prepare(state, path, width, height, false, out);
  if (ctx == nullptr) return;
  decmp::DecodeBlocks(*ctx, decmp::kDriverDataLimit, true);
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  for (auto _ : state) {
    decmp::YUV12ToRGB24(ctx->Y.pPlane, ctx->U.pPlane, ctx->V.pPlane, ctx->DecodeWidth, ctx->DecodeHeight,
                        out.data() + (static_cast<std::size_t>(height) - 1) * row);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, ctx);
}

#define PATH_BENCHMARKS(name, path)                                   \
  BENCHMARK_CAPTURE(Frame, name##_qvga_bgr, path, 320, 240, false);   \
  BENCHMARK_CAPTURE(Frame, name##_vga_bgr, path, 640, 480, false);    \
  BENCHMARK_CAPTURE(Frame, name##_vga_iyuv, path, 640, 480, true);    \
  BENCHMARK_CAPTURE(Blocks, name##_vga, path, 640, 480);              \
  BENCHMARK_CAPTURE(Colour, name##_vga, path, 640, 480)

PATH_BENCHMARKS(reference, kDcmpPathReference);
PATH_BENCHMARKS(sse2, kDcmpPathSse2);
PATH_BENCHMARKS(avx2, kDcmpPathAvx2);

}  // namespace

BENCHMARK_MAIN();
