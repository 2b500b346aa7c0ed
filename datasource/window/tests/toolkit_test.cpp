// The toolkit's filters and conversions on small 24-bit pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "picture_util.h"
#include "toolkit_bitmap.h"

namespace {

// Copies the value in the machine's byte order, which on Windows is the little-endian order a DIB
// header uses. memcpy lets the offset be unaligned. Nothing checks the range, so at + 4 must lie
// within the vector.
void Put32(std::vector<std::uint8_t>& dib, std::size_t at, std::uint32_t v) { std::memcpy(dib.data() + at, &v, 4); }

// ---- Conversions ---------------------------------------------------------------------------

struct LayoutCase {
  // A case takes a well-formed 5 x 3 DIB, damages it with spoil and states whether the conversion
  // may still accept it.
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> spoil;
  // Applied to the size passed in, not to the buffer, so -1 gives a block whose last row lacks one
  // byte.
  std::ptrdiff_t sizeChange;  // bytes given beyond (or short of) the block
  bool accepted;
};

TEST(ToolkitConversion, AcceptsOnlyA24BitPackedDibThatFitsItsBlock) {
  // The sizes follow from 5 x 3 pixels: a row is 15 bytes padded to 16, so the rows take 48. A
  // height of 4 needs 64 and a one-entry colour table moves the rows by 4, so both run out of the
  // block, while the same table with 4 more bytes fits. The large values are there for the
  // arithmetic: 0xFFFFFFFF entries of 4 bytes wrap to -4 in 32 bits and would seem to fit if the
  // product were not formed more widely.
  const LayoutCase cases[] = {
      {"as made", [](auto&) {}, 0, true},
      {"one byte short", [](auto&) {}, -1, false},
      {"header size 12", [](auto& d) { Put32(d, 0, 12); }, 0, false},
      {"8 bits", [](auto& d) { d[14] = 8; }, 0, false},
      {"compressed", [](auto& d) { Put32(d, 16, 1); }, 0, false},
      {"width 0", [](auto& d) { Put32(d, 4, 0); }, 0, false},
      {"top-down", [](auto& d) { Put32(d, 8, static_cast<std::uint32_t>(-3)); }, 0, false},
      {"height beyond the block", [](auto& d) { Put32(d, 8, 4); }, 0, false},
      {"huge width and height", [](auto& d) { Put32(d, 4, 0x7FFFFFFF), Put32(d, 8, 0x7FFFFFFF); }, 0, false},
      {"colour table pushing rows out", [](auto& d) { Put32(d, 32, 1); }, 0, false},
      {"colour table of 0xFFFFFFFF", [](auto& d) { Put32(d, 32, 0xFFFFFFFF); }, 0, false},
      {"colour table with room", [](auto& d) { Put32(d, 32, 1); }, 4, true},
  };
  for (const LayoutCase& c : cases) {
    auto dib = MakeDib(5, 3, NoisyColour);
    c.spoil(dib);
    dib.resize(dib.size() + 16, 0xEE);  // whatever lies after the block is not looked at
    // Takes the 16 extra bytes off again and applies the case's change. A change of -1 wraps when
    // cast to size_t, and the addition wraps back to one less. The 4 bytes of the last case come
    // from the 0xEE tail, so the size claimed stays inside the vector.
    const std::size_t size = dib.size() - 16 + static_cast<std::size_t>(c.sizeChange);
    ToolkitBitmap b;
    // A marker no case would produce, since the picture is 5 wide. If it survives, the refusal
    // came before the bitmap was written to.
    b.width = 77;
    EXPECT_EQ(BitmapFromDib(b, dib.data(), size), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(b.width, 77) << c.name << ": a refused block leaves the bitmap alone";
    }
  }
  ToolkitBitmap b;
  // The claimed size is ample, so the null pointer itself has to cause the refusal.
  EXPECT_FALSE(BitmapFromDib(b, nullptr, 1000));
  auto header = MakeDib(1, 1, NoisyColour);
  // With less than a header to read, the size has to be checked before any header field is used.
  EXPECT_FALSE(BitmapFromDib(b, header.data(), kDibHeaderSize - 1));
}

// The same pixels are stored with and without a colour table and must convert to equal bits. A
// conversion that took the rows from directly behind the header would pick up the 0x11 bytes as
// pixels and shift the rest by 8.
TEST(ToolkitConversion, RowsStartAfterTheColourTable) {
  auto plain = MakeDib(3, 2, NoisyColour);
  std::vector<std::uint8_t> withTable(plain.begin(), plain.begin() + kDibHeaderSize);
  withTable.insert(withTable.end(), 8, 0x11);  // two colours
  withTable.insert(withTable.end(), plain.begin() + kDibHeaderSize, plain.end());
  // The count at offset 32 is what tells the reader to skip 2 * 4 = 8 bytes. It has to agree with
  // the bytes inserted above.
  Put32(withTable, 32, 2);
  const ToolkitBitmap a = BitmapOf(plain);
  const ToolkitBitmap b = BitmapOf(withTable);
  EXPECT_EQ(a.bits, b.bits);
}

TEST(ToolkitConversion, RoundTripToANewDibAndIntoAnExistingOne) {
  // These widths cover each possible padding: 3, 6, 9 and 12 pixel bytes leave 1, 2, 3 and 0 bytes
  // to the next multiple of four.
  for (std::int32_t width : {1, 2, 3, 4, 5, 80}) {
    const auto dib = MakeDib(width, 3, NoisyColour);
    const ToolkitBitmap b = BitmapOf(dib);
    ASSERT_EQ(PackedDibSize(b), dib.size()) << width;
    std::vector<std::uint8_t> out(PackedDibSize(b));
    // One byte too few must be refused. The call after it shows that the exact size is enough.
    EXPECT_FALSE(BitmapToDib(b, out.data(), out.size() - 1)) << width;
    ASSERT_TRUE(BitmapToDib(b, out.data(), out.size())) << width;
    EXPECT_EQ(out, dib) << width << ": header, rows and padding as made";

    // Into a block of the same size whose padding differs: only the pixels change.
    auto target = MakeDib(width, 3, [](std::int32_t, std::int32_t) { return Bgr{1, 2, 3}; });
    // The stride is the row length with padding, for example 16 for a width of 5, so the inner
    // loop below marks just byte 15 of each row.
    const std::size_t stride = Dib24Stride(width);
    for (std::size_t y = 0; y < 3; ++y) {
      for (std::size_t i = 3 * static_cast<std::size_t>(width); i < stride; ++i) target[kDibHeaderSize + y * stride + i] = 0x5A;
    }
    ASSERT_TRUE(BitmapIntoDib(b, target.data(), target.size())) << width;
    const ToolkitBitmap written = BitmapOf(target);
    for (std::int32_t y = 0; y < 3; ++y) {
      for (std::int32_t x = 0; x < width; ++x) EXPECT_EQ(PixelAt(written, x, y), NoisyColour(x, y)) << width;
      // The marks must survive. A copy of whole strides would pass the pixel check above but
      // replace 0x5A with the source's padding.
      for (std::size_t i = b.PixelBytes(); i < stride; ++i) EXPECT_EQ(written.Row(y)[i], 0x5A) << width;
    }
  }
}

TEST(ToolkitConversion, IntoADibOfAnotherSizeIsRefused) {
  const ToolkitBitmap b = BitmapOf(MakeDib(4, 3, NoisyColour));
  // 3 x 3 is the subtle pair: its 9-byte rows are padded to 12, the stride of a width of 4, so
  // both blocks have the same byte count and the widths themselves must be compared. 5 x 3 would
  // have room for the picture and is refused all the same, since the sizes must match exactly.
  for (auto [w, h] : {std::pair{3, 3}, std::pair{4, 2}, std::pair{5, 3}}) {
    auto other = MakeDib(w, h, [](std::int32_t, std::int32_t) { return Bgr{9, 9, 9}; });
    // Compared after the refusal to show that no row was written before the mismatch was noticed.
    const auto before = other;
    EXPECT_FALSE(BitmapIntoDib(b, other.data(), other.size())) << w << "x" << h;
    EXPECT_EQ(other, before);
  }
}

TEST(ToolkitConversion, ABitmapWhoseRowsDoNotFitItsBufferIsLeftAlone) {
  ToolkitBitmap b = BitmapOf(MakeDib(4, 4, NoisyColour));
  // One byte less leaves the last row incomplete. Each function has to compare the buffer with the
  // dimensions before it touches a row, or it would run past the end of the vector.
  b.bits.resize(b.bits.size() - 1);
  const auto before = b.bits;
  FlipBitmap(b);
  MirrorBitmap(b);
  ChangeBitmapHue(b, 90);
  ChangeBitmapSaturation(b, 500);
  // The result is true although nothing was sharpened, so callers cannot take it as a sign that
  // the picture changed.
  EXPECT_TRUE(SharpenBitmap(b, 500));
  EXPECT_EQ(b.bits, before);
  // Zero stands for a bitmap that cannot be packed. The 1000 bytes offered below are plenty for 4
  // x 4 pixels, so the refusal there is not about room.
  EXPECT_EQ(PackedDibSize(b), 0u);
  std::vector<std::uint8_t> out(1000);
  EXPECT_FALSE(BitmapToDib(b, out.data(), out.size()));
}

// ---- Filters -------------------------------------------------------------------------------

struct Filter {
  const char* name;
  // Binds a filter to a fixed amount so that one loop can run filters with different parameters.
  std::function<void(ToolkitBitmap&)> run;
};

// Whole turns of the hue must come out as no turn, and -720 checks that this holds for negative
// angles too, where the remainder in C++ is zero or negative. Flip and mirror are their own
// inverses.
const Filter kIdentities[] = {
    {"hue 0", [](ToolkitBitmap& b) { ChangeBitmapHue(b, 0); }},
    {"hue 360", [](ToolkitBitmap& b) { ChangeBitmapHue(b, 360); }},
    {"hue -720", [](ToolkitBitmap& b) { ChangeBitmapHue(b, -720); }},
    {"saturation 0", [](ToolkitBitmap& b) { ChangeBitmapSaturation(b, 0); }},
    {"sharpness 0", [](ToolkitBitmap& b) { SharpenBitmap(b, 0); }},
    {"flip twice", [](ToolkitBitmap& b) { FlipBitmap(b), FlipBitmap(b); }},
    {"mirror twice", [](ToolkitBitmap& b) { MirrorBitmap(b), MirrorBitmap(b); }},
};

TEST(ToolkitFilters, NeutralAmountsLeaveThePictureUnchanged) {
  for (const Filter& f : kIdentities) {
    ToolkitBitmap b = BitmapOf(MakeDib(13, 7, NoisyColour));
    // The whole buffer is compared, so the padding byte behind each row of 39 pixel bytes counts
    // as well.
    const auto before = b.bits;
    f.run(b);
    EXPECT_EQ(b.bits, before) << f.name;
  }
}

// The amounts are large enough to change a noisy picture visibly. The test below relies on that
// when it demands a difference.
const Filter kEffects[] = {
    {"sharpen", [](ToolkitBitmap& b) { SharpenBitmap(b, 1000); }},
    {"soften", [](ToolkitBitmap& b) { SharpenBitmap(b, -1000); }},
    {"hue", [](ToolkitBitmap& b) { ChangeBitmapHue(b, 77); }},
    {"saturate", [](ToolkitBitmap& b) { ChangeBitmapSaturation(b, 1000); }},
    {"desaturate", [](ToolkitBitmap& b) { ChangeBitmapSaturation(b, -400); }},
    {"flip", FlipBitmap},
    {"mirror", MirrorBitmap},
};

TEST(ToolkitFilters, OddWidthsKeepTheirRowPaddingUntouched) {
  for (const Filter& f : kEffects) {
    // Each of these widths leaves 1 to 3 padding bytes. Widths and heights of 1 and 2 also bring
    // up pictures where a 3 x 3 neighbourhood reaches beyond the border on both sides or on one
    // side for each pixel.
    for (std::int32_t width : {1, 2, 3, 5, 7, 81}) {
      for (std::int32_t height : {1, 2, 5}) {
        ToolkitBitmap b = BitmapOf(MakeDib(width, height, NoisyColour));
        const auto before = b.bits;
        f.run(b);
        EXPECT_TRUE(PaddingIntact(b)) << f.name << " " << width << "x" << height;
        // Tiny pictures are left out because some filters rightly change nothing there: mirroring
        // a width of 1 or flipping a height of 1 gives back the same picture.
        if (width > 2 && height > 2) {
          EXPECT_NE(b.bits, before) << f.name << ": the filter does something";
        }
      }
    }
  }
}

TEST(ToolkitFilters, FlipAndMirrorTogetherTurnThePictureBy180Degrees) {
  // Odd sizes have a middle row or column that must stay in place, even sizes do not. In 5 x 4,
  // for example, the pixel at 0,0 must now be the one made for 4,3.
  for (auto [w, h] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{5, 4}, std::pair{7, 7}}) {
    ToolkitBitmap b = BitmapOf(MakeDib(w, h, NoisyColour));
    FlipBitmap(b);
    MirrorBitmap(b);
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        EXPECT_EQ(PixelAt(b, x, y), NoisyColour(w - 1 - x, h - 1 - y)) << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
}

// Checks each filter on its own. The combined test above would also pass if the two had changed
// places.
TEST(ToolkitFilters, FlipTurnsUpsideDownAndMirrorReversesRows) {
  ToolkitBitmap flipped = BitmapOf(MakeDib(3, 4, NoisyColour));
  // Copied before either filter runs, so both start from the same picture.
  ToolkitBitmap mirrored = flipped;
  FlipBitmap(flipped);
  MirrorBitmap(mirrored);
  for (std::int32_t y = 0; y < 4; ++y) {
    for (std::int32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(PixelAt(flipped, x, y), NoisyColour(x, 3 - y));
      EXPECT_EQ(PixelAt(mirrored, x, y), NoisyColour(2 - x, y));
    }
  }
}

struct HueCase {
  // The order in the braces is blue, green, red, so {0, 0, 255} is pure red.
  Bgr from;
  std::int32_t degrees;
  Bgr to;
};

TEST(ToolkitFilters, HueTurnsPrimariesAroundTheWheelWithinOneStep) {
  constexpr Bgr kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kYellow{0, 255, 255};
  // Positive angles go from red over green to blue. Angles outside one turn are reduced: 480 and
  // -240 both act as 120. The partly saturated {50, 50, 200} shows that the highest and lowest
  // levels move to other channels with their values kept.
  const HueCase cases[] = {
      {kRed, 120, kGreen},    {kGreen, 120, kBlue},   {kBlue, 120, kRed},     {kRed, -120, kBlue},
      {kRed, 60, kYellow},    {kRed, 480, kGreen},    {kGreen, -240, kBlue},  {kYellow, 180, kBlue},
      {{0, 0, 100}, 120, {0, 100, 0}},  // a dark red keeps its level
      {{50, 50, 200}, 120, {50, 200, 50}},
      {{128, 128, 128}, 120, {128, 128, 128}},  // grey has no hue
  };
  for (const HueCase& c : cases) {
    ToolkitBitmap b = BitmapOf(MakeDib(2, 2, [&](std::int32_t, std::int32_t) { return c.from; }));
    ChangeBitmapHue(b, c.degrees);
    const Bgr got = PixelAt(b, 1, 1);
    // Tolerance: one step of 255 per channel, the rounding of the hue to whole levels.
    EXPECT_LE(std::abs(got.r - c.to.r), 1) << int{c.from.r} << "," << int{c.from.g} << "," << int{c.from.b} << " by " << c.degrees;
    EXPECT_LE(std::abs(got.g - c.to.g), 1) << c.degrees;
    EXPECT_LE(std::abs(got.b - c.to.b), 1) << c.degrees;
  }
}

// An angle of 47 is no multiple of 60, so the middle channel has to be interpolated, yet the
// extremes must remain exact. They may change places between channels, which is why the largest
// and smallest values are compared and not the channels.
TEST(ToolkitFilters, HueKeepsEachPixelsLightestAndDarkestChannel) {
  ToolkitBitmap b = BitmapOf(MakeDib(16, 16, NoisyColour));
  ChangeBitmapHue(b, 47);
  for (std::int32_t y = 0; y < 16; ++y) {
    for (std::int32_t x = 0; x < 16; ++x) {
      const Bgr was = NoisyColour(x, y), now = PixelAt(b, x, y);
      EXPECT_EQ(std::max({was.r, was.g, was.b}), std::max({now.r, now.g, now.b}));
      EXPECT_EQ(std::min({was.r, was.g, was.b}), std::min({now.r, now.g, now.b}));
    }
  }
  // Three turns of 120 come back to the start within the rounding.
  ToolkitBitmap c = BitmapOf(MakeDib(16, 16, NoisyColour));
  for (int i = 0; i < 3; ++i) ChangeBitmapHue(c, 120);
  for (std::int32_t y = 0; y < 16; ++y) {
    for (std::int32_t x = 0; x < 16; ++x) {
      const Bgr was = NoisyColour(x, y), now = PixelAt(c, x, y);
      // Each of the three turns rounds afresh, so the bound is on the sum of the channel
      // differences rather than zero.
      EXPECT_LE(std::abs(was.r - now.r) + std::abs(was.g - now.g) + std::abs(was.b - now.b), 3);
    }
  }
}

TEST(ToolkitFilters, SaturationMinus1000GivesGreyAndLessOrMoreMovesTowardsOrAwayFromIt) {
  // Amounts below -1000 must act like -1000. The lowest int is included because negating it, or
  // subtracting from it, overflows, so it has to be limited before such arithmetic.
  for (std::int32_t amount : {-1000, -5000, std::numeric_limits<std::int32_t>::min()}) {
    ToolkitBitmap b = BitmapOf(MakeDib(9, 9, NoisyColour));
    ChangeBitmapSaturation(b, amount);
    for (std::int32_t y = 0; y < 9; ++y) {
      for (std::int32_t x = 0; x < 9; ++x) {
        const Bgr p = PixelAt(b, x, y);
        EXPECT_TRUE(p.r == p.g && p.g == p.b) << amount << " at " << x << "," << y;
      }
    }
  }
  // Pure red on a weight of 77 / 256 gives grey 77.
  ToolkitBitmap red = BitmapOf(MakeDib(1, 1, [](std::int32_t, std::int32_t) { return Bgr{0, 0, 255}; }));
  ChangeBitmapSaturation(red, -1000);
  // 255 * 77 / 256 is 76.7, so the grey level is rounded to the nearest value; cutting it off
  // would give 76.
  EXPECT_EQ(PixelAt(red, 0, 0), (Bgr{77, 77, 77}));

  // The distance between the highest and lowest channel, zero for grey, serves as the measure of
  // saturation.
  auto spread = [](Bgr p) { return std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}); };
  // Its spread is 40 and its levels lie well away from 0 and 255, so clamping cannot hide the
  // widening.
  const Bgr muted{100, 120, 140};
  for (auto [amount, wider] : {std::pair{500, true}, std::pair{-500, false}}) {
    ToolkitBitmap b = BitmapOf(MakeDib(1, 1, [&](std::int32_t, std::int32_t) { return muted; }));
    ChangeBitmapSaturation(b, amount);
    EXPECT_EQ(spread(PixelAt(b, 0, 0)) > spread(muted), wider) << amount;
  }
  // Greys stay grey at any amount.
  ToolkitBitmap grey = BitmapOf(MakeDib(1, 1, [](std::int32_t, std::int32_t) { return Bgr{90, 90, 90}; }));
  ChangeBitmapSaturation(grey, 1000);
  // An exact match also requires the three channel weights to add up to one whole. Otherwise the
  // computed grey would differ from 90 and the scaling would shift the level.
  EXPECT_EQ(PixelAt(grey, 0, 0), (Bgr{90, 90, 90}));
}

