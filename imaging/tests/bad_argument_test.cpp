// Every export that takes a handle or a pointer, given none, a block that cannot be locked or
// a block that is not what it claims: the documented error result, and nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hbapi.h"
#include "test_util.h"

namespace {

using hbtest::Global;

// Calls the library with null, discarded, malformed or wrong-type handles and null pointers, and
// checks the error results. Bad handles are gathered in lists and run through the same calls, with
// a name attached so that a failure tells which pair went wrong. Snapshots or filled buffers taken
// before the calls are compared afterwards, since a refused call must also leave its arguments
// alone. The error value depends on the function: DIB, image, row and palette calls do not agree
// on one, so the expectations are written out per call.
struct BadHandle {
  const char* what;
  HGLOBAL handle;
};

// A DIB header that claims more rows than its block holds.
Global LyingDib() {
  // Four 24-bit pixels make a 12-byte row, so the block has pixel data for 2 rows, 24 bytes, while
  // the header now claims 24,000. A call that trusted biHeight would run far past the end.
  Global dib(hbDibCreate(4, 2, 24, nullptr));
  const hbtest::Locked l(dib.get());
  l.header()->biHeight = 2000;
  return dib;
}

// A block too small for any header.
Global Tiny() { return Global(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 8)); }

// A DIB header with a compression the row loops do not understand.
Global CompressedDib() {
  // Eight bits per pixel is the depth BI_RLE8 belongs to, so the header is consistent and the
  // compression alone is the ground for refusal.
  Global dib(hbDibCreate(4, 2, 8, nullptr));
  const hbtest::Locked l(dib.get());
  l.header()->biCompression = BI_RLE8;
  return dib;
}

