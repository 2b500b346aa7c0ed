// The driver's context: size negotiation, frames in RGB24 and IYUV, bad streams, buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "decmp_internal.h"
#include "stream_builder.h"

namespace {

using decmp_test::Bytes;

// Traces in the order they were sent. Tests compare the whole vector, so an extra or missing
// message fails just as a wrong one does.
std::vector<std::string> g_traces;
void Collect(const char* text) { g_traces.emplace_back(text); }

// Counts the decoder's live allocations; can fail the n-th one.
int g_live = 0;
// Counts requests, refused ones included, so it doubles as the index of the next request. g_failAt
// is compared with that zero-based index, and -1 matches none.
int g_allocs = 0;
int g_failAt = -1;
void* CountingAlloc(std::size_t n) {
  // The post-increment numbers the request before the test: with g_allocs reset to 0, g_failAt = 0
  // refuses the very next request. A refused request leaves g_live alone, as there is nothing to
  // free.
  if (g_allocs++ == g_failAt) {
    return nullptr;
  }
  ++g_live;
  return std::malloc(n);
}
// The count drops for a null pointer too, so each call here has to pair with one successful
// CountingAlloc or the live checks go wrong.
void CountingFree(void* p) {
  --g_live;
  std::free(p);
}

// Owns one context at a time in ctx_. The hooks go in before a test makes its context, so the
// context itself counts as one live allocation.
class DecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    g_traces.clear();
    g_live = g_allocs = 0;
    g_failAt = -1;
    Dcmp_SetTrace(Collect);
    Dcmp_SetAllocator(CountingAlloc, CountingFree);
  }
  // The release has to come before the hooks are removed. Otherwise the frees would bypass
  // CountingFree and g_live would stay above zero.
  void TearDown() override {
    Dcmp_Release(ctx_);
    EXPECT_EQ(g_live, 0) << "buffers left after Dcmp_Release";
    Dcmp_SetTrace(nullptr);
    Dcmp_SetAllocator(nullptr, nullptr);
  }
  // Sets the request but does not initialise, so a test can still change fields or arm g_failAt.
  // It overwrites ctx_ without releasing it: a test that makes a second context must call
  // Dcmp_Release(ctx_) first, or the old one shows up as a leak in TearDown.
  DecmpExt* Make(std::uint32_t w, std::uint32_t h, std::uint8_t sensor, std::uint32_t quality = 2,
                 std::uint32_t mirror = 0) {
    ctx_ = Dcmp_AllocateContext();
    ctx_->OutWidth = w;
    ctx_->OutHeight = h;
    ctx_->SensorType = sensor;
    ctx_->Quality = quality;
    ctx_->Mirror = mirror;
    return ctx_;
  }
  // Decodes `stream` into a fresh client buffer; the buffer's spare tail must stay untouched.
  int Frame(const Bytes& stream, bool iyuv, std::vector<std::uint8_t>& out) {
    // The decoder is told the exact picture size, while the vector holds 16 more guard bytes. The
    // same iyuv flag must go to the size, the output setup and the decode call, because the two
    // formats differ in size and row order.
    const std::uint32_t bytes = Dcmp_OutputBytes(ctx_, iyuv);
    out.assign(bytes + 16, 0xA5);
    Dcmp_SetOutput(ctx_, out.data(), bytes, iyuv);
    ctx_->pData = stream.data();
    ctx_->DataSize = static_cast<std::uint32_t>(stream.size());
    const int rc = iyuv ? Dcmp_Decmpfrm420_IYUV(ctx_) : Dcmp_Decmpfrm420(ctx_);
    for (std::uint32_t k = bytes; k < out.size(); ++k) {
      EXPECT_EQ(out[k], 0xA5) << "written past the client picture";
    }
    // Drops the guard bytes so that callers see the picture alone; Planes and the whole-buffer
    // comparisons rely on that size.
    out.resize(bytes);
    return rc;
  }
  DecmpExt* ctx_ = nullptr;
};

// One size request and its outcome. When ok is 0, mode, w and h are not looked at, but the trace
// text still is.
struct ModeCase {
  std::uint32_t outW, outH;
  std::uint8_t sensor;
  int ok;
  std::uint32_t mode, w, h;
  const char* text;  // "" for none
};

