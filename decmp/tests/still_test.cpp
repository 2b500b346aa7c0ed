// Still pictures of the data source: compaction, layouts, kinds and the bitmap it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decmp_internal.h"
#include "picture_holder.h"
#include "stream_builder.h"

namespace {

using decmp_test::Bytes;

struct KindCase {
  int kind;
  std::int32_t w, h;
  int macroblocks;
};

const KindCase kKinds[] = {{0, 352, 288, 300}, {1, 640, 480, 1200}, {2, 800, 592, 1850},
                           {3, 176, 144, 300}, {4, 320, 240, 300}};

// Blue byte of picture pixel (x, y) of a bottom-up 24-bit holder.
int Blue(const PictureHolder& h, int x, int y) { return h.Row(h.Height() - 1 - y)[3 * x]; }
int Green(const PictureHolder& h, int x, int y) { return h.Row(h.Height() - 1 - y)[3 * x + 1]; }

TEST(StillPicture, EveryKindGivesItsBitmap) {
  for (const KindCase& k : kKinds) {
    const Bytes data = decmp_test::Transport(decmp_test::FourSquares(k.macroblocks), 5);
    PictureHolder h;
    ASSERT_EQ(DecodeStillPicture(k.kind, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, h), 1)
        << k.kind;
    EXPECT_EQ(h.Width(), k.w);
    EXPECT_EQ(h.Height(), k.h);
    EXPECT_EQ(h.BitsPerPixel(), 24);
    const PictureInfoHeader& hd = *h.Header();
    EXPECT_EQ(hd.size, 40u);
    EXPECT_EQ(hd.planes, 1);
    EXPECT_EQ(hd.compression, 0u);
    EXPECT_EQ(hd.sizeImage, 0u);
    EXPECT_EQ(hd.xPelsPerMeter, 2834);
    EXPECT_EQ(hd.yPelsPerMeter, 2834);
    EXPECT_EQ(hd.clrUsed, 0u);
    EXPECT_EQ(hd.clrImportant, 0u);
    EXPECT_EQ(h.ColourTableBytes(), 0u);
    // Top-left pixel lies in a 132 square, neutral colour: blue = green - 2, as Y0 gives.
    EXPECT_NEAR(Green(h, 0, 0), decmp::Y0[132][1], 2) << k.kind;
    EXPECT_NEAR(Blue(h, 0, 0), decmp::Y0[132][0], 2) << k.kind;
  }
}

TEST(StillPicture, QvgaSquaresAndMirror) {
  for (const int mirror : {0, 1}) {
    const Bytes data = decmp_test::Transport(decmp_test::FourSquares(300), 3);
    PictureHolder h;
    ASSERT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), mirror, h), 1);
    const int left = mirror ? 140 : 132, right = mirror ? 132 : 140;
    for (int y = 0; y < 240; y += 16) {
      for (int x = 0; x < 320; x += 16) {
        ASSERT_NEAR(Green(h, x + 2, y + 2), decmp::Y0[left][1], 2) << x << "," << y;
        ASSERT_NEAR(Green(h, x + 12, y + 2), decmp::Y0[right][1], 2) << x << "," << y;
        ASSERT_NEAR(Green(h, x + 12, y + 12), decmp::Y0[right + 4][1], 2) << x << "," << y;
      }
    }
  }
}

// Memory rows of a 320 x 240 picture kept for 176 x 144 (index mod 5 is 0, 2 or 4) and the
// columns (index mod 25 is 0, 2, 3, 5, 7, ... 23, 24), the first 176 of them.
std::vector<int> KeptColumns() {
  std::vector<int> kept;
  for (int x = 0; kept.size() < 176; ++x) {
    const int m = x % 25;
    if (m == 0 || m == 24 || (m >= 2 && m <= 23 && (m % 2 == 1 || m == 2))) {
      kept.push_back(x);
    }
  }
  return kept;
}
std::vector<int> KeptRows() {
  std::vector<int> kept;
  for (int r = 0; r < 240; ++r) {
    if (r % 5 == 0 || r % 5 == 2 || r % 5 == 4) {
      kept.push_back(r);
    }
  }
  return kept;
}

