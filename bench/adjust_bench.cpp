// The image adjustment pipeline as a camera-window repaint runs it (24 thumbnails of 80 x 60)
// and as a transfer runs it (one 640 x 480 picture), for the usual settings, and its filters
// alone. The steps are those of Apply on a deeper display: copy, the toolkit's filters on a
// bitmap made from the copy and written back, then the channel tables through the imaging
// library's row function; the 8-bit case maps to 3-3-2 indices through the tables instead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "adjustment.h"
#include "hbrows.h"
#include "toolkit_bitmap.h"

namespace {

constexpr int kThumbnails = 24;

// A packed 24-bit DIB with gradients and some texture, like a photograph's thumbnail.
std::vector<std::uint8_t> Picture(std::int32_t width, std::int32_t height) {
  const std::size_t stride = Dib24Stride(width);
  std::vector<std::uint8_t> dib(kDibHeaderSize + stride * static_cast<std::size_t>(height));
  const std::uint32_t header[] = {static_cast<std::uint32_t>(kDibHeaderSize), static_cast<std::uint32_t>(width),
                                  static_cast<std::uint32_t>(height), 24u << 16 | 1u};
  std::memcpy(dib.data(), header, sizeof header);
  std::uint32_t noise = 12345;
  for (std::int32_t y = 0; y < height; ++y) {
    std::uint8_t* row = dib.data() + kDibHeaderSize + static_cast<std::size_t>(y) * stride;
    for (std::int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      row[3 * x] = static_cast<std::uint8_t>(x * 255 / width);
      row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / height);
      row[3 * x + 2] = static_cast<std::uint8_t>(128 + (noise >> 27));
    }
  }
  return dib;
}

void Apply24(std::vector<std::uint8_t>& dst, const std::vector<std::uint8_t>& src) {
  ChannelTables t;
  BuildChannelTables(t);
  std::memcpy(dst.data(), src.data(), src.size());
  if (ToolkitEffectsPending()) {
    ToolkitBitmap bitmap;
    if (BitmapFromDib(bitmap, dst.data(), dst.size())) {
      ApplyToolkitEffects(bitmap);
      BitmapIntoDib(bitmap, dst.data(), dst.size());
    }
  }
  Dib24Layout l;
  ReadDib24Layout(dst.data(), dst.size(), &l);
  for (std::int32_t y = 0; y < l.height; ++y) {
    hbBgrXlat(dst.data() + l.bitsOffset + static_cast<std::size_t>(y) * l.stride, static_cast<DWORD>(l.width), t.red,
              t.green, t.blue);
  }
}

void Apply8(std::vector<std::uint8_t>& indices, const std::vector<std::uint8_t>& src) {
  ChannelTables t;
  BuildChannelTables(t);
  Dib24Layout l;
  ReadDib24Layout(src.data(), src.size(), &l);
  std::vector<std::uint8_t> row(l.stride);
  const std::size_t stride8 = (static_cast<std::size_t>(l.width) + 3) / 4 * 4;
  for (std::int32_t y = 0; y < l.height; ++y) {
    std::memcpy(row.data(), src.data() + l.bitsOffset + static_cast<std::size_t>(y) * l.stride, l.stride);
    hbBgrXlat(row.data(), static_cast<DWORD>(l.width), t.red, t.green, t.blue);
    hbBgr2Index(indices.data() + static_cast<std::size_t>(y) * stride8, row.data(), static_cast<DWORD>(l.width));
  }
}

enum Settings { kNeutral, kTone, kAll, kSharpenOnly, kHueOnly, kSaturationOnly };

void Use(Settings s) {
  SetAdjustments(AdjustmentSettings{});
  switch (s) {
    case kNeutral: break;
    case kTone: SetBrightness(10), SetContrast(20), SetGamma(120); break;
    case kAll:
      SetBrightness(10), SetContrast(20), SetGamma(120), SetNegative(1);
      SetSharpness(9), SetHue(30), SetSaturation(20), SetFlip(1), SetMirror(1);
      break;
    case kSharpenOnly: SetSharpness(9); break;
    case kHueOnly: SetHue(30); break;
    case kSaturationOnly: SetSaturation(20); break;
  }
}

const char* Name(Settings s) {
  static const char* names[] = {"neutral", "tone tables", "all settings", "sharpness 9", "hue 30", "saturation 20"};
  return names[s];
}

// One full repaint of the camera window's grid.
void Repaint(benchmark::State& state) {
  const auto s = static_cast<Settings>(state.range(0));
  Use(s);
  std::vector<std::vector<std::uint8_t>> sources, targets;
  for (int i = 0; i < kThumbnails; ++i) {
    sources.push_back(Picture(80, 60));
    targets.push_back(sources.back());
  }
  for (auto _ : state) {
    for (int i = 0; i < kThumbnails; ++i) Apply24(targets[i], sources[i]);
    benchmark::DoNotOptimize(targets.back().data());
  }
  state.SetLabel(Name(s));
  state.SetItemsProcessed(state.iterations() * kThumbnails);
}

void Repaint8Bit(benchmark::State& state) {
  Use(kAll);
  const auto source = Picture(80, 60);
  std::vector<std::uint8_t> indices(80 * 60);
  for (auto _ : state) {
    for (int i = 0; i < kThumbnails; ++i) Apply8(indices, source);
    benchmark::DoNotOptimize(indices.data());
  }
  state.SetLabel("all settings, 3-3-2");
  state.SetItemsProcessed(state.iterations() * kThumbnails);
}

void FullPicture(benchmark::State& state) {
  const auto s = static_cast<Settings>(state.range(0));
  Use(s);
  const auto source = Picture(640, 480);
  auto target = source;
  for (auto _ : state) {
    Apply24(target, source);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetLabel(Name(s));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

BENCHMARK(Repaint)->DenseRange(kNeutral, kAll)->Unit(benchmark::kMicrosecond);
BENCHMARK(Repaint8Bit)->Unit(benchmark::kMicrosecond);
BENCHMARK(FullPicture)->DenseRange(kNeutral, kSaturationOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
