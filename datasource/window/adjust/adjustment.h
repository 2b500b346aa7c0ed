// The image adjustment pipeline: the settings every picture shown or delivered from the camera
// is adjusted with, their tone tables, and Apply. The settings and tables are process-wide,
// as the camera window, the Setup dialog and the picture reader share them.
#pragma once

#include <cstdint>

#include "acquire_record.h"
#include "toolkit_bitmap.h"

// Each setter only stores; the tone setters build their channel tables at once, so that a
// repaint only composes them.
void SetFlip(std::int32_t v);
void SetMirror(std::int32_t v);
void SetRotate(std::int32_t v);     // carried, never applied
void SetGrayscale(std::int32_t v);  // carried, never applied
void SetNegative(std::int32_t v);
void SetHue(std::int32_t v);         // degrees
void SetSaturation(std::int32_t v);  // percent
void SetSharpness(std::int32_t v);   // -10 .. 10
void SetBrightness(std::int32_t v);  // percent
void SetContrast(std::int32_t v);    // percent
void SetGamma(std::int32_t v);       // hundredths

// Every setter from a record, gamma red as the gamma: the camera window's start and the Setup
// dialog's Cancel.
void SetAdjustments(const AdjustmentSettings& settings);

// Per channel (red, green, blue): identity or inversion, then brightness, contrast, gamma.
struct ChannelTables {
  std::uint8_t red[256];
  std::uint8_t green[256];
  std::uint8_t blue[256];
};
void BuildChannelTables(ChannelTables& tables);

// The toolkit's part on displays deeper than 8 bits, in its order: sharpness, hue, saturation,
// flip, mirror. ToolkitEffectsPending tells whether any of them is set.
bool ToolkitEffectsPending();
void ApplyToolkitEffects(ToolkitBitmap& bitmap);

#ifdef _WIN32
#include <windows.h>

// Adjusts the 24-bit packed DIB `source` into *destination, which the caller made with the
// source's size: 8 bits per pixel (a preview on an 8-bit display: only the tone tables apply,
// as 3-3-2 indices) or 24 bits (every adjustment, whatever the display); the destination may
// be the source itself. The adjusted picture stays in the caller's destination block, so the
// handle does not change and nothing is freed here. A missing bitmap, a destination of another
// size or of another depth is left untouched.
void ApplyAdjustments(HGLOBAL* destination, HGLOBAL source);
#endif
