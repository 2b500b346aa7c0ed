// Decoding one camera frame with our decoder (the driver's path) against libjpeg-turbo
// decoding the same picture as a 4:2:0 JPEG of about the same size, both to BGR; and the
// simulated camera's encoding of a frame.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "builtin_picture.h"
#include "decmp.h"
#include "rgb_image.h"
#include "zr_encoder.h"

namespace {

// The encoder calls and the decoder context both take this one constant, so a frame is decoded at
// the quality it was encoded with.
constexpr int kQuality = 2;

// Luminance and full-colour (every channel) PSNR of a bottom-up BGR picture against the source,
// to show what the bytes buy.
struct Psnr {
  double luma, colour;
};
// Expects bgr to hold the source's width and height with rows packed at width * 3 bytes and no
// padding. Squared errors are summed over the whole picture and turned into decibels once at the
// end.
Psnr PsnrOf(const camsim::RgbImage& source, const std::vector<std::uint8_t>& bgr) {
  double luma = 0, colour = 0;
  for (int y = 0; y < source.height; ++y)
    for (int x = 0; x < source.width; ++x) {
      const std::uint8_t* s = &source.rgb[(static_cast<std::size_t>(y) * source.width + x) * 3];
      // Rows are flipped here: for a 320 x 240 picture, source row 0 is compared with output row
      // 239, which starts at byte 239 * 320 * 3 = 229440.
      const std::uint8_t* d = &bgr[(static_cast<std::size_t>(source.height - 1 - y) * source.width + x) * 3];
      // The source is RGB and the output BGR, so index 0 pairs with index 2.
      const double dr = s[0] - d[2], dg = s[1] - d[1], db = s[2] - d[0];
      const double diff = 0.299 * dr + 0.587 * dg + 0.114 * db;
      luma += diff * diff;
      colour += dr * dr + dg * dg + db * db;
    }
  // The peak already includes the pixel count, so dividing it by a summed error equals dividing
  // 255 squared by the mean error. The colour sum has three terms per pixel and needs 3 * peak. An
  // error of 5 in every channel gives 65025 / 25 = 2601, about 34.2 dB, for both figures. The
  // lower bound of 1e-9 avoids a division by zero when the pictures are identical.
  const double peak = 255.0 * 255.0 * source.width * source.height;
  return {10 * std::log10(peak / std::max(luma, 1e-9)), 10 * std::log10(3 * peak / std::max(colour, 1e-9))};
}

void SetPsnr(benchmark::State& state, const camsim::RgbImage& source, const std::vector<std::uint8_t>& bgr) {
  const Psnr p = PsnrOf(source, bgr);
  state.counters["luma_psnr"] = p.luma;
  state.counters["rgb_psnr"] = p.colour;
}

// Everything the benchmarks need for one picture size, built once by GetFixture. Both compressed
// forms come from the same picture, so their decoding times and PSNR can be compared.
struct Fixture {
  camsim::RgbImage picture;
  std::vector<std::uint8_t> stream;  // our compressed frame
  std::vector<std::uint8_t> jpeg;    // the JPEG nearest to it in size
  int jpegQuality = 0;
};

// JPEG of the picture (4:2:0) at the quality whose size comes closest to `target` bytes.
std::vector<std::uint8_t> JpegNear(const camsim::RgbImage& picture, std::size_t target, int& chosen) {
  // Tries every quality from 5 to 100 rather than assuming how size grows with quality. If no
  // compression succeeds, the result is empty and chosen keeps its value.
  tjhandle tj = tjInitCompress();
  std::vector<std::uint8_t> best;
  for (int q = 5; q <= 100; ++q) {
    // A null buffer makes TurboJPEG allocate one itself, so each pass must release it with tjFree.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB, &buf, &size, TJSAMP_420, q,
                    TJFLAG_ACCURATEDCT) == 0) {
      // The sizes are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
      // With a target of 9000, sizes 8800 and 9300 lie 200 and 300 away, and 8800 is kept. On a
      // tie the lower quality stays, because the comparison is strict.
      const auto distance = [&](std::size_t s) { return s > target ? s - target : target - s; };
      if (best.empty() || distance(size) < distance(best.size())) {
        best.assign(buf, buf + size);
        chosen = q;
      }
    }
    tjFree(buf);
  }
  tjDestroy(tj);
  return best;
}

