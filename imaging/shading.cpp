// Flat-field correction per column: each column has a dark and a white reference, and a value
// v becomes (v - dark) x 255 / (white - dark), through a table so a pixel costs one lookup.
#include <array>
#include <cstddef>
#include <vector>

#include "hbrows.h"

namespace {

enum Channel { kGray, kRed, kGreen, kBlue, kChannels };

struct ColumnRefs {
  std::vector<BYTE> dark;
  std::vector<BYTE> span;
};

// Row s maps a value above the dark reference for span s; row 0 gives 0 throughout.
using SpanTable = std::array<std::array<BYTE, 256>, 256>;

const SpanTable& Table() {
  static const SpanTable table = [] {
    SpanTable t{};
    for (int s = 1; s < 256; ++s) {
      for (int k = 0; k < 256; ++k) t[s][k] = static_cast<BYTE>(k <= s ? k * 255 / s : 255);
    }
    return t;
  }();
  return table;
}

std::array<ColumnRefs, kChannels>& Refs() {
  static std::array<ColumnRefs, kChannels> refs;
  return refs;
}

// A span of 0 keeps row 0 (all black) for grey only if `zeroIsBlack`; a white reference
// below the dark one would otherwise read the row of an unrelated span, so it passes the
// value through (row 255 is the identity).
void SetChannel(Channel c, const BYTE* dark, const BYTE* white, WORD columns, bool zeroIsBlack) {
  ColumnRefs& r = Refs()[c];
  r.dark.assign(columns, 0);
  r.span.assign(columns, 255);
  for (WORD i = 0; i < columns; ++i) {
    const int d = dark ? dark[i] : 0;
    const int w = white ? white[i] : 255;
    r.dark[i] = static_cast<BYTE>(d);
    const int s = w - d;
    r.span[i] = static_cast<BYTE>(s > 0 ? s : (s == 0 && zeroIsBlack) ? 0 : 255);
  }
}

int Apply(Channel c, LPBYTE row, DWORD columns, std::size_t stride = 1) {
  if (row == nullptr) return -1;
  const ColumnRefs& r = Refs()[c];
  const SpanTable& t = Table();
  const std::size_t n = columns < r.dark.size() ? columns : r.dark.size();
  for (std::size_t i = 0; i < n; ++i) {
    BYTE& v = row[i * stride];
    const BYTE d = r.dark[i];
    v = v <= d ? 0 : t[r.span[i]][v - d];
  }
  return 0;
}

}  // namespace

extern "C" {

int WINAPI hbSetShadingGrayLUT(const BYTE* dark, const BYTE* white, WORD columns) {
  SetChannel(kGray, dark, white, columns, true);
  return 0;
}

int WINAPI hbSetShadingColorLUT(const BYTE* dark, const BYTE* white, WORD columns) {
  for (int c = kRed; c <= kBlue; ++c) {
    const std::size_t at = static_cast<std::size_t>(c - kRed) * columns;
    SetChannel(static_cast<Channel>(c), dark ? dark + at : nullptr, white ? white + at : nullptr, columns, false);
  }
  return 0;
}

int WINAPI hbShadingGray(LPBYTE row, WORD columns) { return Apply(kGray, row, columns); }

int WINAPI hbShadingRed(LPBYTE row, DWORD columns) { return Apply(kRed, row, columns); }

int WINAPI hbShadingGreen(LPBYTE row, DWORD columns) { return Apply(kGreen, row, columns); }

int WINAPI hbShadingBlue(LPBYTE row, DWORD columns) { return Apply(kBlue, row, columns); }

int WINAPI hbShadingRgb(LPBYTE row, DWORD columns) {
  if (row == nullptr) return -1;
  Apply(kRed, row, columns, 3);
  Apply(kGreen, row + 1, columns, 3);
  Apply(kBlue, row + 2, columns, 3);
  return 0;
}

}  // extern "C"