// The 352 x 288 picture holds the 320 x 240 one's pixels on its grid (a free column after each
// source column ending in 5, a free row after each row whose index mod 5 is 2), the 176 x 144 one
// its kept pixels.
void ExpectResizedFrom(const PictureHolder& qvga, const PictureHolder& cif, const PictureHolder& qcif,
                       const char* what) {
  ASSERT_EQ(cif.Width(), 352);
  ASSERT_EQ(qcif.Width(), 176);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const std::uint8_t* want = qvga.Row(239 - y) + 3 * x;
      ASSERT_EQ(0, std::memcmp(cif.Row(287 - (y + (y + 2) / 5)) + 3 * (x + (x + 4) / 10), want, 3))
          << what << " at " << x << "," << y;
    }
  }
  const std::vector<int> rows = KeptRows(), cols = KeptColumns();
  for (int i = 0; i < 144; ++i) {
    for (int j = 0; j < 176; ++j) {
      ASSERT_EQ(0, std::memcmp(qcif.Row(i) + 3 * j, qvga.Row(rows[static_cast<std::size_t>(i)]) +
                                                         3 * cols[static_cast<std::size_t>(j)], 3))
          << what << " at " << i << "," << j;
    }
  }
}

// Luminance ramps across every block (horizontal frequency 1) on a level that changes with
// the macroblock column and row, so neighbouring columns and rows differ; the reduction keeps
// columns whose index mod 25 is 0, 2, 3, 5, 7, ... 23, 24 and rows whose index mod 5 is 0, 2, 4.
TEST(StillPicture, Kind3KeepsWholePixelsOfTheChosenColumnsAndRows) {
  const Bytes stream = decmp_test::Picture(300, 6, [](int m, int b) {
    if (b >= 4) {
      return decmp_test::EmptyBlock(b);
    }
    const unsigned dc = static_cast<unsigned>(2 * (m % 20 - 10) + 1 + (m / 20) % 3) & 0xFFF;
    // Long DC (next: position; the spare bit 5 keeps the byte from reading as the end),
    // position 8 (next: single), single 5 (next: position), end.
    return Bytes{static_cast<std::uint8_t>(0x30 | b), static_cast<std::uint8_t>(0x20 | dc >> 7),
                 static_cast<std::uint8_t>(dc & 0x7F), 0x88, 0x05, 0x00};
  });
  const Bytes data = decmp_test::Transport(stream, 0);
  PictureHolder h, full;
  ASSERT_EQ(DecodeStillPicture(3, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, h), 1);
  ASSERT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, full), 1);
  ASSERT_EQ(h.Width(), 176);
  ASSERT_EQ(h.Height(), 144);
  const std::vector<int> kept = KeptColumns();
  ASSERT_EQ(kept[175], 313);
  for (int x = 0; x < 319; ++x) {
    ASSERT_NE(full.Row(0)[3 * x + 1], full.Row(0)[3 * x + 4]) << "columns " << x << " and " << x + 1;
  }
  ASSERT_NE(full.Row(15)[1], full.Row(16)[1]);
  const int keptRows[] = {0, 2, 4, 5, 7, 9, 10};
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 176; ++j) {
      ASSERT_EQ(h.Row(i)[3 * j], full.Row(keptRows[i])[3 * kept[static_cast<std::size_t>(j)]]) << i << "," << j;
    }
  }
  EXPECT_EQ(0, std::memcmp(h.Row(143), full.Row(239), 3));
}