struct SharpenCase {
  std::int32_t strength;
  int centre;     // the lone pixel
  int edge;       // its four direct neighbours
  int corner;     // the diagonal ones
  // The lone pixel lies outside this one's 3 x 3 neighbourhood, so it must keep 50.
  int far;        // two pixels away
};

TEST(ToolkitFilters, SharpenIsAnUnsharpMaskOnA3x3BinomialBlur) {
  // A lone 100 on 50 in a 5 x 5 picture; the blur at the centre is 62.5, beside it 56.25,
  // diagonally 53.125.
  const SharpenCase cases[] = {
      {1000, 138, 44, 47, 50},          // v + (v - blur)
      {500, 119, 47, 48, 50},           // half of it
      {-1000, 63, 56, 53, 50},          // the blur itself (62.5, halves rounded up)
      {-500, 81, 53, 52, 50},
      {5000, 138, 44, 47, 50},          // limited to 1000
      {-5000, 63, 56, 53, 50},
  };
  // The blur weights are 4, 2 and 1 sixteenths, and the result is v + strength / 1000 * (v -
  // blur), rounded. For 500 the centre is 100 + 37.5 / 2 = 118.75, so 119, and a direct neighbour
  // is 50 - 6.25 / 2 = 46.875, so 47.
  for (const SharpenCase& c : cases) {
    ToolkitBitmap b = BitmapOf(MakeDib(5, 5, [](std::int32_t x, std::int32_t y) {
      const std::uint8_t v = x == 2 && y == 2 ? 100 : 50;
      return Bgr{v, v, v};
    }));
    ASSERT_TRUE(SharpenBitmap(b, c.strength));
    EXPECT_EQ(PixelAt(b, 2, 2).g, c.centre) << c.strength;
    // The positions use different channels, so a filter that left one channel out would be
    // noticed.
    EXPECT_EQ(PixelAt(b, 1, 2).r, c.edge) << c.strength;
    EXPECT_EQ(PixelAt(b, 2, 3).b, c.edge) << c.strength;
    EXPECT_EQ(PixelAt(b, 1, 1).g, c.corner) << c.strength;
    // This pixel is on the left border. If pixels outside the picture counted as black, its blur
    // would drop below 50 and the value would change.
    EXPECT_EQ(PixelAt(b, 0, 2).g, c.far) << c.strength;
  }
}

