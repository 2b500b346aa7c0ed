// PictureHolder: creation, bitmap files (and the ones it must refuse), stretch, detach.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "picture_holder.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stores the low byte first and drops anything above 16 bits. The vector must already reach at +
// 1, as indexing does not grow it.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// The low half goes first, so 0x40000000 is stored as 00 00 00 40.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A bitmap file: headers, `colours` palette entries, rows of the given size filled by index.
Bytes BitmapFile(std::int32_t w, std::int32_t h, int bits, std::uint32_t colours, std::uint32_t clrUsed) {
  // Bits are rounded up to whole bytes and then to a multiple of four, the row alignment of bitmap
  // files. Seven pixels of 24 bits are 168 bits, 21 bytes, and so a row of 24.
  const std::uint32_t row = ((static_cast<std::uint32_t>(w) * bits + 7) / 8 + 3) / 4 * 4;
  // 14 bytes of file header and 40 of information header come before the palette, at four bytes a
  // colour. With 256 colours the pixels start at 54 + 1024 = 1078.
  const std::uint32_t off = 54 + colours * 4;
  Bytes b(off + row * static_cast<std::uint32_t>(h), 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  Put32(b, 10, off);
  Put32(b, 14, 40);
  Put32(b, 18, static_cast<std::uint32_t>(w));
  Put32(b, 22, static_cast<std::uint32_t>(h));
  Put16(b, 26, 1);
  Put16(b, 28, static_cast<std::uint32_t>(bits));
  // The declared count is separate from the number of entries stored, so a file can carry 256
  // colours and declare 0.
  Put32(b, 46, clrUsed);
  // The pattern covers palette, pixels and row padding. It repeats after 256 bytes, so data read
  // from a wrong offset shows unless the shift is a multiple of 256.
  for (std::size_t k = 54; k < b.size(); ++k) {
    b[k] = static_cast<std::uint8_t>(k * 7);
  }
  return b;
}

// Keeps track of the files a test writes so that they are removed after it, whether it passed or
// failed.
class HolderFiles : public testing::Test {
 protected:
  // Builds the file name from the running test and the number of files written so far, so several
  // files in one test do not overwrite each other. Parameterised test names contain a slash, which
  // would be taken as a directory, hence the replacement.
  std::string Write(const Bytes& content) {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) {
      ch = ch == '/' ? '_' : ch;
    }
    const std::filesystem::path p = std::filesystem::temp_directory_path() /
        ("holder_" + name + "_" + std::to_string(paths_.size()) + ".bmp");
    std::FILE* f = std::fopen(p.string().c_str(), "wb");
    // An ASSERT here would not compile, since it returns without a value and this method returns a
    // string. A failed open is recorded and the path is still returned.
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      // Opening for writing has already created the file, so empty content leaves a file of zero
      // bytes, which the Empty case needs.
      if (!content.empty()) {
        std::fwrite(content.data(), 1, content.size(), f);
      }
      std::fclose(f);
    }
    paths_.push_back(p);
    return p.string();
  }
  void TearDown() override {
    for (const auto& p : paths_) {
      // With an error code the removal does not throw, so one file that cannot be deleted does not
      // keep the others from being tried.
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  }
  std::vector<std::filesystem::path> paths_;
};