class ModeTable : public DecoderTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTable, ChoosesDecodeSizeAndMode) {
  const ModeCase& c = GetParam();
  DecmpExt* ctx = Make(c.outW, c.outH, c.sensor);
  ASSERT_EQ(Dcmp_Initialize(ctx), c.ok);
  if (c.ok != 0) {
    EXPECT_EQ(ctx->ScalingMode, c.mode);
    EXPECT_EQ(ctx->DecodeWidth, c.w);
    EXPECT_EQ(ctx->DecodeHeight, c.h);
    EXPECT_EQ(ctx->MBx, c.w / 16);
    // Whole macroblocks of the decode size, not of the requested size: 320 x 240 gives 20 * 15 =
    // 300, and 160 x 112 gives 10 * 7 = 70.
    EXPECT_EQ(ctx->MBCount, static_cast<std::int16_t>((c.w / 16) * (c.h / 16)));
    EXPECT_EQ(ctx->RowBytes, c.w * 3);
  } else {
    EXPECT_EQ(g_live, 1);  // the context only
  }
  // An empty text means that no trace at all may be sent, which differs from a single empty
  // message.
  EXPECT_EQ(g_traces, std::string(c.text).empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{c.text});
}

// The same request leads to different decode sizes depending on the sensor: 160 x 120 is served
// from 320 x 240, 176 x 144 or 160 x 112. In the mode 8 rows the decode size can be larger than
// the request (640 x 480 for 400 x 300) or smaller (800 x 592 for 1024 x 768).
INSTANTIATE_TEST_SUITE_P(Sizes, ModeTable, testing::Values(
    ModeCase{352, 288, 2, 1, 1, 320, 240, "QVGA -> CIF!!!\n"},
    ModeCase{352, 288, 0, 1, 1, 320, 240, "QVGA -> CIF!!!\n"},
    ModeCase{352, 288, 12, 1, 0, 352, 288, "CIF -> CIF!!!\n"},
    ModeCase{352, 288, 15, 0, 0, 0, 0, ""},
    ModeCase{176, 144, 12, 1, 0, 176, 144, "QCIF -> QCIF!!!\n"},
    ModeCase{176, 144, 11, 1, 5, 160, 112, "QQVGA -> QCIF!!!\n"},
    ModeCase{176, 144, 0, 1, 2, 320, 240, "QVGA -> QCIF!!!\n"},
    ModeCase{160, 120, 0, 1, 3, 320, 240, "QVGA -> QQVGA!!!\n"},
    ModeCase{160, 120, 12, 1, 6, 176, 144, "QCIF -> QQVGA!!!\n"},
    ModeCase{160, 120, 11, 1, 7, 160, 112, "QQVGA -> QQVGA!!!\n"},
    ModeCase{160, 120, 15, 0, 0, 0, 0, "Fail to process QQVGA!!!\n"},
    ModeCase{640, 480, 0, 1, 0, 640, 480, ""},
    ModeCase{320, 240, 0, 1, 0, 320, 240, "QVGA -> QVGA!!!\n"},
    ModeCase{320, 240, 12, 1, 4, 352, 288, "CIF -> QVGA!!!\n"},
    ModeCase{800, 592, 2, 1, 0, 800, 592, ""},
    ModeCase{800, 592, 0, 0, 0, 0, 0, ""},
    ModeCase{400, 300, 0, 1, 8, 640, 480, ""},
    ModeCase{200, 150, 15, 1, 8, 320, 240, ""},
    ModeCase{1024, 768, 0, 1, 8, 800, 592, ""},
    ModeCase{352, 288, 200, 0, 0, 0, 0, ""},   // unknown sensor: no capabilities
    ModeCase{0, 240, 0, 0, 0, 0, 0, ""},
    ModeCase{100000, 240, 0, 0, 0, 0, 0, ""}));

// Refuses the first request inside Dcmp_Initialize, then the second, and so on up to the tenth.
// Each pass expects failure, so initialisation must make at least ten requests for this size; with
// fewer, the later passes would succeed and fail the test.
TEST_F(DecoderTest, FailedAllocationLeavesNothingBehind) {
  for (int n = 0; n < 10; ++n) {
    DecmpExt* ctx = Make(160, 120, 11);
    // Reset after Make, so that the context's own allocation does not take index 0.
    g_allocs = 0;
    g_failAt = n;
    EXPECT_EQ(Dcmp_Initialize(ctx), 0) << n;
    EXPECT_EQ(g_live, 1) << n;
    Dcmp_Release(ctx);
    // Without this TearDown would release the last context a second time.
    ctx_ = nullptr;
    EXPECT_EQ(g_live, 0);
  }
}

