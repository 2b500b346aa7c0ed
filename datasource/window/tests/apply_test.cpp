// Apply on packed DIBs in global memory, for 8-bit and deeper displays, through the imaging
// library's DLL as the data source binds it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "adjustment.h"
#include "application.h"
#include "picture_util.h"

namespace {

// Checks ApplyAdjustments by building packed bitmaps as byte vectors, copying them into movable
// global memory, running the call and comparing the bytes that come back. The fixture owns the
// handles and resets the process-wide settings and the display depth callback around each test, so
// a test sets only what it needs. Run covers 24-bit destinations, separate or in place, while
// 8-bit and mismatched destinations are set up by the tests themselves.
HGLOBAL ToGlobal(const std::vector<std::uint8_t>& block) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, block.size());
  if (h != nullptr) {
    std::memcpy(GlobalLock(h), block.data(), block.size());
    GlobalUnlock(h);
  }
  return h;
}

// The caller gives the size because GlobalSize may report more bytes than were asked for, which
// would spoil whole-block comparisons.
std::vector<std::uint8_t> FromGlobal(HGLOBAL h, std::size_t size) {
  std::vector<std::uint8_t> block(size);
  std::memcpy(block.data(), GlobalLock(h), size);
  GlobalUnlock(h);
  return block;
}

// An 8-bit DIB of the size, its 256 colour entries zero and its indices 0xEE.
std::vector<std::uint8_t> MakeDib8(std::int32_t width, std::int32_t height) {
  // Rows are padded to four bytes: a width of 7 gives 10 / 4 * 4 = 8, so one byte per row stays
  // 0xEE and betrays a write past the pixels.
  const std::size_t stride = (static_cast<std::size_t>(width) + 3) / 4 * 4;
  std::vector<std::uint8_t> dib(kDibHeaderSize + 1024 + stride * static_cast<std::size_t>(height), 0xEE);
  std::memset(dib.data(), 0, kDibHeaderSize + 1024);
  BITMAPINFOHEADER h{};
  h.biSize = kDibHeaderSize;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 8;
  h.biClrUsed = 256;
  std::memcpy(dib.data(), &h, sizeof h);
  return dib;
}

// Packs red into the top three bits, green into the next three and blue into the last two. Red
// 255, green 128 and blue 64 give 0xE0 + 0x10 + 0x01 = 0xF1.
std::uint8_t Index332(Bgr c) { return static_cast<std::uint8_t>((c.r & 0xE0) | ((c.g & 0xE0) >> 3) | (c.b >> 6)); }

// A global because the depth callback is a plain function that takes no arguments; tests change it
// to imitate other displays.
int displayBits = 24;
int DisplayBits() { return displayBits; }

class Apply : public ::testing::Test {
 protected:
  // The settings outlive a test, so neutral ones are loaded here and again in TearDown, which also
  // removes the callback.
  void SetUp() override {
    SetAdjustments(AdjustmentSettings{});
    SetPixelBitsProc(DisplayBits);
    displayBits = 24;
  }
  void TearDown() override {
    SetAdjustments(AdjustmentSettings{});
    SetPixelBitsProc(nullptr);
    for (HGLOBAL h : owned_) GlobalFree(h);
  }

  // Registers the handle for release in TearDown. A handle must be registered once only, which is
  // why Run reuses the source handle for in-place work instead of calling this again.
  HGLOBAL Own(const std::vector<std::uint8_t>& block) {
    HGLOBAL h = ToGlobal(block);
    owned_.push_back(h);
    return h;
  }

  // Runs Apply from a copy of `source` into a fresh 24-bit destination (or into the source
  // itself) and returns the destination's block; the handle must not change.
  std::vector<std::uint8_t> Run(const std::vector<std::uint8_t>& source, bool inPlace) {
    HGLOBAL src = Own(source);
    // A separate destination starts black, so a call that wrote nothing would not pass for a copy
    // of the noisy source.
    HGLOBAL dst = inPlace ? src : Own(MakeDib(Width(source), Height(source), [](std::int32_t, std::int32_t) { return Bgr{}; }));
    HGLOBAL handle = dst;
    ApplyAdjustments(&handle, src);
    EXPECT_EQ(handle, dst);
    if (!inPlace) {
      EXPECT_EQ(FromGlobal(src, source.size()), source) << "the source is read only";
    }
    // The source's size fits the destination too, since both are 24-bit bitmaps of equal width and
    // height.
    return FromGlobal(handle, source.size());
  }

  static std::int32_t Width(const std::vector<std::uint8_t>& dib) { return reinterpret_cast<const BITMAPINFOHEADER*>(dib.data())->biWidth; }
  static std::int32_t Height(const std::vector<std::uint8_t>& dib) { return reinterpret_cast<const BITMAPINFOHEADER*>(dib.data())->biHeight; }