// The expected row sizes follow from rounding up to four bytes: 3 pixels of 24 bits are 9 bytes
// and take 12, 5 pixels of 1 bit take 4, and 9 pixels of 4 bits are 36 bits, 5 bytes, and take 8.
TEST(PictureHolder, CreateComputesTheLayout) {
  struct Case {
    std::int32_t w, h;
    int bits;
    std::uint32_t colours, row;
  };
  for (const Case c : {Case{80, 60, 24, 0, 240}, Case{3, 2, 24, 0, 12}, Case{5, 3, 1, 2, 4},
                       Case{9, 1, 4, 16, 8}, Case{33, 4, 8, 256, 36}, Case{3, 3, 16, 0, 8}}) {
    PictureHolder h;
    ASSERT_TRUE(h.Create(c.w, c.h, c.bits, c.colours)) << c.w << "x" << c.bits;
    EXPECT_EQ(h.RowBytes(), c.row);
    EXPECT_EQ(h.ImageBytes(), c.row * static_cast<std::uint32_t>(c.h));
    EXPECT_EQ(h.ColourTableBytes(), c.colours * 4);
    EXPECT_EQ(h.TotalBytes(), 40 + c.colours * 4 + h.ImageBytes());
    // Header, colour table and pixels must lie in one block without gaps; Detach relies on this
    // when it hands out the whole bitmap as one run of bytes.
    EXPECT_EQ(h.Bits(), reinterpret_cast<std::uint8_t*>(h.Header()) + 40 + c.colours * 4);
    EXPECT_EQ(h.ColourTable() != nullptr, c.colours != 0);
    const PictureInfoHeader& hd = *h.Header();
    EXPECT_EQ(hd.size, 40u);
    EXPECT_EQ(hd.width, c.w);
    EXPECT_EQ(hd.height, c.h);
    EXPECT_EQ(hd.planes, 1);
    EXPECT_EQ(hd.bitCount, c.bits);
    EXPECT_EQ(hd.xPelsPerMeter, 3790);
    EXPECT_EQ(hd.yPelsPerMeter, 3780);
    // Create leaves the count at 0 even when it was given colours, so the table size must be asked
    // from ColourTableBytes. A loaded file keeps its own count, as the palette test further down
    // shows.
    EXPECT_EQ(hd.clrUsed, 0u);
    EXPECT_EQ(hd.clrImportant, 256u);
    const PictureBitmapInfo& info = h.BitmapInfo();
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.widthBytes, static_cast<std::int32_t>(c.row));
    EXPECT_EQ(info.bits, h.Bits());
    // New pixels are zero, padding included. The ASSERT stops at the first wrong byte instead of
    // reporting thousands.
    for (std::uint32_t k = 0; k < h.ImageBytes(); ++k) {
      ASSERT_EQ(h.Bits()[k], 0);
    }
  }
}

// A palette may not exceed what the depth can index: 3 colours are too many for 1 bit, 257 for 8
// bits. The last row needs 300000 * 100000 bytes, far beyond 32 bits, and must be refused rather
// than wrap to a small allocation.
TEST(PictureHolder, CreateRefusesWhatItCannotHold) {
  struct Case {
    std::int32_t w, h;
    int bits;
    std::uint32_t colours;
  };
  for (const Case c : {Case{0, 10, 24, 0}, Case{10, -1, 24, 0}, Case{10, 10, 32, 0}, Case{10, 10, 2, 0},
                       Case{10, 10, 1, 3}, Case{10, 10, 8, 257}, Case{100000, 100000, 24, 0}}) {
    PictureHolder h;
    EXPECT_FALSE(h.Create(c.w, c.h, c.bits, c.colours)) << c.w << "x" << c.h << "x" << c.bits;
    EXPECT_TRUE(h.Empty());
    EXPECT_EQ(h.TotalBytes(), 0u);
  }
}

// Source pixel (x, y) holds x low, x high, memory row y.
void FillPositions(PictureHolder& h) {
  // Needs a 24-bit picture, as it writes three bytes a pixel. The column takes two bytes because
  // widths here pass 255; the row is kept modulo 256, so only rows below 256 can be read back
  // exactly.
  for (std::int32_t y = 0; y < h.Height(); ++y) {
    for (std::int32_t x = 0; x < h.Width(); ++x) {
      std::uint8_t* p = h.Row(y) + 3 * x;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(x >> 8);
      p[2] = static_cast<std::uint8_t>(y);
    }
  }
}