// 320 x 240 four squares, checked through the IYUV planes.
TEST_F(DecoderTest, FourSquaresDecodeToTheirLevels) {
  // The first pass releases a null ctx_, which Dcmp_Release accepts; the second frees the
  // unmirrored context before Make replaces it.
  for (const std::uint32_t mirror : {0u, 1u}) {
    Dcmp_Release(ctx_);
    DecmpExt* ctx = Make(320, 240, 0, 2, mirror);
    ASSERT_EQ(Dcmp_Initialize(ctx), 1);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(Frame(decmp_test::FourSquares(300), true, out), 1);
    ASSERT_EQ(out.size(), 320u * 240 * 3 / 2);
    // Mirrored, the right half of each macroblock holds blocks 0 and 1.
    const int left[2] = {mirror ? 140 : 132, mirror ? 144 : 136};
    // Index 0 is the upper block and index 1 the lower one. Mirroring swaps the left and right
    // columns but leaves top and bottom in place.
    const int right[2] = {mirror ? 132 : 140, mirror ? 136 : 144};
    // Steps of 3 and 5 share no factor with 16, so the samples still reach every row and column
    // offset within a macroblock.
    for (int y = 0; y < 240; y += 3) {
      for (int x = 0; x < 320; x += 5) {
        // For x = 5, y = 9: 5 % 16 is below 8, so the left column applies, and 9 / 8 = 1 picks the
        // lower block. That gives 136, or 144 when mirrored.
        const int want = (x % 16 < 8 ? left : right)[(y % 16) / 8];
        const int got = out[static_cast<std::size_t>(y * 320 + x)];
        ASSERT_LE(std::abs(got - want), 1) << x << "," << y << " mirror " << mirror;
      }
    }
    // U and V have no coefficients in this stream, so they must sit at exactly 128, without the
    // tolerance of 1 that luminance gets.
    for (std::size_t k = 320 * 240; k < out.size(); ++k) {
      ASSERT_EQ(out[k], 128) << k;
    }
  }
}

TEST_F(DecoderTest, FourSquaresInRgb) {
  DecmpExt* ctx = Make(320, 240, 0);
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(Frame(decmp_test::FourSquares(300), false, out), 1);
  // Picture row 0 is the last memory row; pixel (0, 0) is luminance 132 (or 131).
  const std::uint8_t* first = out.data() + 239 * 320 * 3;
  EXPECT_NEAR(first[0], decmp::Y0[132][0], 2);
  EXPECT_NEAR(first[1], decmp::Y0[132][1], 2);
  EXPECT_NEAR(first[2], decmp::Y0[132][2], 2);
  // Memory row 0 holds the bottom picture row. Both 319 % 16 and 239 % 16 are 15, so the pixel
  // lies in the lower right square, level 144.
  const std::uint8_t* lastPixel = out.data() + (319) * 3;  // picture row 239, column 319
  EXPECT_NEAR(lastPixel[1], decmp::Y0[144][1], 2);
  EXPECT_EQ(g_traces, (std::vector<std::string>{"QVGA -> QVGA!!!\n"}));
}

TEST_F(DecoderTest, NoAllocationPerFrameInTheRgbPath) {
  DecmpExt* ctx = Make(352, 288, 0);  // mode 1: the CIF enlargement
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  const Bytes stream = decmp_test::FourSquares(300);
  std::vector<std::uint8_t> out;
  // Taken after initialisation but before the first frame, so even the first frame may not
  // allocate.
  const int before = g_allocs;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(Frame(stream, false, out), 1);
  }
  EXPECT_EQ(g_allocs, before);
  // Inserted column 6 of picture row 0 lies in the first square: 132 or 131 everywhere.
  const std::uint8_t* row0 = out.data() + 287 * 352 * 3;
  EXPECT_NEAR(row0[6 * 3 + 1], decmp::Y0[132][1], 2);
}

struct BadStream {
  const char* name;
  Bytes stream;
  const char* trace;  // "" for none
};

// Overwrites the number in the header of the macroblock at index `at`. The stream has 6 bytes of
// picture header, then 23 bytes per macroblock: 3 of header, four luminance blocks of 4 bytes and
// two colour blocks of 2. Index 150 therefore starts at 6 + 150 * 23 = 3456.
Bytes WithMacroblockNumber(int at, int number) {
  Bytes s = decmp_test::FourSquares(300);
  const std::size_t mbBytes = 3 + 4 * 4 + 2 * 2;
  // The number is split into five high bits and seven low bits: 149 is stored as 1 and 21.
  s[6 + static_cast<std::size_t>(at) * mbBytes] = static_cast<std::uint8_t>((number >> 7) & 0x1F);
  s[7 + static_cast<std::size_t>(at) * mbBytes] = static_cast<std::uint8_t>(number & 0x7F);
  return s;
}

Bytes Truncated(std::size_t keep) {
  Bytes s = decmp_test::FourSquares(300);
  s.resize(keep);
  return s;
}

// A stream whose first block never ends: every later byte is a non-zero token.
Bytes Runaway(std::size_t length) {
  // Sized once: GCC 12 at -O3 takes growing the ten header bytes for a write past them.
  Bytes s(length, 0x81);
  // Six bytes of picture header, three of macroblock header with number 0, and the header of block
  // 0. The copy needs a length of at least these ten bytes.
  const std::uint8_t start[] = {0, 1, 0, 0, 0, 0, 0, 0, 0x5A, 0x20};
  std::copy(std::begin(start), std::end(start), s.begin());
  return s;
}