// Crosses five bad handles with thirteen calls. Apart from the handle under test the arguments are
// valid, so the result can be put down to that handle.
TEST(BadArguments, DibOperationsRefuseBadHandlesAndChangeNothing) {
  const Global discarded = hbtest::Discarded();
  ASSERT_NE(discarded, nullptr);
  ASSERT_EQ(GlobalLock(discarded.get()), nullptr) << "a discarded block cannot be locked";
  const Global lying = LyingDib(), tiny = Tiny(), compressed = CompressedDib();
  // The handles fail at different stages: nothing to lock, a lock that fails, and three blocks
  // that lock well but whose contents must be rejected.
  const std::vector<BadHandle> bad = {{"none", nullptr},
                                      {"discarded", discarded.get()},
                                      {"header beyond its block", lying.get()},
                                      {"8-byte block", tiny.get()},
                                      {"compressed", compressed.get()}};
  BYTE table[256];
  hbGetLUT(table, 1);
  BYTE matrix[64] = {};
  // Valid partners for the calls that take two DIBs. They are both destination and source below,
  // so they too must come out unchanged.
  const Global good24 = hbtest::Pattern24(4, 2);
  const Global good8(hbDibCreate(4, 2, 8, nullptr));
  // A memory device context is enough for the display calls and needs no window.
  const HDC dc = CreateCompatibleDC(nullptr);
  const RECT rect{0, 0, 4, 4};

  struct Op {
    const char* name;
    std::function<int(HGLOBAL)> call;
    int expected;      // for a handle that is none
    int unlockable;    // for the others
  };
  // Copy and dither calls appear twice, with the bad handle once as destination and once as
  // source. The display calls return -2 for a handle that is given but unusable, which keeps it
  // apart from the -1 for none.
  const std::vector<Op> ops = {
      {"hbDibInvert", [](HGLOBAL h) { return hbDibInvert(h); }, -1, -1},
      {"hbDibXlat", [&](HGLOBAL h) { return hbDibXlat(h, table, table, table); }, -1, -1},
      {"hbDibFlip", [](HGLOBAL h) { return hbDibFlip(h); }, -1, -1},
      {"hbDibMirror", [](HGLOBAL h) { return hbDibMirror(h); }, -1, -1},
      {"hbDibShrinkV", [](HGLOBAL h) { return hbDibShrinkV(h, 1); }, -1, -1},
      {"hbDibDitherCopy to", [&](HGLOBAL h) { return hbDibDitherCopy(h, good8.get(), matrix, table); }, -1, -1},
      {"hbDibDitherCopy from", [&](HGLOBAL h) { return hbDibDitherCopy(good8.get(), h, matrix, table); }, -1, -1},
      {"hbDibCopy to", [&](HGLOBAL h) { return hbDibCopy(h, good24.get(), table, table, table); }, -1, -1},
      {"hbDibCopy from", [&](HGLOBAL h) { return hbDibCopy(good24.get(), h, table, table, table); }, -1, -1},
      {"hbDibCopyC24ToC8 to", [&](HGLOBAL h) { return hbDibCopyC24ToC8(h, good24.get(), 0, table, table, table); }, -1, -1},
      {"hbDibCopyC24ToC8 from", [&](HGLOBAL h) { return hbDibCopyC24ToC8(good8.get(), h, 0, table, table, table); }, -1, -1},
      {"hbDibDisplay", [&](HGLOBAL h) { return hbDibDisplay(dc, 0, 0, 0, 0, h, nullptr); }, -1, -2},
      {"hbDibDisplayFit", [&](HGLOBAL h) { return hbDibDisplayFit(dc, &rect, h, nullptr); }, -1, -2},
  };
  const auto good24Before = hbtest::Snapshot(good24.get());
  const auto good8Before = hbtest::Snapshot(good8.get());
  for (const BadHandle& b : bad) {
    std::vector<BYTE> before;
    // A trial lock finds out whether there are contents to compare. For the null and the discarded
    // handle before stays empty, and the comparison below is skipped. The trial lock is released
    // at once so that it does not add to the block's lock count.
    if (b.handle != nullptr && GlobalLock(b.handle) != nullptr) {
      GlobalUnlock(b.handle);
      before = hbtest::Snapshot(b.handle);
    }
    for (const Op& op : ops) {
      // A null handle takes the first expected value, the other four take the second.
      EXPECT_EQ(op.call(b.handle), b.handle ? op.unlockable : op.expected) << op.name << " with " << b.what;
      if (!before.empty()) {
        // Compared after each call and not once at the end, so the message names the call that
        // made the change.
        ASSERT_EQ(hbtest::Snapshot(b.handle), before) << op.name << " changed " << b.what;
      }
    }
  }
  // The partners are compared once, after all the calls that could have written to them.
  EXPECT_EQ(hbtest::Snapshot(good24.get()), good24Before);
  EXPECT_EQ(hbtest::Snapshot(good8.get()), good8Before);

  // The other arguments of the same calls.
  EXPECT_EQ(hbDibDitherCopy(good8.get(), good8.get(), nullptr, table), -1) << "no matrix";
  // Here the DIB is good and the device context or rectangle is wrong, which gives -1, not the -2
  // of an unusable DIB.
  EXPECT_EQ(hbDibDisplay(nullptr, 0, 0, 0, 0, good24.get(), nullptr), -1) << "no device context";
  // A memory handle cast to HDC is not null, so a plain null test would let it through.
  EXPECT_EQ(hbDibDisplay(reinterpret_cast<HDC>(good24.get()), 0, 0, 0, 0, good24.get(), nullptr), -1)
      << "not a device context";
  EXPECT_EQ(hbDibDisplayFit(dc, nullptr, good24.get(), nullptr), -1) << "no rectangle";
  EXPECT_EQ(hbDibDisplayFit(nullptr, &rect, good24.get(), nullptr), -1) << "no device context";
  // The failed display calls must not have touched the DIB either.
  EXPECT_EQ(hbtest::Snapshot(good24.get()), good24Before);
  DeleteDC(dc);
}