// The lists may be shorter than the target picture: the loops run over the listed entries, and the
// last pixel is checked separately.
struct StretchCase {
  std::int32_t sw, sh, dw, dh;
  std::vector<int> columns, rows;  // the first source columns and rows taken
};

// Target column j takes source column ceil(j * sw / dw), capped at the last one, and rows work the
// same way. From 176 to 80 the step is 2.2, so columns 1 to 4 fall at 2.2, 4.4, 6.6 and 8.8 and
// take 3, 5, 7 and 9. From 2 to 3, column 2 gives 1.33, rounds up to 2 and is capped at 1.
TEST(PictureHolder, StretchTakesExactNearestColumnsAndRows) {
  const StretchCase cases[] = {
      {640, 480, 80, 60, {0, 8, 16, 24, 32}, {0, 8, 16, 24}},
      {176, 144, 80, 60, {0, 3, 5, 7, 9, 11, 14}, {0, 3, 5, 8, 10, 12, 15}},
      {352, 288, 80, 60, {0, 5, 9, 14, 18, 22, 27}, {0, 5, 10, 15}},
      {2, 2, 3, 3, {0, 1, 1}, {0, 1, 1}},  // enlarging never reaches past the last one
  };
  for (const StretchCase& c : cases) {
    PictureHolder src, dst;
    ASSERT_TRUE(src.Create(c.sw, c.sh, 24, 0));
    ASSERT_TRUE(dst.Create(c.dw, c.dh, 24, 0));
    FillPositions(src);
    ASSERT_TRUE(src.StretchTo(dst));
    for (std::size_t j = 0; j < c.columns.size(); ++j) {
      const std::uint8_t* p = dst.Row(0) + 3 * j;
      EXPECT_EQ(p[0] | p[1] << 8, c.columns[j]) << c.sw << " column " << j;
    }
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(dst.Row(static_cast<std::int32_t>(i))[2], c.rows[i]) << c.sh << " row " << i;
    }
    const std::uint8_t* last = dst.Row(c.dh - 1) + 3 * (c.dw - 1);
    EXPECT_LT(last[0] | last[1] << 8, c.sw);
    EXPECT_LT(last[2], c.sh);
  }
}

// A stretch needs two filled pictures of the same depth. The 4-bit pair agrees in depth and is
// refused all the same, so that depth itself is not supported.
TEST(PictureHolder, StretchRefusals) {
  PictureHolder a24, b8, c4, d4, empty;
  ASSERT_TRUE(a24.Create(16, 16, 24, 0));
  ASSERT_TRUE(b8.Create(8, 8, 8, 256));
  ASSERT_TRUE(c4.Create(8, 8, 4, 16));
  ASSERT_TRUE(d4.Create(4, 4, 4, 16));
  EXPECT_FALSE(a24.StretchTo(b8));
  EXPECT_FALSE(c4.StretchTo(d4));
  EXPECT_FALSE(a24.StretchTo(empty));
  EXPECT_FALSE(empty.StretchTo(a24));
  // 8-bit pictures carry their colours along.
  PictureHolder e8;
  ASSERT_TRUE(e8.Create(4, 4, 8, 256));
  b8.ColourTable()[5] = 0x42;
  b8.Row(7)[7] = 9;
  ASSERT_TRUE(b8.StretchTo(e8));
  EXPECT_EQ(e8.ColourTable()[5], 0x42);
  EXPECT_EQ(e8.Row(3)[3], 0);  // ceil(3 * 8 / 4) = 6
  // The last target pixel comes from source (6, 6), not from the corner (7, 7) set before. Writing
  // there and stretching again must change the result, which also shows that a target can be used
  // more than once.
  b8.Row(6)[6] = 11;
  ASSERT_TRUE(b8.StretchTo(e8));
  EXPECT_EQ(e8.Row(3)[3], 11);
}