// Blocks of 129 bytes (header, 127 tokens, a zero) push the position past 142,240 bytes.
Bytes Overlong() {
  // Each macroblock takes 3 + 6 * 129 = 777 bytes, so 300 of them come to more than 233,000 bytes.
  // The numbers and terminators are in order, which leaves the total length as the reason for
  // rejection.
  return decmp_test::Picture(300, 6, [](int, int b) {
    Bytes blk = {static_cast<std::uint8_t>(b)};  // position 0, single 1, position 0, ...
    for (int t = 0; t < 127; ++t) {
      // The even tokens put the position back to 0 and the odd ones write there, so the block does
      // not end early by reaching position 64.
      blk.push_back(t % 2 == 0 ? 0x80 : 0x01);
    }
    blk.push_back(0);
    return blk;
  });
}

class BadStreams : public DecoderTest, public testing::WithParamInterface<BadStream> {};

// Covers both output formats. Some streams go wrong halfway through the picture, yet the client
// buffer must keep its fill value, so the decoder may not deliver any part before the whole stream
// has been accepted.
TEST_P(BadStreams, AreRejectedWithoutTouchingTheClient) {
  for (const bool iyuv : {false, true}) {
    Dcmp_Release(ctx_);
    DecmpExt* ctx = Make(320, 240, 0);
    ASSERT_EQ(Dcmp_Initialize(ctx), 1);
    // Initialisation has already traced the chosen size; clearing here leaves the frame's own
    // messages.
    g_traces.clear();
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Frame(GetParam().stream, iyuv, out), 0);
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xA5));
    const std::string t = GetParam().trace;
    EXPECT_EQ(g_traces, t.empty() ? std::vector<std::string>{} : std::vector<std::string>{t});
  }
}

// Streams that end too early are refused silently, while a wrong number or an excessive length
// sends one message. In WrongBlockNumber, 9 + 4 is the header of block 1: 6 + 3 header bytes, then
// the 4 bytes of block 0. TruncatedInAMacroblock keeps 11 bytes of macroblock 100, which are its
// header and two whole blocks.
INSTANTIATE_TEST_SUITE_P(Streams, BadStreams, testing::Values(
    BadStream{"WrongFirstMacroblock", WithMacroblockNumber(0, 1), "Macroblock header error, skip one frame.\n"},
    BadStream{"WrongLaterMacroblock", WithMacroblockNumber(150, 149), "Macroblock header error, skip one frame.\n"},
    BadStream{"WrongBlockNumber", [] { Bytes s = decmp_test::FourSquares(300); s[9 + 4] = 0x32; return s; }(),
              "Block header error, skip one frame\n"},
    BadStream{"TruncatedInAMacroblock", Truncated(6 + 23 * 100 + 11), ""},
    BadStream{"TruncatedAfterAMacroblock", Truncated(6 + 23 * 100), ""},
    BadStream{"HeaderOnly", Truncated(6), ""},
    BadStream{"Empty", Bytes{}, ""},
    BadStream{"RunawayBlock", Runaway(4000), "Block header error, skip one frame\n"},
    BadStream{"RunawayToTheEnd", Runaway(100), ""},
    BadStream{"BeyondTheDriverLimit", Overlong(), "rlidx exceed the max compressed data length!!!\n"}),
    [](const testing::TestParamInfo<BadStream>& p) { return p.param.name; });

// RGB pictures are stored bottom row first, so pOutput starts at the last memory row and the
// decoder works backwards. Native size and the 352 x 288 enlargement write straight to the client;
// the other two cases go through pTempFrame, and pFinalDest keeps the client address for the later
// resize.
TEST_F(DecoderTest, OutputAddressesFollowTheMode) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t sensor;
    bool toClientLastRow;
  };
  for (const Case c : {Case{320, 240, 0, true}, Case{352, 288, 0, true}, Case{176, 144, 0, false},
                       Case{400, 300, 0, false}}) {
    Dcmp_Release(ctx_);
    DecmpExt* ctx = Make(c.w, c.h, c.sensor);
    ASSERT_EQ(Dcmp_Initialize(ctx), 1);
    std::vector<std::uint8_t> client(Dcmp_OutputBytes(ctx, false));
    Dcmp_SetOutput(ctx, client.data(), static_cast<std::uint32_t>(client.size()), false);
    if (c.toClientLastRow) {
      EXPECT_EQ(ctx->pOutput, client.data() + (c.h - 1) * c.w * 3);
      EXPECT_EQ(ctx->pFinalDest, nullptr);
    } else {
      // The temporary frame has the decode size, not the requested one: for 176 x 144 from 320 x
      // 240 the offset is 239 * 960.
      EXPECT_EQ(ctx->pOutput, ctx->pTempFrame + (ctx->DecodeHeight - 1) * ctx->RowBytes);
      EXPECT_EQ(ctx->pFinalDest, client.data());
    }
    // IYUV planes are stored top row first, so the address is the start of the buffer in each of
    // these modes.
    Dcmp_SetOutput(ctx, client.data(), static_cast<std::uint32_t>(client.size()), true);
    EXPECT_EQ(ctx->pOutput, client.data());
    EXPECT_EQ(Dcmp_OutputBytes(ctx, true), c.w * c.h + 2 * (c.w / 2) * (c.h / 2));
  }
}