// Queries, row transfers, resizing and freeing must recognise a handle that did not come from
// hbImageCreate.
TEST(BadArguments, ImageStoreRefusesWhatIsNotAnImage) {
  const Global discarded = hbtest::Discarded();
  // This block locks and holds readable data, so a successful lock is not proof of an image.
  const Global dib = hbtest::Pattern24(4, 2);  // a block, but not an image
  const auto dibBefore = hbtest::Snapshot(dib.get());
  // The fill value shows whether a refused hbImageGetRow wrote into the caller's buffer; 0 would
  // be a poor marker, as cleared memory looks the same.
  std::vector<BYTE> row(64, 0x77);
  const std::vector<BadHandle> bad = {{"none", nullptr}, {"discarded", discarded.get()}, {"a DIB", dib.get()}};
  for (const BadHandle& b : bad) {
    SCOPED_TRACE(b.what);
    // Freeing tells no handle (-3) from a wrong one (-1). The queries and row transfers below
    // return 0 for both, and hbImageSetHeight returns -1 for both.
    EXPECT_EQ(hbImageFree(b.handle), b.handle ? -1 : -3);
    EXPECT_EQ(hbImageGetPixelBits(b.handle), 0u);
    EXPECT_EQ(hbImageGetResolutionX(b.handle), 0u);
    EXPECT_EQ(hbImageGetResolutionY(b.handle), 0u);
    EXPECT_EQ(hbImageGetWidth(b.handle), 0u);
    EXPECT_EQ(hbImageGetHeight(b.handle), 0u);
    EXPECT_EQ(hbImageGetRowBytes(b.handle), 0u);
    EXPECT_EQ(hbImageGetRow(b.handle, row.data(), 0), 0u);
    EXPECT_EQ(hbImagePutRow(b.handle, row.data(), 0), 0u);
    EXPECT_EQ(hbImageSetHeight(b.handle, 1), -1);
  }
  // Includes the failed hbImageFree: the DIB must still be there with the same contents.
  EXPECT_EQ(hbtest::Snapshot(dib.get()), dibBefore);
  EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](BYTE v) { return v == 0x77; }));

  // A real image, so the null row buffer is the one thing wrong in the next two calls. Freeing it
  // then returns 0, which shows that the refused calls left the handle usable.
  HGLOBAL image = hbImageCreate(8, 2, 8, 0, 0, 2);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(hbImageGetRow(image, nullptr, 0), 0u);
  EXPECT_EQ(hbImagePutRow(image, nullptr, 0), 0u);
  EXPECT_EQ(hbImageFree(image), 0);
}