TEST(StillPicture, ColourBlocksOfEveryLayoutInTheirPlaces) {
  // Every colour block has a level of its own, which must show over the area it covers: the
  // whole macroblock (6 blocks), its top or bottom half (8: a component's two blocks), or an
  // 8 x 8 quarter placed like the luminance blocks (12). Mirrored, the picture turns left to
  // right.
  struct Layout {
    int layout, blocks;
    int blockW, blockH;  // luminance samples a colour block covers
  };
  const int uLevels[4] = {-20, -5, 10, 25}, vLevels[4] = {15, -15, 30, -30};
  for (const Layout l : {Layout{2, 6, 16, 16}, Layout{1, 8, 16, 8}, Layout{0, 12, 8, 8}}) {
    const int perComponent = (l.blocks - 4) / 2;
    const auto level = [&](int m, int b) {
      const int j = (b - 4) % perComponent;
      return b - 4 < perComponent ? uLevels[j] + m % 5 - 2 : vLevels[j] + m % 7 - 3;
    };
    const Bytes data = decmp_test::Transport(decmp_test::Picture(300, l.blocks, [&](int m, int b) {
      return decmp_test::DcBlock(b, b < 4 ? 2 : level(m, b));
    }), 3);
    const auto size = static_cast<std::uint32_t>(data.size());
    for (const int mirror : {0, 1}) {
      const std::string what = "layout " + std::to_string(l.layout) + " mirror " + std::to_string(mirror);
      PictureHolder qvga, cif, qcif;
      ASSERT_EQ(DecodeStillPicture(4, l.layout, 2, size, data.data(), mirror, qvga), 1) << what;
      ASSERT_EQ(DecodeStillPicture(0, l.layout, 2, size, data.data(), mirror, cif), 1) << what;
      ASSERT_EQ(DecodeStillPicture(3, l.layout, 2, size, data.data(), mirror, qcif), 1) << what;
      const int rowsOfBlocks = 16 / l.blockH;
      for (int m = 0; m < 300; ++m) {
        for (int j = 0; j < perComponent; ++j) {
          // The centre of the block's area; blocks go down each column first.
          const int cx = 16 * (m % 20) + l.blockW * (j / rowsOfBlocks) + l.blockW / 2;
          const int cy = 16 * (m / 20) + l.blockH * (j % rowsOfBlocks) + l.blockH / 2;
          const int u = 128 + 2 * level(m, 4 + j), v = 128 + 2 * level(m, 4 + perComponent + j);
          const std::uint8_t* p = qvga.Row(239 - cy) + 3 * (mirror ? 319 - cx : cx);
          for (int ch = 0; ch < 3; ++ch) {
            ASSERT_EQ(p[ch], decmp::Clamp255(decmp::Y0[132][ch] + decmp::u0[u][ch] + decmp::v0[v][ch]))
                << what << " macroblock " << m << " block " << j << " channel " << ch;
          }
        }
      }
      ExpectResizedFrom(qvga, cif, qcif, what.c_str());
    }
  }
}

TEST(StillPicture, MacroblockAndBlockNumbersAreNotChecked) {
  const Bytes stream = decmp_test::Picture(300, 6, [](int, int b) {
    return b < 4 ? decmp_test::DcBlock((b + 1) % 4, 2) : decmp_test::EmptyBlock(b);
  });
  Bytes wrong = stream;
  wrong[6] = 0x1F;  // macroblock 0 claims another number
  const Bytes data = decmp_test::Transport(wrong, 0);
  PictureHolder h;
  EXPECT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, h), 1);
}

Bytes Units(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(StillPicture, BadDataIsRejected) {
  const Bytes good = decmp_test::Transport(decmp_test::FourSquares(300), 4);
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // More data than the 320 x 240 x 3 compaction buffer takes.
  Bytes overlong = decmp_test::Transport(decmp_test::FourSquares(300), 0);
  overlong.resize(overlong.size() - 8);  // drop the end unit
  while (overlong.size() <= 320 * 240 * 3 + 64) {
    overlong.insert(overlong.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  }
  // The end unit comes first: nothing but the appended zero remains.
  const Bytes endFirst = Units({{0, 0, 0, 0, 0, 0, 0, 0}, good});
  struct Case {
    const char* name;
    int kind, layout;
    Bytes data;
  };
  const Case cases[] = {
      {"Truncated", 4, 2, cut},
      {"EndUnitFirst", 4, 2, endFirst},
      {"LongerThanTheBuffer", 4, 2, overlong},
      {"WrongLayoutForTheData", 4, 0, good},
      {"KindOutOfRange", 5, 2, good},
      {"NegativeKind", -1, 2, good},
      {"LayoutOutOfRange", 4, 3, good},
      {"LessThanOneUnit", 4, 2, Bytes{1, 2, 3}},
  };
  for (const Case& c : cases) {
    PictureHolder h;
    ASSERT_TRUE(h.Create(8, 8, 24, 0));
    EXPECT_EQ(DecodeStillPicture(c.kind, c.layout, 2, static_cast<std::uint32_t>(c.data.size()), c.data.data(), 0, h), 0)
        << c.name;
    EXPECT_TRUE(h.Empty()) << c.name;
  }
  PictureHolder h;
  EXPECT_EQ(DecodeStillPicture(4, 2, 2, 0, nullptr, 0, h), 0);
}

TEST(StillPicture, FillerUnitsAreDroppedWhereverTheyAre) {
  const Bytes stream = decmp_test::FourSquares(300);
  PictureHolder a, b;
  const Bytes plain = decmp_test::Transport(stream, 0);
  const Bytes padded = decmp_test::Transport(stream, 1);  // a filler before every unit
  ASSERT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(plain.size()), plain.data(), 0, a), 1);
  ASSERT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(padded.size()), padded.data(), 0, b), 1);
  ASSERT_EQ(a.TotalBytes(), b.TotalBytes());
  EXPECT_EQ(0, std::memcmp(a.Header(), b.Header(), a.TotalBytes()));
  // A trailing partial unit and bytes after the end unit are never looked at.
  Bytes tail = plain;
  tail.insert(tail.end(), {9, 9, 9, 9, 9});
  ASSERT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(tail.size()), tail.data(), 0, b), 1);
  EXPECT_EQ(0, std::memcmp(a.Header(), b.Header(), a.TotalBytes()));
}