// Sets up the frame by hand because Frame always passes a large enough buffer. The RGB buffer is
// one byte short; the IYUV call gets a null pointer and size 0.
TEST_F(DecoderTest, TooSmallClientBufferIsRefused) {
  DecmpExt* ctx = Make(320, 240, 0);
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  const Bytes stream = decmp_test::FourSquares(300);
  std::vector<std::uint8_t> out(320 * 240 * 3 - 1);
  ctx->pData = stream.data();
  ctx->DataSize = static_cast<std::uint32_t>(stream.size());
  Dcmp_SetOutput(ctx, out.data(), static_cast<std::uint32_t>(out.size()), false);
  EXPECT_EQ(Dcmp_Decmpfrm420(ctx), 0);
  Dcmp_SetOutput(ctx, nullptr, 0, true);
  EXPECT_EQ(Dcmp_Decmpfrm420_IYUV(ctx), 0);
}

TEST_F(DecoderTest, RepeatBlocksCopyThePreviousBlock) {
  DecmpExt* ctx = Make(320, 240, 0);
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  // Block 1 repeats block 0, block 3 repeats block 2; U repeats block 3 (luminance 144).
  const Bytes stream = decmp_test::Picture(300, 6, [](int, int b) {
    // At quality 2 each unit of the DC value moves the level by 2 from 128, so 2 gives 132 and 6
    // gives 140. Repeats chain: U copies block 3, which is itself a copy of block 2, and so ends
    // at 140.
    switch (b) {
      case 0: return decmp_test::DcBlock(0, 2);
      case 2: return decmp_test::DcBlock(2, 6);
      case 4: return decmp_test::RepeatBlock(4);
      case 5: return decmp_test::EmptyBlock(5);
      default: return decmp_test::RepeatBlock(b);
    }
  });
  std::vector<std::uint8_t> out;
  ASSERT_EQ(Frame(stream, true, out), 1);
  EXPECT_NEAR(out[8 * 320], 132, 1);      // bottom-left copies top-left
  EXPECT_NEAR(out[8 * 320 + 8], 140, 1);  // bottom-right copies top-right
  EXPECT_NEAR(out[320 * 240], 140, 1);    // U copies the last luminance block
  // First byte of V, after the 320 x 240 luminance plane and the 160 x 120 U plane. Its empty
  // block must not inherit the level just copied into U.
  EXPECT_EQ(out[320 * 240 + 160 * 120], 128);
}

// Quality 8 would bring the levels close to 128 and mirroring would swap the columns, so finding
// 132 at column 0 and 140 at column 8 rules out both changes.
TEST_F(DecoderTest, SettingsAfterInitialisationWaitForTheNextContext) {
  DecmpExt* ctx = Make(320, 240, 0, 2, 0);
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  ctx->Quality = 8;
  ctx->Mirror = 1;
  std::vector<std::uint8_t> out;
  ASSERT_EQ(Frame(decmp_test::FourSquares(300), true, out), 1);
  EXPECT_NEAR(out[0], 132, 1);  // still quality 2, not mirrored
  EXPECT_NEAR(out[8], 140, 1);
}

// Selects which filter the test applies itself to build the expected planes.
enum class Filter { kNone, kMedian, kOutlier };

// The planes of an IYUV frame at w x h.
struct Planes {
  std::vector<std::uint8_t> p[3];
  Planes(const std::vector<std::uint8_t>& iyuv, std::uint32_t w, std::uint32_t h) {
    // Each colour plane is a quarter of the luminance plane, which holds for even w and h. V runs
    // to the end of the vector, so the input must not carry spare bytes.
    const std::size_t y = static_cast<std::size_t>(w) * h, c = y / 4;
    p[0].assign(iyuv.begin(), iyuv.begin() + static_cast<std::ptrdiff_t>(y));
    p[1].assign(iyuv.begin() + static_cast<std::ptrdiff_t>(y), iyuv.begin() + static_cast<std::ptrdiff_t>(y + c));
    p[2].assign(iyuv.begin() + static_cast<std::ptrdiff_t>(y + c), iyuv.end());
  }
};