// The accessors answer null with 0 or a null address, while the row functions answer with -1, so
// the two groups are checked apart.
TEST(BadArguments, NullPointersToAccessorsAndRowFunctions) {
  EXPECT_EQ(hbDibBitCount(nullptr), 0);
  EXPECT_EQ(hbDibNumColors(nullptr), 0u);
  EXPECT_EQ(hbDibPaletteSize(nullptr), 0u);
  EXPECT_EQ(hbDibBitmapInfoSize(nullptr), 0u);
  EXPECT_EQ(hbDibWidth(nullptr), 0);
  EXPECT_EQ(hbDibHeight(nullptr), 0);
  EXPECT_EQ(hbDibRowSize(nullptr), 0u);
  EXPECT_EQ(hbDibImgRowSize(nullptr), 0u);
  EXPECT_EQ(hbDibSize(nullptr), 0u);
  EXPECT_EQ(hbDibBitsAddr(nullptr), nullptr);
  EXPECT_EQ(hbDibRowAddr(nullptr, 0), nullptr);

  // Both start as zeros; row serves as source and destination below, and the check at the end
  // looks for changes in it.
  BYTE row[16] = {};
  BYTE table[256] = {};
  // Each call sits in a lambda so that it runs inside the loop, next to its name. Functions with
  // several pointers get valid ones except for the null under test. The shading calls need no
  // references loaded first, because the row pointer is checked before the tables are used.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"hb24BitInvert", [] { return hb24BitInvert(nullptr, 4); }},
      {"hb24BitSwap", [] { return hb24BitSwap(nullptr, 4); }},
      {"hbRgb2Index dst", [&] { return hbRgb2Index(nullptr, row, 4); }},
      {"hbRgb2Index src", [&] { return hbRgb2Index(row, nullptr, 4); }},
      {"hbBgr2Index", [&] { return hbBgr2Index(row, nullptr, 4); }},
      {"hbBgr2Gray", [&] { return hbBgr2Gray(row, nullptr, 4); }},
      {"hbRgbXlat", [&] { return hbRgbXlat(nullptr, 4, table, table, table); }},
      {"hbBgrXlat", [&] { return hbBgrXlat(nullptr, 4, table, table, table); }},
      {"hbRgbPlane2BgrChunk", [&] { return hbRgbPlane2BgrChunk(row, row, nullptr, row, 4); }},
      {"hbBitInvert", [] { return hbBitInvert(nullptr, 9); }},
      {"hbBit2Byte", [&] { return hbBit2Byte(row, nullptr, 0, 8); }},
      {"hbByte2Bit", [&] { return hbByte2Bit(nullptr, row, 8); }},
      {"hbByteInvert", [] { return hbByteInvert(nullptr, 8); }},
      {"hbByteXlat row", [&] { return hbByteXlat(nullptr, 8, table); }},
      {"hbByteXlat table", [&] { return hbByteXlat(row, 8, nullptr); }},
      {"hbByteStretch", [&] { return hbByteStretch(row, 4, nullptr, 2); }},
      {"hb24BitStretch", [&] { return hb24BitStretch(nullptr, 4, row, 2); }},
      {"hbRowInterpolation", [&] { return hbRowInterpolation(row, 4, nullptr, row, 2, 2.0, 0.5); }},
      {"hb24BitRowInterpolation", [&] { return hb24BitRowInterpolation(row, 4, row, nullptr, 2, 2.0, 0.5); }},
      {"hbRowInterpolation32", [&] { return hbRowInterpolation32(nullptr, 4, row, row, 2, 50); }},
      {"hbRowInterpolation16", [&] { return hbRowInterpolation16(row, 4, row, nullptr, 2, 50); }},
      {"hbDitherGray8 matrix", [&] { return hbDitherGray8(row, row, nullptr, 0, 8); }},
      {"hbDitherGray8 row", [&] { return hbDitherGray8(row, nullptr, table, 0, 8); }},
      {"hbDescreenGray8", [&] { return hbDescreenGray8(nullptr, row, 8); }},
      {"hbDescreenColor24", [&] { return hbDescreenColor24(row, nullptr, 2); }},
      {"hbShadingGray", [] { return hbShadingGray(nullptr, 8); }},
      {"hbShadingRed", [] { return hbShadingRed(nullptr, 8); }},
      {"hbShadingGreen", [] { return hbShadingGreen(nullptr, 8); }},
      {"hbShadingBlue", [] { return hbShadingBlue(nullptr, 8); }},
      {"hbShadingRgb", [] { return hbShadingRgb(nullptr, 8); }},
      {"hbGetLUT", [] { return hbGetLUT(nullptr, 0); }},
      {"hbCalcLUT", [&] { return hbCalcLUT(nullptr, 0, table, table, table, table); }},
  };
  // Nonzero lengths are passed throughout, so the -1 comes from the pointer and not from an empty
  // row.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), -1) << name;
  EXPECT_TRUE(std::all_of(row, row + 16, [](BYTE v) { return v == 0; })) << "nothing written";
}

