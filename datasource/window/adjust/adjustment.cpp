// The pipeline's settings and tone tables, and the parts of Apply that need no system call.
#include "adjustment.h"

#include <algorithm>

#include "hbrows.h"

namespace {

struct Pipeline {
  std::int32_t flip = 0;
  std::int32_t mirror = 0;
  std::int32_t rotate = 0;
  std::int32_t grayscale = 0;
  std::int32_t negative = 0;
  std::int32_t hue = 0;
  std::int32_t saturation = 0;
  std::int32_t sharpness = 0;
  ChannelTables brightness;
  ChannelTables contrast;
  ChannelTables gamma;

  // Identity tables from the start: a picture adjusted before the camera window has set them
  // (a transfer without the window) must not come out black.
  Pipeline() {
    for (ChannelTables* t : {&brightness, &contrast, &gamma}) Fill(*t, hbGetLUT, 0);
  }

  static void Fill(ChannelTables& t, int(WINAPI* curve)(LPBYTE, int), std::int32_t v) {
    for (std::uint8_t* table : {t.red, t.green, t.blue}) curve(table, v);
  }
};

Pipeline& State() {
  static Pipeline pipeline;
  return pipeline;
}

// The toolkit takes strengths and amounts of +-1000; larger settings must not overflow.
std::int32_t Scaled(std::int32_t v, std::int32_t factor) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{v} * factor, -kMaxToolkitStrength, kMaxToolkitStrength));
}

}  // namespace

void SetFlip(std::int32_t v) { State().flip = v; }
void SetMirror(std::int32_t v) { State().mirror = v; }
void SetRotate(std::int32_t v) { State().rotate = v; }
void SetGrayscale(std::int32_t v) { State().grayscale = v; }
void SetNegative(std::int32_t v) { State().negative = v; }
void SetHue(std::int32_t v) { State().hue = v; }
void SetSaturation(std::int32_t v) { State().saturation = v; }
void SetSharpness(std::int32_t v) { State().sharpness = v; }
void SetBrightness(std::int32_t v) { Pipeline::Fill(State().brightness, hbGetBrightnessLUT, v); }
void SetContrast(std::int32_t v) { Pipeline::Fill(State().contrast, hbGetContrastLUT, v); }
void SetGamma(std::int32_t v) { Pipeline::Fill(State().gamma, hbGetGammaLUT, v); }

void SetAdjustments(const AdjustmentSettings& s) {
  SetFlip(s.flip);
  SetMirror(s.mirror);
  SetRotate(s.rotate);
  SetGrayscale(s.grayscale);
  SetNegative(s.negative);
  SetHue(s.hue);
  SetSaturation(s.saturation);
  SetSharpness(s.sharpness);
  SetBrightness(s.brightness);
  SetContrast(s.contrast);
  SetGamma(s.gammaRed);
}

void BuildChannelTables(ChannelTables& tables) {
  const Pipeline& p = State();
  hbCalcLUT(tables.red, p.negative, p.brightness.red, p.contrast.red, p.gamma.red, nullptr);
  hbCalcLUT(tables.green, p.negative, p.brightness.green, p.contrast.green, p.gamma.green, nullptr);
  hbCalcLUT(tables.blue, p.negative, p.brightness.blue, p.contrast.blue, p.gamma.blue, nullptr);
}

bool ToolkitEffectsPending() {
  const Pipeline& p = State();
  return p.sharpness != 0 || p.hue != 0 || p.saturation != 0 || p.flip != 0 || p.mirror != 0;
}

void ApplyToolkitEffects(ToolkitBitmap& bitmap) {
  const Pipeline& p = State();
  // A sharpen without memory for its copy leaves the picture as it was; the pipeline reports nothing.
  if (p.sharpness != 0) SharpenBitmap(bitmap, Scaled(p.sharpness, 100));
  if (p.hue != 0) ChangeBitmapHue(bitmap, p.hue);
  if (p.saturation != 0) ChangeBitmapSaturation(bitmap, Scaled(p.saturation, 10));
  if (p.flip != 0) FlipBitmap(bitmap);
  if (p.mirror != 0) MirrorBitmap(bitmap);
}