 private:
  std::vector<HGLOBAL> owned_;
};

TEST_F(Apply, NeutralSettingsLeaveThePictureUnchangedOnDeepDisplays) {
  for (int bits : {16, 24, 32}) {
    displayBits = bits;
    // A width of 80 fills its rows exactly with 240 bytes; a width of 5 needs 15 and gets one byte
    // of padding, which the whole-block comparison covers as well.
    for (std::int32_t width : {80, 5}) {
      const auto source = MakeDib(width, 6, NoisyColour);
      EXPECT_EQ(Run(source, false), source) << bits << " bits, width " << width;
      EXPECT_EQ(Run(source, true), source) << bits << " bits, width " << width << ", in place";
    }
  }
}

// The setter is a plain function pointer, which the lambdas without captures convert to; the flag
// says whether the expected colours are inverted before they are packed.
struct EightBitCase {
  const char* name;
  void (*set)();
  bool inverted;
};

TEST_F(Apply, OnAn8BitDisplayOnlyTheToneTablesApplyAndPixelsBecome332Indices) {
  const EightBitCase cases[] = {
      {"neutral", [] {}, false},
      {"toolkit settings have no visible effect",
       [] { SetHue(120), SetSaturation(-100), SetSharpness(10), SetFlip(1), SetMirror(1); }, false},
      {"negative", [] { SetNegative(1); }, true},
  };
  displayBits = 8;
  for (const EightBitCase& c : cases) {
    // Each case starts from neutral settings, otherwise the hue, flip and mirror of one would
    // carry over into the next.
    SetAdjustments(AdjustmentSettings{});
    c.set();
    const std::int32_t w = 7, h = 5;
    const auto source = MakeDib(w, h, NoisyColour);
    const auto target = MakeDib8(w, h);
    HGLOBAL src = Own(source);
    HGLOBAL dst = Own(target);
    HGLOBAL handle = dst;
    ApplyAdjustments(&handle, src);
    ASSERT_EQ(handle, dst) << c.name;
    const auto out = FromGlobal(dst, target.size());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kDibHeaderSize + 1024, target.begin())) << c.name << ": header and colours kept";
    for (std::int32_t y = 0; y < h; ++y) {
      // Rows are stored bottom up with a stride of 8. With five rows, picture row 0 is stored row
      // 4 and starts 32 bytes into the pixels.
      const std::uint8_t* row = out.data() + kDibHeaderSize + 1024 + static_cast<std::size_t>(h - 1 - y) * 8;
      for (std::int32_t x = 0; x < w; ++x) {
        Bgr p = NoisyColour(x, y);
        if (c.inverted) p = {static_cast<std::uint8_t>(255 - p.b), static_cast<std::uint8_t>(255 - p.g), static_cast<std::uint8_t>(255 - p.r)};
        EXPECT_EQ(row[x], Index332(p)) << c.name << " at " << x << "," << y;
      }
      EXPECT_EQ(row[7], 0xEE) << c.name << ": the row's padding";
    }
  }
}

TEST_F(Apply, NegativeAloneGives255MinusEveryValue) {
  SetNegative(1);
  const auto source = MakeDib(9, 4, NoisyColour);
  const auto out = Run(source, false);
  const ToolkitBitmap b = BitmapOf(out);
  for (std::int32_t y = 0; y < 4; ++y) {
    for (std::int32_t x = 0; x < 9; ++x) {
      const Bgr p = NoisyColour(x, y);
      EXPECT_EQ(PixelAt(b, x, y), (Bgr{static_cast<std::uint8_t>(255 - p.b), static_cast<std::uint8_t>(255 - p.g),
                                       static_cast<std::uint8_t>(255 - p.r)}));
    }
  }
}

TEST_F(Apply, FlipAndMirrorTurnThePictureBy180Degrees) {
  SetFlip(1);
  SetMirror(1);
  // Both modes are needed: in place, a pixel could be overwritten before its opposite number has
  // been read. In this 5 by 3 picture the corner (0, 0) must receive (4, 2).
  for (bool inPlace : {false, true}) {
    const ToolkitBitmap b = BitmapOf(Run(MakeDib(5, 3, NoisyColour), inPlace));
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < 5; ++x) EXPECT_EQ(PixelAt(b, x, y), NoisyColour(4 - x, 2 - y)) << inPlace;
    }
  }
}