TEST_F(DecoderTest, SensorFilters) {
  // Sensor 9: the driver's median on U and V. Sensors 8 and 12: the outlier filter on Y, U and V
  // while the switch is on. Patterned blocks (a check in Y, stripes in U and V) that both filters
  // change: every plane must come out as the filter makes it of the same frame decoded without
  // it (sensor 0 has sensor 9's tables; the others with the switch off), in IYUV and in RGB.
  struct Case {
    std::uint8_t sensor;
    std::uint32_t w, h, outlier;
    std::uint8_t unfiltered;  // the sensor that decodes the frame without a filter
    Filter filter;
    std::vector<std::string> traces;  // of the RGB frame
  };
  const Case cases[] = {
      {9, 320, 240, 0, 0, Filter::kMedian, {"OMNI USE_MEDIAN_FILTER!!!\n"}},
      {8, 320, 240, 0, 8, Filter::kNone, {}},
      {8, 320, 240, 1, 8, Filter::kOutlier, {"USE_OUTLIER_FILTER for Y,U,V!!!\n"}},
      {12, 352, 288, 1, 12, Filter::kOutlier, {"USE_OUTLIER_FILTER for Y,U,V!!!\n"}},
      {2, 320, 240, 1, 2, Filter::kNone, {}},
  };
  const auto picture = [](int macroblocks) {
    return decmp_test::Picture(macroblocks, 6, [](int, int b) {
      // U and V get different positions and opposite signs, so that swapped colour planes would
      // show up.
      if (b < 4) return decmp_test::CoefficientBlock(b, {{0, 2}, {63, 3}});
      return decmp_test::CoefficientBlock(b, {{b == 4 ? 56 : 7, b == 4 ? 5 : -6}});
    });
  };
  for (const Case& c : cases) {
    const auto where = ::testing::Message() << "sensor " << int(c.sensor) << " switch " << c.outlier;
    // One frame through a context of its own; the traces are those of the frame alone.
    const auto decode = [&](std::uint8_t sensor, std::uint32_t outlier, bool iyuv) {
      // Each call replaces ctx_, so after several calls the context and g_traces belong to the
      // last one. That is why the RGB decode comes last below: its traces are compared and its
      // context is reused for the next frame.
      Dcmp_Release(ctx_);
      DecmpExt* ctx = Make(c.w, c.h, sensor);
      EXPECT_EQ(Dcmp_Initialize(ctx), 1);
      // Native mode keeps resizing out of the comparison, so any difference comes from the filter.
      EXPECT_EQ(ctx->ScalingMode, kDcmpModeNative);
      ctx->OutlierSwitch = outlier;
      g_traces.clear();
      std::vector<std::uint8_t> out;
      EXPECT_EQ(Frame(picture(ctx->MBCount), iyuv, out), 1);
      return out;
    };
    const Planes raw(decode(c.unfiltered, 0, true), c.w, c.h);
    Planes want = raw;
    for (int p = 0; p < 3; ++p) {
      const std::uint32_t pw = p == 0 ? c.w : c.w / 2, ph = p == 0 ? c.h : c.h / 2;
      if (c.filter == Filter::kMedian && p > 0) {
        // The median reads the raw plane and writes a separate one, whereas the outlier filter
        // changes its plane in place, starting from the copy in want.
        decmp::MedianFilter3x3(raw.p[p].data(), want.p[p].data(), pw, ph, true);
      } else if (c.filter == Filter::kOutlier) {
        decmp::OutlierFilter3x3_Y(want.p[p].data(), pw, ph);
      }
      if (c.filter == Filter::kOutlier || (c.filter == Filter::kMedian && p > 0)) {
        // If the filter left the pattern unchanged, the comparisons below would pass even for a
        // decoder that skipped it.
        ASSERT_NE(want.p[p], raw.p[p]) << where << " plane " << p << ": the pattern must show the filter";
      }
    }
    const Planes got(decode(c.sensor, c.outlier, true), c.w, c.h);
    for (int p = 0; p < 3; ++p) {
      EXPECT_TRUE(got.p[p] == want.p[p]) << where << " plane " << p;
    }
    const std::vector<std::uint8_t> rgb = decode(c.sensor, c.outlier, false);
    EXPECT_EQ(g_traces, c.traces) << where;
    std::vector<std::uint8_t> converted(rgb.size());
    // The target pointer is the last memory row, matching the bottom-up order in which the decoder
    // writes RGB.
    decmp::YUV12ToRGB24(want.p[0].data(), want.p[1].data(), want.p[2].data(), c.w, c.h,
                        converted.data() + (c.h - 1) * c.w * 3);
    EXPECT_TRUE(rgb == converted) << where;
    // The next frame reuses the filters' planes.
    const int before = g_allocs;
    std::vector<std::uint8_t> again;
    ASSERT_EQ(Frame(picture(ctx_->MBCount), false, again), 1);
    EXPECT_EQ(g_allocs, before) << where;
  }
}