// Palette functions have no error code: those returning int give 0, those returning a palette give
// null.
TEST(BadArguments, PaletteFunctionsGivenNoneOrAnotherObject) {
  // A bitmap is a genuine GDI object of another type, so it gets past a null test and is stopped
  // by the object type check in ReadEntries.
  const hbtest::Bitmap bitmap(CreateBitmap(2, 2, 1, 1, nullptr));
  const auto notPalette = reinterpret_cast<HPALETTE>(bitmap.get());
  BYTE table[256] = {};
  for (const HPALETTE p : {HPALETTE{}, notPalette}) {
    EXPECT_EQ(hbPaletteInvert(p), 0);
    EXPECT_EQ(hbPaletteXlat(p, table), 0);
    EXPECT_EQ(hbPaletteClone(p), nullptr);
  }
  // Without inversion entry 0 is black and entry 1 white, so entry 1 must read 255 if the call
  // without a table changed nothing.
  const hbtest::Palette bw(hbPaletteCreateBW(0));
  EXPECT_EQ(hbPaletteXlat(bw.get(), nullptr), 0);
  PALETTEENTRY e{};
  GetPaletteEntries(bw.get(), 1, 1, &e);
  EXPECT_EQ(e.peRed, 255) << "no table, no change";
  // Once without entries and once with a count of 0, each with the other argument valid.
  EXPECT_EQ(hbPaletteCreate(nullptr, 4), nullptr);
  EXPECT_EQ(hbPaletteCreate(&e, 0), nullptr);
  EXPECT_EQ(hbPaletteEntryInvert(nullptr, 4), 0);
  EXPECT_EQ(hbPaletteEntryXlat(nullptr, 4, table), 0);
  EXPECT_EQ(hbPaletteEntryXlat(&e, 1, nullptr), 0);
  // e still holds the white read from the palette, as the call without a table must not alter it.
  EXPECT_EQ(e.peRed, 255);
  EXPECT_EQ(hbPaletteEntryThreshold(nullptr, 4, 1), 0);
}

// Covers bitmap display and saving or restoring screen areas, with wrong bitmaps, device contexts
// and windows.
TEST(BadArguments, DeviceBitmapsAndWindows) {
  const HDC dc = CreateCompatibleDC(nullptr);
  const hbtest::Palette pal(hbPaletteCreateBW(0));
  // The reverse of the palette test: a palette passed as a bitmap is a live handle of the wrong
  // type.
  const auto notBitmap = reinterpret_cast<HBITMAP>(pal.get());
  const hbtest::Bitmap bitmap(CreateBitmap(2, 2, 1, 1, nullptr));
  EXPECT_EQ(hbBitmapDisplay(dc, 0, 0, nullptr, SRCCOPY), -1);
  EXPECT_EQ(hbBitmapDisplay(dc, 0, 0, notBitmap, SRCCOPY), -1);
  EXPECT_EQ(hbBitmapDisplay(nullptr, 0, 0, bitmap.get(), SRCCOPY), -1);
  EXPECT_EQ(hbBitmapDisplayFit(dc, 0, 0, 4, 4, nullptr, SRCCOPY, COLORONCOLOR, nullptr), -1);
  EXPECT_EQ(hbBitmapDisplayFit(nullptr, 0, 0, 4, 4, bitmap.get(), SRCCOPY, COLORONCOLOR, nullptr), -1);
  // A destroyed window is not a window any more.
  HWND gone = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 8, 8, nullptr, nullptr, nullptr, nullptr);
  // Without this check a failed creation would leave gone null, and the calls below would test a
  // null window in place of a destroyed one.
  ASSERT_NE(gone, nullptr);
  DestroyWindow(gone);
  EXPECT_EQ(hbScreenSave(gone, 0, 0, 4, 4), nullptr);
  // The bitmap is valid here, so the refusal is due to the window.
  EXPECT_EQ(hbScreenRestore(gone, 0, 0, bitmap.get()), -1);
  EXPECT_EQ(hbScreenRestore(nullptr, 0, 0, nullptr), -1) << "no bitmap";
  // A width of 0 is enough to make the area empty, even with a height of 4.
  EXPECT_EQ(hbScreenSave(nullptr, 0, 0, 0, 4), nullptr) << "empty area";
  DeleteDC(dc);
}

}  // namespace