TEST(PictureHolder, DetachCopiesTheWholeBitmap) {
  PictureHolder h;
  ASSERT_TRUE(h.Create(5, 3, 8, 4));
  // Starting at 1 keeps these 24 bytes different from the zeros Create leaves, so pixels that were
  // not copied would be noticed.
  for (std::uint32_t k = 0; k < h.ImageBytes(); ++k) {
    h.Bits()[k] = static_cast<std::uint8_t>(k + 1);
  }
  h.ColourTable()[0] = 0x77;
  // Taken before Detach, so the comparison is with the bitmap as it was: 40 bytes of header, 16 of
  // colours and 24 of pixels.
  const std::vector<std::uint8_t> want(reinterpret_cast<std::uint8_t*>(h.Header()),
                                       reinterpret_cast<std::uint8_t*>(h.Header()) + h.TotalBytes());
  DetachedPicture d = h.Detach();
#ifdef _WIN32
  ASSERT_NE(d, nullptr);
  // Windows may round a block up, so its size can exceed the bitmap; only the first TotalBytes are
  // compared below.
  EXPECT_GE(GlobalSize(d), h.TotalBytes());
  // The handle must come out unlocked, since whoever receives it does its own locking and freeing.
  EXPECT_EQ(GlobalFlags(d) & GMEM_LOCKCOUNT, 0u);
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(d));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + h.TotalBytes()), want);
  GlobalUnlock(d);
  // GlobalFree returns null on success.
  EXPECT_EQ(GlobalFree(d), nullptr);
  PictureHolder none;
  EXPECT_EQ(none.Detach(), nullptr);
#else
  EXPECT_EQ(d, want);
  PictureHolder none;
  EXPECT_TRUE(none.Detach().empty());
#endif
  EXPECT_FALSE(h.Empty());  // the holder keeps its own copy
  h.Release();
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.Header(), nullptr);
  EXPECT_EQ(h.Bits(), nullptr);
  EXPECT_EQ(h.Width(), 0);
  EXPECT_EQ(h.RowBytes(), 0u);
}

TEST_F(HolderFiles, LoadsTrueColourAndPaletteFiles) {
  const Bytes rgb = BitmapFile(7, 5, 24, 0, 0);
  PictureHolder h;
  // The string from Write lives until the end of this statement, long enough for the call. The
  // holder is used again for the next two files, so each load must fully replace the picture
  // before it.
  ASSERT_TRUE(h.LoadFile(Write(rgb).c_str()));
  EXPECT_EQ(h.Width(), 7);
  EXPECT_EQ(h.Height(), 5);
  EXPECT_EQ(h.BitsPerPixel(), 24);
  ASSERT_EQ(h.ImageBytes(), 24u * 5);
  EXPECT_EQ(0, std::memcmp(h.Bits(), rgb.data() + 54, h.ImageBytes()));

  // An 8-bit file that leaves its colour count 0 has the full palette.
  const Bytes pal = BitmapFile(6, 2, 8, 256, 0);
  ASSERT_TRUE(h.LoadFile(Write(pal).c_str()));
  EXPECT_EQ(h.ColourTableBytes(), 1024u);
  EXPECT_EQ(0, std::memcmp(h.ColourTable(), pal.data() + 54, 1024));
  EXPECT_EQ(0, std::memcmp(h.Bits(), pal.data() + 54 + 1024, h.ImageBytes()));

  // Three colours are stored and declared although 4 bits could index 16, so the table is 3 * 4 =
  // 12 bytes and the pixels follow directly after it.
  const Bytes small = BitmapFile(6, 2, 4, 3, 3);
  ASSERT_TRUE(h.LoadFile(Write(small).c_str()));
  EXPECT_EQ(h.ColourTableBytes(), 12u);
  EXPECT_EQ(h.Header()->clrUsed, 3u);
}

// The name becomes part of the generated test name, so it must be unique and hold no spaces or
// punctuation.
struct BadFile {
  const char* name;
  Bytes content;
};