TEST_F(DecoderTest, OutlierSwitchTakesEffectWithTheNextFrame) {
  DecmpExt* ctx = Make(320, 240, 8);
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  // One bright luminance block (200) at rows and columns 8-15 of a flat picture.
  const Bytes stream = decmp_test::Picture(300, 6, [](int m, int b) {
    if (m == 0 && b == 3) {
      // A DC value of 36 gives 128 + 2 * 36 = 200.
      return decmp_test::DcBlock(3, 36);
    }
    return b < 4 ? decmp_test::DcBlock(b, 0) : decmp_test::EmptyBlock(b);
  });
  std::vector<std::uint8_t> off, on;
  ASSERT_EQ(Frame(stream, true, off), 1);
  EXPECT_EQ(off[8 * 320 + 8], 200);
  EXPECT_EQ(off[7 * 320 + 7], 128);
  // No new initialisation: unlike Quality and Mirror, the switch is read again for each frame.
  ctx->OutlierSwitch = 1;
  ASSERT_EQ(Frame(stream, true, on), 1);
  // Row 7, column 9 lies just above the block, so three of the nine pixels in its 3 x 3
  // neighbourhood are bright. At the corner in the next check it is four of nine, and at row 12,
  // column 12 all nine are, which leaves that level as it was.
  EXPECT_NE(on[7 * 320 + 9], 128);  // pulled toward the block
  EXPECT_NE(on[8 * 320 + 8], 200);  // the block's corner pulled toward the background
  EXPECT_EQ(on[12 * 320 + 12], 200);  // the inside keeps its level
  EXPECT_EQ(on[100 * 320 + 100], off[100 * 320 + 100]);
}

// Planes filled by hand for the IYUV size changes.
class IyuvMapping : public DecoderTest {
 protected:
  // Fills the decode planes directly, bypassing the stream. Each Y and U pixel holds its row
  // number, so an output value tells which source row it came from; decode heights must stay at or
  // below 256 for the numbers to be unique. V is constant. The planes exist once Dcmp_Initialize
  // has succeeded.
  DecmpExt* Ready(std::uint32_t w, std::uint32_t h, std::uint8_t sensor) {
    DecmpExt* ctx = Make(w, h, sensor);
    EXPECT_EQ(Dcmp_Initialize(ctx), 1);
    for (std::uint32_t y = 0; y < ctx->DecodeHeight; ++y) {
      for (std::uint32_t x = 0; x < ctx->DecodeWidth; ++x) {
        ctx->Y.pPlane[y * ctx->DecodeWidth + x] = static_cast<std::uint8_t>(y);
      }
    }
    const std::uint32_t c = ctx->DecodeWidth / 2 * (ctx->DecodeHeight / 2);
    for (std::uint32_t k = 0; k < c; ++k) {
      ctx->U.pPlane[k] = static_cast<std::uint8_t>(k / (ctx->DecodeWidth / 2));  // row index
      ctx->V.pPlane[k] = 77;
    }
    return ctx;
  }
};

TEST_F(IyuvMapping, QqvgaRowInsertion) {
  DecmpExt* ctx = Ready(160, 120, 11);
  ASSERT_EQ(ctx->ScalingMode, 7u);
  ASSERT_NE(ctx->pChromaScratch, nullptr);  // exists before the first frame
  std::vector<std::uint8_t> out(160 * 120 * 3 / 2);
  decmp::MapIYUV_QQV2QQV(*ctx, out.data());
  std::vector<int> rows;
  for (int r = 0; r < 20; ++r) {
    rows.push_back(out[static_cast<std::size_t>(r) * 160 + 37]);
  }
  // 112 rows become 120 by repeating one row in every 14: source rows 1 and 15 appear twice here.
  // Eight repeats in all put source row 111 in output row 119.
  EXPECT_EQ(rows, (std::vector<int>{0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 16, 17}));
  EXPECT_EQ(out[119 * 160], 111);
  // Chroma: 56 rows become 60 the same way (expanded, rows inserted, reduced).
  const std::uint8_t* u = out.data() + 160 * 120;
  EXPECT_EQ(u[0], 0);
  EXPECT_EQ(u[59 * 80], 55);
  const std::uint8_t* v = u + 80 * 60;
  EXPECT_EQ(v[0], 77);
  EXPECT_EQ(v[80 * 60 - 1], 77);
}

TEST_F(IyuvMapping, QvgaQuarter) {
  DecmpExt* ctx = Ready(160, 120, 0);
  ASSERT_EQ(ctx->ScalingMode, 3u);
  std::vector<std::uint8_t> out(160 * 120 * 3 / 2);
  decmp::MapIYUV_QV2QQV(*ctx, out.data());
  // Each output pixel averages a 2 x 2 square and rounds down: output row 5 takes source rows 10
  // and 11, and 42 >> 2 is 10.
  EXPECT_EQ(out[5 * 160], (10 + 10 + 11 + 11) >> 2);
  // Colour is averaged in the same way, with an output row length of 80: row 7 comes from rows 14
  // and 15, and 58 >> 2 is 14.
  EXPECT_EQ(out[160 * 120 + 7 * 80], (14 + 14 + 15 + 15) >> 2);
  EXPECT_EQ(out[160 * 120 + 80 * 60], 77);
}

