// Grey and black and white pictures by every transfer: the information, the colour table or
// photometric interpretation, the row sizes and every pixel, against a grey computed here from
// the picture's colours with the usual luminance weights.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "containers.h"
#include "tiff_header.h"
#include "transfer_fixture.h"

namespace {

// One negotiated setting. The flavour decides which end of the scale a stored 0 means: black for
// TWPF_CHOCOLATE, white for TWPF_VANILLA. The threshold is in whole grey levels.
struct PixelCase {
  TW_UINT16 pixelType;
  TW_UINT16 flavor;
  int threshold;  // negative: ICAP_THRESHOLD left alone, 128
};

enum class Way { Native, Memory, Tiff, Bitmap };
const char* WayName(Way w) {
  return w == Way::Native ? "native" : w == Way::Memory ? "memory" : w == Way::Tiff ? "TIFF file" : "bitmap file";
}

// ITU-R BT.601 luminance, in floating point.
double Luminance(const Rgb& p) { return 0.299 * p.r + 0.587 * p.g + 0.114 * p.b; }

class PixelTypeTest : public TransferTest {
 protected:
  // 61 is no multiple of 4 either, so a grey row of 61 bytes grows to 64 where rows are padded; a
  // width of 64 would hide a wrong stride.
  static constexpr LONG kWidth = 61;  // a bilevel row ends inside its eighth byte
  static constexpr LONG kHeight = 17;

  // The type must match what value points to, as hbTWSetOneValue gets the value only through that
  // pointer. The container stays the caller's whether the source accepts or refuses the setting,
  // so it is freed here in both cases.
  void SetCapability(TW_UINT16 id, TW_UINT16 type, const void* value, TW_UINT16 expected = TWRC_SUCCESS) {
    TW_CAPABILITY cap{id, 0, nullptr};
    ASSERT_EQ(hbTWSetOneValue(&cap, type, value), 0);
    EXPECT_EQ(Control(DAT_CAPABILITY, MSG_SET, &cap), expected);
    GlobalFree(cap.hContainer);
  }

  // A fresh source negotiated in state 4, closed and opened again for picture `number`.
  void Negotiate(const PixelCase& c, int number) {
    Restart();
    pictureWidth = kWidth;
    pictureHeight = kHeight;
    // Capabilities can be set only in state 4, so this comes before the close. The checks made
    // later then rely on the source keeping pixel type, flavour and threshold across MSG_CLOSEDS.
    Enter(kState4);
    SetCapability(ICAP_PIXELTYPE, TWTY_UINT16, &c.pixelType);
    SetCapability(ICAP_PIXELFLAVOR, TWTY_UINT16, &c.flavor);
    if (c.threshold >= 0) {
      const TW_FIX32 threshold{static_cast<TW_INT16>(c.threshold), 0};
      SetCapability(ICAP_THRESHOLD, TWTY_FIX32, &threshold);
    }
    ASSERT_EQ(Control(DAT_IDENTITY, MSG_CLOSEDS, nullptr), TWRC_SUCCESS);
    Select({number});
  }

  // Checks the stored values of rows top first (`stride` bytes apart) against picture `number`.
  static void ExpectPixels(const PixelCase& c, const BYTE* rows, std::size_t stride, int number) {
    const bool bw = c.pixelType == TWPT_BW;
    const bool vanilla = c.flavor == TWPF_VANILLA;
    const double threshold = c.threshold >= 0 ? c.threshold : 128;
    int decided = 0;
    for (LONG y = 0; y < kHeight; ++y) {
      const BYTE* row = rows + static_cast<std::size_t>(y) * stride;
      for (LONG x = 0; x < kWidth; ++x) {
        const double grey = Luminance(PixelAt(number, x, y));
        if (bw) {
          // At threshold 128 a grey of 127.2 is skipped, while 126 is checked and has to be black.
          // Skipped pixels do not count as decided, which the check after the loops relies on.
          if (std::fabs(grey - threshold) < 1.5) continue;  // rounding may fall either way
          ++decided;
          const bool one = (row[x / 8] >> (7 - x % 8)) & 1;
          const bool white = grey >= threshold;
          // Chocolate stores white as 1, vanilla as 0. The != covers both: white != false is white
          // itself, white != true is its opposite.
          ASSERT_EQ(one, white != vanilla) << "pixel " << x << "," << y << " grey " << grey;
        } else {
          const int meant = vanilla ? 255 - row[x] : row[x];
          ASSERT_LE(std::fabs(meant - grey), 1.5) << "pixel " << x << "," << y;
        }
      }
      if (bw) {
        // 61 % 8 is 5, so 3 bits are spare and the mask is 7. They have to be 0 for vanilla too,
        // where 0 means white. kWidth must not be a multiple of 8, or row[kWidth / 8] would lie
        // past the row's pixels.
        const int spare = 8 - kWidth % 8;  // the last byte's unused bits stay 0
        ASSERT_EQ(row[kWidth / 8] & ((1 << spare) - 1), 0) << "row " << y;
      }
    }
    if (bw) {
      // Keeps the skipping above from emptying the test: of 61 * 17 = 1037 pixels more than 933
      // must have been judged.
      EXPECT_GT(decided, kWidth * kHeight * 9 / 10);
    }
  }