// Takes the file by value and edits the copy, so the shared good files stay intact. Any width
// other than 2 writes four bytes.
Bytes Changed(Bytes b, std::size_t at, std::uint32_t v, int width) {
  if (width == 2) {
    Put16(b, at, v);
  } else {
    Put32(b, at, v);
  }
  return b;
}

class HolderBadFiles : public HolderFiles, public testing::WithParamInterface<BadFile> {};

TEST_P(HolderBadFiles, AreRefusedAndLeaveTheHolderEmpty) {
  PictureHolder h;
  // The holder is filled first, so finding it empty afterwards shows that a failed load also drops
  // the earlier picture.
  ASSERT_TRUE(h.Create(4, 4, 24, 0));
  EXPECT_FALSE(h.LoadFile(Write(GetParam().content).c_str()));
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(h.TotalBytes(), 0u);
}

const Bytes kGood = BitmapFile(7, 5, 24, 0, 0);
// Declares exactly the 256 colours 8 bits can index, so that the changed copy with 257 is just one
// over.
const Bytes kPalette = BitmapFile(6, 2, 8, 256, 256);

// Each row spoils one thing in a file that is otherwise well formed. The good file has 174 bytes,
// 120 of them pixels, so moving the pixel offset to 164 leaves only 10. The last row is a 62-byte
// file that declares 200 colours, a palette of 800 bytes.
INSTANTIATE_TEST_SUITE_P(Files, HolderBadFiles, testing::Values(
    BadFile{"Compressed", Changed(kGood, 30, 1, 4)},
    BadFile{"TwoPlanes", Changed(kGood, 26, 2, 2)},
    BadFile{"ThirtyTwoBits", Changed(kGood, 28, 32, 2)},
    BadFile{"NotABitmap", Changed(kGood, 0, 'B' | 'A' << 8, 2)},
    BadFile{"TruncatedPixels", Bytes(kGood.begin(), kGood.end() - 1)},
    BadFile{"TruncatedHeader", Bytes(kGood.begin(), kGood.begin() + 40)},
    BadFile{"Empty", Bytes{}},
    BadFile{"DeclaredSizeLargerThanFile", Changed(kGood, 2, static_cast<std::uint32_t>(kGood.size()) + 1, 4)},
    BadFile{"HugeWidth", Changed(kGood, 18, 0x40000000, 4)},
    BadFile{"HugeHeight", Changed(kGood, 22, 0x7FFFFFFF, 4)},
    BadFile{"TopDown", Changed(kGood, 22, static_cast<std::uint32_t>(-5), 4)},
    BadFile{"ZeroWidth", Changed(kGood, 18, 0, 4)},
    BadFile{"PixelsBeyondTheEnd", Changed(kGood, 10, static_cast<std::uint32_t>(kGood.size()) - 10, 4)},
    BadFile{"PixelsInsideTheHeader", Changed(kGood, 10, 20, 4)},
    BadFile{"HeaderSizeBeyondTheEnd", Changed(kGood, 14, 0xFFFFFFF0, 4)},
    BadFile{"HeaderSizeTooSmall", Changed(kGood, 14, 12, 4)},
    BadFile{"MoreColoursThanTheDepth", Changed(kPalette, 46, 257, 4)},
    BadFile{"PaletteBeyondTheEnd", Changed(BitmapFile(2, 1, 24, 0, 0), 46, 200, 4)}),
    [](const testing::TestParamInfo<BadFile>& p) { return p.param.name; });

// A path that leads nowhere and a null path both end in a plain false, with nothing loaded.
TEST_F(HolderFiles, MissingFileIsRefused) {
  PictureHolder h;
  EXPECT_FALSE(h.LoadFile((std::filesystem::temp_directory_path() / "holder_no_such.bmp").string().c_str()));
  EXPECT_FALSE(h.LoadFile(nullptr));
  EXPECT_TRUE(h.Empty());
}

}  // namespace