TEST_F(IyuvMapping, CentreCrop) {
  DecmpExt* ctx = Ready(200, 150, 0);
  ASSERT_EQ(ctx->ScalingMode, 8u);
  std::vector<std::uint8_t> out(200 * 150 * 3 / 2);
  ASSERT_TRUE(decmp::MapIYUV_CutScaling(*ctx, out.data()));
  EXPECT_EQ(out[0], 45);  // (240 - 150) / 2
  // The crop copies rows one to one, so the last output row is source row 45 + 149 = 194.
  EXPECT_EQ(out[149 * 200 + 199], 45 + 149);
  // The colour planes start at half the luminance offset, rounded down.
  EXPECT_EQ(out[200 * 150], 22);  // 45 / 2
}

// An IYUV crop that does not fit must be refused before anything is written. The RGB frame then
// runs in the same context, which shows that the refusal leaves it usable.
TEST_F(DecoderTest, CropLargerThanTheDecodeSizeWritesNothing) {
  for (const std::uint32_t h : {300u, 151u}) {  // taller than 240; odd difference
    Dcmp_Release(ctx_);
    DecmpExt* ctx = Make(200, h, 0);
    ASSERT_EQ(Dcmp_Initialize(ctx), 1);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(Frame(decmp_test::FourSquares(300), true, out), 0) << h;
    EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xA5)) << h;
    // RGB resizes instead.
    EXPECT_EQ(Frame(decmp_test::FourSquares(300), false, out), 1) << h;
  }
}

struct ResizeModeCase {
  std::uint32_t outW, outH;
  std::uint8_t sensor;
  std::uint32_t mode;
};

class IyuvResizeModes : public IyuvMapping, public testing::WithParamInterface<ResizeModeCase> {};

TEST_P(IyuvResizeModes, DeliverThePictureAtTheRequestedSize) {
  const ResizeModeCase& c = GetParam();
  DecmpExt* ctx = Make(c.outW, c.outH, c.sensor);
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  ASSERT_EQ(ctx->ScalingMode, c.mode);
  // A uniform picture stays uniform at every size; luminance 140, U 132.
  const std::uint32_t mbs = ctx->MBx * ctx->MBy;
  const Bytes stream = decmp_test::Picture(static_cast<int>(mbs), 6, [](int, int b) {
    return b < 4 ? decmp_test::DcBlock(b, 6) : (b == 4 ? decmp_test::DcBlock(4, 2) : decmp_test::EmptyBlock(5));
  });
  std::vector<std::uint8_t> out;
  ASSERT_EQ(Frame(stream, true, out), 1);
  const std::size_t y = std::size_t{c.outW} * c.outH, ch = std::size_t{c.outW / 2} * (c.outH / 2);
  ASSERT_EQ(out.size(), y + 2 * ch);
  for (std::size_t k = 0; k < y; ++k) {
    ASSERT_NEAR(out[k], 140, 1) << k;
  }
  // U and V have different levels, so swapped planes or a wrong plane offset would be noticed.
  for (std::size_t k = 0; k < ch; ++k) {
    ASSERT_NEAR(out[y + k], 132, 1) << k;
    ASSERT_EQ(out[y + ch + k], 128) << k;
  }
  // The same picture in RGB has the same colour everywhere.
  ASSERT_EQ(Frame(stream, false, out), 1);
  // Compares each byte with the same component of the first pixel. This works across row ends
  // because the rows are packed without padding.
  for (std::size_t k = 3; k < out.size(); ++k) {
    ASSERT_EQ(out[k], out[k % 3]) << k;
  }
}

// Covers each scaling mode from 0 to 8 once.
INSTANTIATE_TEST_SUITE_P(Modes, IyuvResizeModes, testing::Values(
    ResizeModeCase{352, 288, 0, 1}, ResizeModeCase{176, 144, 0, 2}, ResizeModeCase{320, 240, 12, 4},
    ResizeModeCase{176, 144, 11, 5}, ResizeModeCase{160, 120, 12, 6}, ResizeModeCase{160, 120, 0, 3},
    ResizeModeCase{160, 120, 11, 7}, ResizeModeCase{400, 300, 0, 8}, ResizeModeCase{640, 480, 0, 0}));

// Runs without the fixture and so without the counting allocator. Decoding before initialisation
// must fail cleanly, and a context whose initialisation failed must still be releasable.
TEST(DecoderHooks, ReleaseOfNothingIsHarmless) {
  Dcmp_Release(nullptr);
  DecmpExt* ctx = Dcmp_AllocateContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Dcmp_Decmpfrm420(ctx), 0);  // never initialised
  EXPECT_EQ(Dcmp_Initialize(ctx), 0);   // no size asked for
  Dcmp_Release(ctx);
}

}  // namespace