  // A colour table: grey ramp or black and white, reversed for vanilla.
  static void ExpectColourTable(const PixelCase& c, const BYTE* table, DWORD colours) {
    const bool bw = c.pixelType == TWPT_BW;
    ASSERT_EQ(colours, bw ? 2u : 256u);
    for (DWORD i = 0; i < colours; ++i) {
      // Entry 1 of a black and white table is 255, or 0 for vanilla; entry 10 of a grey table is
      // 10, or 245. Entries are 4 bytes apart and the fourth byte is not checked.
      const int level = bw ? static_cast<int>(i) * 255 : static_cast<int>(i);
      const int v = c.flavor == TWPF_VANILLA ? 255 - level : level;
      ASSERT_EQ(table[4 * i], v) << i;
      ASSERT_EQ(table[4 * i + 1], v) << i;
      ASSERT_EQ(table[4 * i + 2], v) << i;
    }
  }

  static std::vector<BYTE> FileBytes(const std::string& path) {
    // Binary mode keeps line-end bytes as they are. A file that cannot be opened gives an empty
    // vector, which the callers' size checks then reject.
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(PixelTypeTest, GreyAndBlackAndWhiteByEveryTransfer) {
  const PixelCase cases[] = {
      {TWPT_GRAY, TWPF_CHOCOLATE, -1}, {TWPT_GRAY, TWPF_VANILLA, -1}, {TWPT_BW, TWPF_CHOCOLATE, -1},
      {TWPT_BW, TWPF_VANILLA, -1},     {TWPT_BW, TWPF_CHOCOLATE, 60}, {TWPT_BW, TWPF_VANILLA, 200},
  };
  int number = 0;
  for (const PixelCase& c : cases) {
    for (const Way way : {Way::Native, Way::Memory, Way::Tiff, Way::Bitmap}) {
      SCOPED_TRACE(testing::Message() << (c.pixelType == TWPT_BW ? "black and white" : "grey")
                                      << (c.flavor == TWPF_VANILLA ? ", vanilla" : ", chocolate") << ", threshold "
                                      << c.threshold << ", " << WayName(way));
      Negotiate(c, ++number);
      const bool bw = c.pixelType == TWPT_BW;
      const TW_INT16 bits = bw ? 1 : 8;
      // Grey: 61 bytes, padded to (61 + 3) & ~3 = 64. Black and white: (61 + 7) / 8 = 8 bytes,
      // already a multiple of 4, so only grey tells the two row sizes apart.
      const DWORD imageRow = (kWidth * bits + 7) / 8;
      const DWORD paddedRow = (imageRow + 3) & ~3u;

      TW_IMAGEINFO info{};
      ASSERT_EQ(Info(info), TWRC_SUCCESS);
      EXPECT_EQ(info.PixelType, static_cast<TW_INT16>(c.pixelType));
      EXPECT_EQ(info.BitsPerPixel, bits);
      EXPECT_EQ(info.SamplesPerPixel, 1);
      EXPECT_EQ(info.BitsPerSample[0], bits);
      TW_SETUPMEMXFER setup{};
      ASSERT_EQ(Control(DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
      EXPECT_EQ(setup.MaxBufSize, paddedRow * kHeight);
      EXPECT_LE(setup.MinBufSize, setup.MaxBufSize);
      EXPECT_LE(setup.Preferred, setup.MaxBufSize);

      switch (way) {
        case Way::Native: {
          TW_HANDLE dib = nullptr;
          ASSERT_EQ(Native(dib), TWRC_XFERDONE);
          ASSERT_NE(dib, nullptr);
          const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
          ASSERT_NE(header, nullptr);
          EXPECT_EQ(header->biBitCount, bits);
          EXPECT_EQ(header->biWidth, kWidth);
          EXPECT_EQ(header->biHeight, kHeight);
          const auto* table = reinterpret_cast<const BYTE*>(header + 1);
          ExpectColourTable(c, table, header->biClrUsed);
          const DWORD colours = header->biClrUsed;
          // At least, not exactly, because GlobalAlloc may round a block up. For grey this is 40 +
          // 1024 + 1088 = 2152 bytes.
          ASSERT_GE(GlobalSize(dib), 40 + 4 * colours + paddedRow * kHeight);
          // Bottom-up: turned top first for the check.
          std::vector<BYTE> rows(paddedRow * kHeight);
          for (LONG y = 0; y < kHeight; ++y) {
            std::copy_n(table + 4 * colours + (kHeight - 1 - y) * paddedRow, paddedRow, rows.begin() + y * paddedRow);
          }
          GlobalUnlock(dib);
          GlobalFree(dib);
          ExpectPixels(c, rows.data(), paddedRow, number);
          break;
        }
        case Way::Memory: {
          std::vector<BYTE> buffer(65536, 0xCD);
          TW_IMAGEMEMXFER xfer = PointerBuffer(buffer.data(), 65536);
          ASSERT_EQ(Memory(xfer), TWRC_XFERDONE);
          EXPECT_EQ(xfer.BytesPerRow, paddedRow);
          EXPECT_EQ(xfer.Columns, static_cast<TW_UINT32>(kWidth));
          EXPECT_EQ(xfer.Rows, static_cast<TW_UINT32>(kHeight));
          EXPECT_EQ(xfer.BytesWritten, paddedRow * kHeight);
          EXPECT_EQ(buffer[paddedRow * kHeight], 0xCD) << "written past the strip";
          ExpectPixels(c, buffer.data(), paddedRow, number);
          break;
        }
        case Way::Tiff: {
          ASSERT_EQ(File(scratchFile, TWFF_TIFF), TWRC_XFERDONE);
          const auto bytes = FileBytes(scratchFile);
          // TIFF rows are not padded: 61 bytes each for grey, where the bitmap forms use 64. They
          // are already top first and go to ExpectPixels as they stand.
          ASSERT_EQ(bytes.size(), hbtiff::kHeaderBytes + imageRow * kHeight);
          hbtiff::HeaderBytes header{};
          // With no colour table to carry the flavour, it goes into the header through the last
          // field, and the whole header is compared byte by byte.
          ASSERT_EQ(hbtiff::ComposeHeader({kWidth, kHeight, 100, 100, bits, 0, c.flavor == TWPF_VANILLA}, header),
                    hbtiff::HeaderError::None);
          EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
          ExpectPixels(c, bytes.data() + hbtiff::kHeaderBytes, imageRow, number);
          break;
        }
        case Way::Bitmap: {
          ASSERT_EQ(File(scratchFile, TWFF_BMP), TWRC_XFERDONE);
          const auto bytes = FileBytes(scratchFile);
          const DWORD colours = bw ? 2 : 256;
          // File header, info header and table: 62 bytes for black and white, 1078 for grey.
          const DWORD offset = 14 + 40 + 4 * colours;
          ASSERT_EQ(bytes.size(), offset + paddedRow * kHeight);
          EXPECT_EQ(bytes[28], bits) << "bits per pixel";
          ExpectColourTable(c, bytes.data() + 54, colours);
          std::vector<BYTE> rows(paddedRow * kHeight);
          for (LONG y = 0; y < kHeight; ++y) {
            std::copy_n(bytes.begin() + offset + (kHeight - 1 - y) * paddedRow, paddedRow, rows.begin() + y * paddedRow);
          }
          ExpectPixels(c, rows.data(), paddedRow, number);
          break;
        }
      }
    }
  }
}

// A colour picture stays as it was: 24 bits, whatever flavour was asked for.
TEST_F(PixelTypeTest, ColourIsUnchangedByTheFlavour) {
  Negotiate({TWPT_RGB, TWPF_VANILLA, -1}, 2);
  TW_IMAGEINFO info{};
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  EXPECT_EQ(info.BitsPerPixel, 24);
  std::vector<BYTE> buffer(65536);
  TW_IMAGEMEMXFER xfer = PointerBuffer(buffer.data(), 65536);
  ASSERT_EQ(Memory(xfer), TWRC_XFERDONE);
  // The row distance is the one the transfer reported, so this checks the pixels and not the
  // padding.
  ExpectRgbRows(buffer.data(), xfer.BytesPerRow, 2, kWidth, 0, kHeight);
}

}  // namespace