TEST(ToolkitFilters, SharpenLeavesFlatPicturesAndClampsAtTheEnds) {
  for (std::int32_t strength : {1000, -1000}) {
    // Where all pixels are equal the blur equals the pixel, so either sign of strength adds
    // nothing. That includes the border, and channels at or near the end of the range.
    ToolkitBitmap flat = BitmapOf(MakeDib(6, 4, [](std::int32_t, std::int32_t) { return Bgr{10, 200, 255}; }));
    const auto before = flat.bits;
    SharpenBitmap(flat, strength);
    EXPECT_EQ(flat.bits, before) << strength;
  }
  // A black / white step: sharpening cannot go beyond 0 and 255, and keeps the sides apart.
  ToolkitBitmap step = BitmapOf(MakeDib(6, 3, [](std::int32_t x, std::int32_t) {
    const std::uint8_t v = x < 3 ? 0 : 255;
    return Bgr{v, v, v};
  }));
  SharpenBitmap(step, 1000);
  // The blur at x = 2 is 255 / 4 = 63.75, so the unclamped result would be -63.75, and at x = 3 it
  // would be 318.75. Stored in a byte without clamping, these would wrap.
  for (std::int32_t x = 0; x < 6; ++x) EXPECT_EQ(PixelAt(step, x, 1).g, x < 3 ? 0 : 255) << x;
  // A mid-grey step gets the overshoot of sharpening on both sides.
  ToolkitBitmap mid = BitmapOf(MakeDib(6, 3, [](std::int32_t x, std::int32_t) {
    const std::uint8_t v = x < 3 ? 100 : 150;
    return Bgr{v, v, v};
  }));
  SharpenBitmap(mid, 1000);
  // At x = 2 the blur is 112.5, giving 87.5, and at x = 3 it is 137.5, giving 162.5. The checks
  // ask for the direction and leave the rounding open.
  EXPECT_LT(PixelAt(mid, 2, 1).g, 100);
  EXPECT_GT(PixelAt(mid, 3, 1).g, 150);
  // Column 0 is two away from the step, so the sharpening does not reach it.
  EXPECT_EQ(PixelAt(mid, 0, 1).g, 100);
}

// With no neighbours the blur must equal the pixel. The channels at 1 and 254 would show a change
// towards black or white from a badly handled border.
TEST(ToolkitFilters, OnePixelPicturesAreTheirOwnNeighbours) {
  ToolkitBitmap one = BitmapOf(MakeDib(1, 1, [](std::int32_t, std::int32_t) { return Bgr{1, 128, 254}; }));
  const auto before = one.bits;
  SharpenBitmap(one, 1000);
  FlipBitmap(one);
  MirrorBitmap(one);
  EXPECT_EQ(one.bits, before);
  EXPECT_TRUE(PaddingIntact(one));
}

}  // namespace
