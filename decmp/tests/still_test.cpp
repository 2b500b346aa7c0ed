// Still pictures of the data source: compaction, layouts, kinds and the bitmap it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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
  std::vector<int> kept;
  for (int x = 0; kept.size() < 176; ++x) {
    const int m = x % 25;
    if (m == 0 || m == 24 || (m >= 2 && m <= 23 && (m % 2 == 1 || m == 2))) {
      kept.push_back(x);
    }
  }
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

TEST(StillPicture, LayoutsOf8And12Blocks) {
  // All colour blocks of a macroblock land on one place; the last U and V blocks win.
  for (const int layout : {0, 1}) {
    const int blocks = layout == 0 ? 12 : 8;
    const Bytes stream = decmp_test::Picture(300, blocks, [blocks](int, int b) {
      if (b < 4) {
        return decmp_test::DcBlock(b, 2);
      }
      const int lastU = 3 + (blocks - 4) / 2;
      return decmp_test::DcBlock(b, b == lastU ? 20 : (b == blocks - 1 ? -20 : 60));
    });
    const Bytes data = decmp_test::Transport(stream, 7);
    PictureHolder h;
    ASSERT_EQ(DecodeStillPicture(4, layout, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, h), 1);
    // U = 168, V = 88 at luminance 132: blue up, red down.
    const std::uint8_t* p = h.Row(100) + 3 * 100;
    EXPECT_EQ(p[0], decmp::Clamp255(decmp::Y0[132][0] + decmp::u0[168][0] + decmp::v0[88][0]));
    EXPECT_EQ(p[1], decmp::Clamp255(decmp::Y0[132][1] + decmp::u0[168][1] + decmp::v0[88][1]));
    EXPECT_EQ(p[2], decmp::Clamp255(decmp::Y0[132][2] + decmp::u0[168][2] + decmp::v0[88][2]));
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
  // One macroblock with a strong U block among neutral ones: the 8 x 8 U block survives the
  // 3 x 3 median inside, so its centre keeps the colour.
  const Bytes stream = decmp_test::Picture(300, 6, [](int m, int b) {
    if (m == 45 && b == 4) {
      return decmp_test::DcBlock(4, 30);
    }
    return b < 4 ? decmp_test::DcBlock(b, 2) : decmp_test::EmptyBlock(b);
  });
  const Bytes data = decmp_test::Transport(stream, 0);
  PictureHolder h;
  ASSERT_EQ(DecodeStillPicture(4, 2, 2, static_cast<std::uint32_t>(data.size()), data.data(), 0, h), 1);
  // Macroblock 45: column 5, row 2 -> luminance area x 80..95, y 32..47.
  EXPECT_EQ(Blue(h, 88, 40), decmp::Clamp255(decmp::Y0[132][0] + decmp::u0[188][0]));
  EXPECT_EQ(Blue(h, 40, 40), decmp::Y0[132][0]);
}

}  // namespace