const Fixture* GetFixture(int width, int height) {
  // The library may call a benchmark function several times while it settles the iteration count,
  // so the costly preparation is cached here. Map nodes do not move, so returned pointers stay
  // valid when other sizes are added.
  static std::map<std::pair<int, int>, Fixture> fixtures;
  auto [it, inserted] = fixtures.try_emplace({width, height});
  Fixture& f = it->second;
  if (inserted) {
    f.picture = camsim::BuiltinPicture(IMAGEMAGICK_CONVERT, "logo:", width, height);
    if (f.picture.Valid() &&
        camsim::EncodePicture(f.picture, {width, height, kQuality, camsim::BlockLayout::Yuv420, false, 1}, f.stream) ==
            camsim::EncodeError::None) {
      f.jpeg = JpegNear(f.picture, f.stream.size(), f.jpegQuality);
    }
  }
  // A failed preparation stays in the map with an empty vector, so later calls for that size also
  // get null without trying again.
  return f.stream.empty() || f.jpeg.empty() ? nullptr : &f;
}

// Our decoder as the driver uses it: one context per stream, one call per frame.
void OurDecode(benchmark::State& state, int srcW, int srcH, int outW, int outH, bool iyuv) {
  const Fixture* f = GetFixture(srcW, srcH);
  if (!f) {
    state.SkipWithError("no test picture (ImageMagick missing?)");
    return;
  }
  DecmpExt* ctx = Dcmp_AllocateContext();
  if (!ctx) {
    state.SkipWithError("no memory for a decoder context");
    return;
  }
  ctx->OutWidth = static_cast<std::uint32_t>(outW);
  ctx->OutHeight = static_cast<std::uint32_t>(outH);
  ctx->SensorType = 0;
  ctx->Quality = kQuality;
  // The output size is only a request. The decoder must also choose the fixture's width to decode
  // at, as in the 352 x 288 case, which has to decode at 320.
  if (Dcmp_Initialize(ctx) != 1 || ctx->DecodeWidth != static_cast<std::uint32_t>(srcW)) {
    Dcmp_Release(ctx);
    state.SkipWithError("the decoder cannot serve this size");
    return;
  }
  std::vector<std::uint8_t> out(Dcmp_OutputBytes(ctx, iyuv));
  for (auto _ : state) {
    // Output and input are handed over again before each decode, so every iteration starts from
    // the same frame and buffer.
    Dcmp_SetOutput(ctx, out.data(), static_cast<std::uint32_t>(out.size()), iyuv);
    ctx->pData = f->stream.data();
    ctx->DataSize = static_cast<std::uint32_t>(f->stream.size());
    const int ok = iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx);
    if (ok != 1) {
      state.SkipWithError("frame rejected");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  Dcmp_Release(ctx);
  // PsnrOf indexes the output with the source's dimensions and reads it as BGR, so IYUV and
  // resized output must not reach it.
  if (!iyuv && outW == srcW) SetPsnr(state, f->picture, out);
  // kIsRate makes the library divide the iteration count by the measured time, which gives frames
  // per second.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(f->stream.size());
}

void TurboDecode(benchmark::State& state, int width, int height) {
  const Fixture* f = GetFixture(width, height);
  if (!f) {
    state.SkipWithError("no test picture (ImageMagick missing?)");
    return;
  }
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  for (auto _ : state) {
    // BGR, bottom-up and pitch 0 (packed rows) give the layout PsnrOf expects, so both decoders
    // are measured by the same code.
    if (tjDecompress2(tj, f->jpeg.data(), f->jpeg.size(), out.data(), width, 0, height, TJPF_BGR, TJFLAG_BOTTOMUP) !=
        0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(tj);
  SetPsnr(state, f->picture, out);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(f->jpeg.size());
  state.counters["jpeg_quality"] = f->jpegQuality;
}

// The simulated camera encodes every video frame it sends; this is its cost per frame.
void Encode(benchmark::State& state, int width, int height) {
  const Fixture* f = GetFixture(width, height);
  if (!f) {
    state.SkipWithError("no test picture (ImageMagick missing?)");
    return;
  }
  std::vector<std::uint8_t> stream;
  for (auto _ : state) {
    // The result is not checked: a fixture exists only if this same encoding has already succeeded
    // once.
    camsim::EncodePicture(f->picture, {width, height, kQuality, camsim::BlockLayout::Yuv420, false, 1}, stream);
    benchmark::DoNotOptimize(stream.data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(Encode, qvga, 320, 240);
BENCHMARK_CAPTURE(Encode, vga, 640, 480);
BENCHMARK_CAPTURE(OurDecode, qvga_bgr, 320, 240, 320, 240, false);
BENCHMARK_CAPTURE(TurboDecode, qvga_bgr, 320, 240);
BENCHMARK_CAPTURE(OurDecode, vga_bgr, 640, 480, 640, 480, false);
BENCHMARK_CAPTURE(TurboDecode, vga_bgr, 640, 480);
// The only case whose output size differs from its source, so it reports no PSNR.
BENCHMARK_CAPTURE(OurDecode, qvga_to_cif_bgr_mode1, 320, 240, 352, 288, false);
BENCHMARK_CAPTURE(OurDecode, qvga_iyuv, 320, 240, 320, 240, true);

}  // namespace

BENCHMARK_MAIN();