TEST(StillPicture, MedianFilterRunsOnTheColourPlanes) {
  // Every colour block carries the same stripes (U across, V down), so each colour plane is one
  // 8 x 8 pattern repeated, whatever the layout. The driver's IYUV frame without a filter
  // (sensor 0) gives the pattern as the block writer leaves it. The still picture must be the
  // conversion of the planes after the data source's 3 x 3 median, which moves the stripes.
  const auto colour = [](int b, bool u) {
    return u ? decmp_test::CoefficientBlock(b, {{56, 5}}) : decmp_test::CoefficientBlock(b, {{7, -6}});
  };
  for (const int mirror : {0, 1}) {
    DecmpExt* ctx = Dcmp_AllocateContext();
    ASSERT_NE(ctx, nullptr);
    ctx->OutWidth = 320;
    ctx->OutHeight = 240;
    ctx->Quality = 2;
    ctx->Mirror = static_cast<std::uint32_t>(mirror);
    ASSERT_EQ(Dcmp_Initialize(ctx), 1);
    const Bytes frame = decmp_test::Picture(300, 6, [&](int, int b) {
      return b < 4 ? decmp_test::DcBlock(b, 2) : colour(b, b == 4);
    });
    std::vector<std::uint8_t> iyuv(Dcmp_OutputBytes(ctx, true));
    Dcmp_SetOutput(ctx, iyuv.data(), static_cast<std::uint32_t>(iyuv.size()), true);
    ctx->pData = frame.data();
    ctx->DataSize = static_cast<std::uint32_t>(frame.size());
    ASSERT_EQ(Dcmp_Decmpfrm420_IYUV(ctx), 1);
    Dcmp_Release(ctx);
    const std::uint8_t* y = iyuv.data();
    const std::uint8_t* pattern[2] = {y + 320 * 240, y + 320 * 240 + 160 * 120};

    for (const int blocks : {6, 8, 12}) {
      const int perComponent = (blocks - 4) / 2;
      const Bytes data = decmp_test::Transport(decmp_test::Picture(300, blocks, [&](int, int b) {
        return b < 4 ? decmp_test::DcBlock(b, 2) : colour(b, b - 4 < perComponent);
      }), 0);
      PictureHolder h;
      const int layout = blocks == 6 ? 2 : (blocks == 8 ? 1 : 0);
      ASSERT_EQ(DecodeStillPicture(4, layout, 2, static_cast<std::uint32_t>(data.size()), data.data(), mirror, h), 1);
      const decmp::ChromaLayout chroma = decmp::ChromaLayoutOf(blocks);
      const std::uint32_t cw = decmp::ChromaWidth(320, chroma), ch = decmp::ChromaHeight(240, chroma);
      std::vector<std::uint8_t> filtered[2];
      for (int p = 0; p < 2; ++p) {
        std::vector<std::uint8_t> plane(cw * ch);
        for (std::uint32_t k = 0; k < plane.size(); ++k) {
          plane[k] = pattern[p][(k / cw) % 8 * 160 + k % cw % 8];
        }
        filtered[p].resize(plane.size());
        decmp::MedianFilter3x3(plane.data(), filtered[p].data(), cw, ch, false);
        int moved = 0;
        for (std::size_t k = 0; k < plane.size(); ++k) moved += plane[k] != filtered[p][k];
        ASSERT_GT(moved, static_cast<int>(plane.size() / 4)) << "the pattern must show the filter";
      }
      std::vector<std::uint8_t> want(320 * 240 * 3);
      decmp::YUV12ToRGB24(y, filtered[0].data(), filtered[1].data(), 320, 240, want.data() + 239 * 320 * 3, chroma);
      for (int r = 0; r < 240; ++r) {
        ASSERT_EQ(0, std::memcmp(h.Row(r), want.data() + r * 320 * 3, 320 * 3))
            << "blocks " << blocks << " mirror " << mirror << " memory row " << r;
      }
    }
  }
}

}  // namespace