TEST_F(Apply, ToolkitEffectsRunBeforeTheToneTables) {
  // Brightness clips, so the order shows: a hue turn of clipped colours differs.
  SetBrightness(80);
  SetHue(120);
  SetSaturation(30);
  SetSharpness(4);
  const auto source = MakeDib(11, 7, NoisyColour);
  ChannelTables t;
  // Has to follow the setters, as the tables are built from the settings in force at the call.
  BuildChannelTables(t);
  auto tone = [&](ToolkitBitmap& b) {
    for (std::int32_t y = 0; y < b.height; ++y) {
      for (std::int32_t x = 0; x < b.width; ++x) {
        std::uint8_t* p = b.Row(y) + 3 * x;
        p[0] = t.blue[p[0]], p[1] = t.green[p[1]], p[2] = t.red[p[2]];
      }
    }
  };
  ToolkitBitmap toolkitFirst = BitmapOf(source);
  ApplyToolkitEffects(toolkitFirst);
  tone(toolkitFirst);
  ToolkitBitmap toneFirst = BitmapOf(source);
  tone(toneFirst);
  ApplyToolkitEffects(toneFirst);
  // Guards the test itself: if both orders gave the same bits, the comparisons below could not
  // tell which one ApplyAdjustments uses.
  ASSERT_NE(toolkitFirst.bits, toneFirst.bits);
  EXPECT_EQ(BitmapOf(Run(source, false)).bits, toolkitFirst.bits);
  EXPECT_EQ(BitmapOf(Run(source, true)).bits, toolkitFirst.bits);
}

TEST_F(Apply, InPlaceOddWidthsKeepTheirPadding) {
  SetSharpness(-7);
  SetHue(45);
  SetSaturation(60);
  SetFlip(1);
  SetMirror(1);
  SetNegative(1);
  // These widths need 3, 9, 15 and 21 bytes a row, so the padding alternates between 1 and 3
  // bytes.
  for (std::int32_t width : {1, 3, 5, 7}) {
    const auto source = MakeDib(width, 4, NoisyColour);
    const auto out = Run(source, true);
    // Intact padding would prove little if nothing had been written, so the picture must also have
    // changed.
    EXPECT_NE(out, source) << width;
    EXPECT_TRUE(PaddingIntact(BitmapOf(out))) << width;
    EXPECT_TRUE(PaddingIntact(BitmapOf(Run(source, false)))) << width << ": the copy brings the source's padding";
  }
}

// A destination whose width differs from the source's 6 pixels. At 24 bits a source row takes 20
// bytes and a 5-pixel row only 16, so copying row by row would run past the block.
struct UntouchedCase {
  const char* name;
  std::int32_t destWidth;
  bool dest8Bit;
};

TEST_F(Apply, DestinationsItCannotFillAreLeftAlone) {
  const UntouchedCase cases[] = {
      {"other width, 24-bit destination", 5, false},
      {"other width, 8-bit destination", 5, true},
  };
  // With negative on, an unwanted write would show up as changed bytes.
  SetNegative(1);
  for (const UntouchedCase& c : cases) {
    const auto source = MakeDib(6, 3, NoisyColour);
    const auto target = c.dest8Bit ? MakeDib8(c.destWidth, 3) : MakeDib(c.destWidth, 3, [](std::int32_t, std::int32_t) { return Bgr{1, 2, 3}; });
    HGLOBAL dst = Own(target);
    HGLOBAL handle = dst;
    ApplyAdjustments(&handle, Own(source));
    EXPECT_EQ(handle, dst) << c.name;
    EXPECT_EQ(FromGlobal(dst, target.size()), target) << c.name;
  }
  // A null handle must stay null, with no bitmap created for it, and a null pointer to the handle
  // must be accepted without a crash.
  HGLOBAL none = nullptr;
  ApplyAdjustments(&none, Own(MakeDib(6, 3, NoisyColour)));
  EXPECT_EQ(none, nullptr);
  ApplyAdjustments(nullptr, Own(MakeDib(6, 3, NoisyColour)));
}

// The picture an application receives is adjusted in place whatever the display; only a
// preview's own 8-bit destination gets indices.
TEST_F(Apply, A24BitDestinationIsAdjustedWhateverTheDisplay) {
  SetNegative(1);
  const auto source = MakeDib(6, 3, NoisyColour);
  const auto negative = [](std::int32_t x, std::int32_t y) {
    const Bgr p = NoisyColour(x, y);
    return Bgr{static_cast<std::uint8_t>(255 - p.b), static_cast<std::uint8_t>(255 - p.g), static_cast<std::uint8_t>(255 - p.r)};
  };
  // Built by the same generator as the source, so the comparison covers header and padding besides
  // the pixels.
  const auto expected = MakeDib(6, 3, negative);
  // Includes depths of 8 and below, where writing indices into the 24-bit block would break the
  // comparison.
  for (int bits : {0, 4, 8, 16, 24}) {
    displayBits = bits;
    EXPECT_EQ(Run(source, true), expected) << bits << "-bit display, in place";
    EXPECT_EQ(Run(source, false), expected) << bits << "-bit display";
  }
}

}  // namespace
