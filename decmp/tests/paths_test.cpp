// The vector paths against the reference path: blocks, colour rows and whole pictures must come
// out byte for byte the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decmp_internal.h"
#include "picture_holder.h"
#include "stream_builder.h"

namespace {

using decmp_test::Bytes;

// Blocks per shard of the random block comparison: Wine and the i386 emulator run the code far
// slower, and an optimised build affords many more.
#if defined(_WIN32) || defined(PICTORA_EMULATED)
constexpr int kScale = 1;
#elif defined(__OPTIMIZE__)
// Taken when the compiler optimises: 15000 * 40 is 600000 blocks per shard, or 4.8 million over
// the eight shards.
constexpr int kScale = 40;
#else
constexpr int kScale = 4;
#endif
// kScale also sets the step of the DC sweep and the number of random colour rows below.
constexpr int kBlocksPerShard = 15000 * kScale;

// The vector paths this processor runs.
std::vector<DcmpPath> FastPaths() {
  std::vector<DcmpPath> paths;
  for (const DcmpPath p : {kDcmpPathSse2, kDcmpPathAvx2}) {
    // Paths are compared as numbers, so the enumerators must stay ordered from slowest to fastest.
    // A processor with AVX2 gets both entries and so tests the SSE2 code as well.
    if (p <= Dcmp_BestPath()) {
      paths.push_back(p);
    }
  }
  return paths;
}

// Hands out a path's kernels directly, so block and row tests compare two paths without touching
// the process-wide selection.
const decmp::Kernels& KernelsOf(DcmpPath p) {
#if DCMP_HAVE_SSE2
  if (p == kDcmpPathAvx2) return decmp::kAvx2Kernels;
  if (p == kDcmpPathSse2) return decmp::kSse2Kernels;
#endif
  return decmp::kReferenceKernels;
}

// Each test leaves the process on the best path again.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can count on at least one
    // vector path.
    if (FastPaths().empty()) {
      GTEST_SKIP() << "no vector path on this processor";
    }
  }
  // TearDown runs even after a failed ASSERT has left the body early, so a forced path does not
  // leak into later tests.
  void TearDown() override { Dcmp_SelectPath(Dcmp_BestPath()); }
};

// A plain TEST rather than one on the fixture, so it runs on processors without a vector path too.
TEST(PathSelection, FallsBackToWhatTheProcessorHas) {
  EXPECT_EQ(Dcmp_SelectPath(kDcmpPathReference), kDcmpPathReference);
  EXPECT_EQ(Dcmp_CurrentPath(), kDcmpPathReference);
  // The request is an upper limit: with SSE2 only, asking for AVX2 selects and returns SSE2. Being
  // the last selection, it also leaves the process on the best path.
  EXPECT_EQ(Dcmp_SelectPath(kDcmpPathAvx2), Dcmp_BestPath());
  EXPECT_EQ(Dcmp_CurrentPath(), Dcmp_BestPath());
#if defined(__x86_64__)
  // SSE2 is part of the base x86-64 instruction set.
  EXPECT_GE(Dcmp_BestPath(), kDcmpPathSse2);
#endif
}

// A 16 x 8 plane holding two blocks side by side, with the driver's row offsets.
struct BlockPlane {
  std::array<std::uint8_t, 128> samples{};
  std::array<std::int16_t, 64> rows{};
  DcmpPlane plane{};
  explicit BlockPlane(bool mirror) {
    for (int r = 0; r < 8; ++r) {
      // Only every eighth entry is set, the one for the start of a row. Mirrored rows start at
      // their right-hand sample: row 1 of the right block (base 8) starts at 16 + 7 + 8 = 31.
      rows[static_cast<std::size_t>(8 * r)] = static_cast<std::int16_t>(16 * r + (mirror ? 7 : 0));
    }
    // The plane points into this object's own arrays, so a copied BlockPlane would still refer to
    // the samples of the one it was copied from.
    plane = {samples.data(), rows.data()};
  }
};

using Block = std::array<std::int16_t, 64>;

// Coefficients as streams give them: mostly sparse and small, sometimes dense or extreme.
Block RandomBlock(std::mt19937& rng) {
  Block b{};
  // Shape 0 is an empty block, 1 a lone DC, 2 a single coefficient anywhere, 3 to 5 up to five of
  // them, 6 and 7 up to 64. Shape 7 also draws its values from the full 16-bit range.
  const int shape = static_cast<int>(rng() % 8);
  std::uniform_int_distribution<int> pos(0, 63), small(-32, 31), wide(-2048, 2047), full(-32768, 32767);
  const int count = shape == 0 ? 0 : (shape < 3 ? 1 : (shape < 6 ? static_cast<int>(rng() % 6) : static_cast<int>(rng() % 65)));
  for (int i = 0; i < count; ++i) {
    const std::size_t k = shape == 1 ? 0 : static_cast<std::size_t>(pos(rng));
    // A position may be drawn twice and the later value then replaces the earlier one, so count is
    // an upper limit.
    b[k] = static_cast<std::int16_t>(shape == 7 ? full(rng) : (rng() % 4 == 0 ? wide(rng) : small(rng)));
  }
  return b;
}

// The decoder's own tables at every quality, and arbitrary ones.
Block RandomTable(std::mt19937& rng) {
  Block t{};
  const std::int16_t* bases[] = {Qt55, Q6, Qt55_Biomorphic, Q6_Biomorphic};
  // One table in four has arbitrary entries. Their products with the coefficients can leave 16
  // bits, so the paths have to agree on overflow as well.
  if (rng() % 4 == 0) {
    std::uniform_int_distribution<int> full(-32768, 32767);
    for (std::int16_t& e : t) e = static_cast<std::int16_t>(full(rng));
  } else {
    Dcmp_ScaleQuant(bases[rng() % 4], static_cast<std::uint32_t>(rng() % 10), t.data());
  }
  return t;
}

// The parameter is the random seed, so a shard gives the same blocks on each run and can be run on
// its own.
class BlockShards : public Paths, public ::testing::WithParamInterface<int> {};

TEST_P(BlockShards, CodedBlocksMatchTheReference) {
  std::mt19937 rng(static_cast<std::uint32_t>(GetParam()));
  for (int n = 0; n < kBlocksPerShard; ++n) {
    const Block in = RandomBlock(rng), table = RandomTable(rng);
    // Four blocks in a row cover the four placements: plain left, mirrored left, plain right,
    // mirrored right.
    const bool mirror = n % 2 == 1;
    const std::uint32_t base = (n / 2) % 2 == 0 ? 0 : 8;
    BlockPlane ref(mirror);
    // codedBlock clears the coefficients it is given, as the assertion after it demands, so each
    // call works on a fresh copy of the input.
    Block coef = in;
    decmp::kReferenceKernels.codedBlock(coef.data(), table.data(), ref.plane, base, mirror);
    ASSERT_EQ(coef, Block{}) << "left for the next block";
    Block transformed = in;
    if (n % 4 == 0) {
      Dcmp_IDCT8x8aan_Scalar(transformed.data());  // the bare transform too, now and then
    }
    for (const DcmpPath path : FastPaths()) {
      const decmp::Kernels& fast = KernelsOf(path);
      BlockPlane got(mirror);
      coef = in;
      fast.codedBlock(coef.data(), table.data(), got.plane, base, mirror);
      // All 128 samples are compared, so a write that strays into the neighbouring block shows up
      // too.
      ASSERT_EQ(got.samples, ref.samples) << "path " << path << " block " << n;
      ASSERT_EQ(coef, Block{}) << "left for the next block";
      // Eight-bit samples can hide a difference between two 16-bit results, so the transform's own
      // output is compared as well.
      if (n % 4 == 0) {
        Block t = in;
        fast.idct(t.data());
        ASSERT_EQ(t, transformed) << "path " << path << " block " << n;
      }
    }
  }
}

// The end of the range is excluded: seeds 1 to 8.
INSTANTIATE_TEST_SUITE_P(Seeds, BlockShards, ::testing::Range(1, 9));

// Every DC value alone, where the vector paths skip the transform.
TEST_F(Paths, EveryLoneDcValueMatches) {
  Block unit{};
  // With a table of ones the product is the coefficient itself, so the loop below sweeps the DC
  // directly.
  unit.fill(1);
  for (const DcmpPath path : FastPaths()) {
    for (const bool mirror : {false, true}) {
      // The counter is an int because a 16-bit one could never pass 32767. The step of 7 gives
      // 9363 values, from -32768 to 32766, instead of 65536.
      for (int dc = -32768; dc <= 32767; dc += (kScale > 1 ? 1 : 7)) {
        BlockPlane a(mirror), b(mirror);
        Block ca{}, cb{};
        ca[0] = cb[0] = static_cast<std::int16_t>(dc);
        decmp::kReferenceKernels.codedBlock(ca.data(), unit.data(), a.plane, 0, mirror);
        KernelsOf(path).codedBlock(cb.data(), unit.data(), b.plane, 0, mirror);
        ASSERT_EQ(a.samples, b.samples) << "path " << path << " dc " << dc << " mirror " << mirror;
      }
    }
  }
}

// Converts one or two rows with both paths. Without pair the second row's pointers are null, and
// since both buffers start as 0xEE, the unused second half must come out the same too.
void ExpectRowsMatch(DcmpPath path, const std::vector<std::uint8_t>& y, const std::vector<std::uint8_t>& u,
                     const std::vector<std::uint8_t>& v, std::uint32_t w, bool pair) {
  std::vector<std::uint8_t> a(6 * w + 1, 0xEE), b(6 * w + 1, 0xEE);  // one guard byte
  decmp::kReferenceKernels.rowPair(y.data(), pair ? y.data() + w : nullptr, u.data(), v.data(), w, a.data(),
                                   pair ? a.data() + 3 * w : nullptr);
  KernelsOf(path).rowPair(y.data(), pair ? y.data() + w : nullptr, u.data(), v.data(), w, b.data(),
                          pair ? b.data() + 3 * w : nullptr);
  // A failure ends this function only; the caller goes on with its next case.
  ASSERT_EQ(a, b) << "path " << path << " width " << w << " pair " << pair;
}

// Every luminance value with every chroma value of each component.
TEST_F(Paths, ColourRowsCoverEverySampleValue) {
  const std::uint32_t w = 512;
  for (const DcmpPath path : FastPaths()) {
    for (int a = 0; a < 256; ++a) {
      std::vector<std::uint8_t> y(2 * w), u(w / 2), v(w / 2);
      // Each row holds all 256 luminance values twice, once over each half of the chroma columns,
      // shifted by a.
      for (std::uint32_t x = 0; x < 2 * w; ++x) y[x] = static_cast<std::uint8_t>(x + static_cast<std::uint32_t>(a));
      for (std::uint32_t j = 0; j < w / 2; ++j) {
        // Fixed U with V running through all values, then the other way round.
        u[j] = static_cast<std::uint8_t>(j < 128 ? a : 2 * j);
        // The parity of a supplies the odd V values. V = 3 comes up at j = 1 for each odd a, next
        // to luminance 2 + a and 3 + a, which over all odd a gives all 256 values.
        v[j] = static_cast<std::uint8_t>(j < 128 ? 2 * j + static_cast<std::uint32_t>(a % 2) : a);
      }
      ExpectRowsMatch(path, y, u, v, w, true);
    }
  }
}

TEST_F(Paths, ColourRowsOfAnyWidthMatch) {
  std::mt19937 rng(11);
  for (const DcmpPath path : FastPaths()) {
    for (int n = 0; n < 500 * kScale; ++n) {
      // Short widths leave every kind of remainder after the vector steps; 800 gives long runs.
      const std::uint32_t w = n % 50 == 0 ? 800 : 1 + rng() % 100;
      // Chroma is rounded up: width 5 needs three samples, the last serving a single pixel.
      std::vector<std::uint8_t> y(2 * w), u((w + 1) / 2), v((w + 1) / 2);
      for (auto* p : {&y, &u, &v}) {
        for (std::uint8_t& s : *p) s = static_cast<std::uint8_t>(rng());
      }
      ExpectRowsMatch(path, y, u, v, w, n % 3 != 0);
    }
  }
}

TEST_F(Paths, MediansOfThreeMatch) {
  std::mt19937 rng(13);
  for (const DcmpPath path : FastPaths()) {
    for (int n = 0; n < 300; ++n) {
      // Counts from 0 to 69 include the empty row. The three inputs lie back to back, so the
      // second and third often start unaligned.
      const std::size_t count = static_cast<std::size_t>(rng() % 70);
      std::vector<std::uint8_t> in(3 * count + 1);
      for (std::uint8_t& s : in) s = static_cast<std::uint8_t>(rng());
      std::vector<std::uint8_t> a(count + 1, 0xEE), b(count + 1, 0xEE);  // one guard byte
      decmp::kReferenceKernels.median3(in.data(), in.data() + count, in.data() + 2 * count, count, a.data());
      KernelsOf(path).median3(in.data(), in.data() + count, in.data() + 2 * count, count, b.data());
      ASSERT_EQ(a, b) << "path " << path << " count " << count << " (seed 13, case " << n << ")";
    }
  }
}

// Random pictures: coded blocks of random tokens, flat and empty blocks, repeats.
Bytes RandomPicture(std::mt19937& rng, int macroblocks, int blocksPerMB) {
  return decmp_test::Picture(macroblocks, blocksPerMB, [&rng](int, int b) -> Bytes {
    // Of ten blocks about one is a repeat, one is empty, two are DC only and six carry tokens.
    const unsigned kind = rng() % 10;
    if (kind == 0) return decmp_test::RepeatBlock(b);
    if (kind == 1) return decmp_test::EmptyBlock(b);
    if (kind < 4) return decmp_test::DcBlock(b, static_cast<int>(rng() % 4096) - 2048);
    unsigned type = rng() % 4;
    // The block's first byte holds the type of the first token above the block number.
    Bytes blk = {static_cast<std::uint8_t>((type << 4) | static_cast<unsigned>(b))};
    // Tokens stop before position 64, where the decoder would stop reading them.
    unsigned k = 0;
    for (int t = static_cast<int>(rng() % 24); t > 0 && k < 64; --t) {
      std::uint8_t tok = static_cast<std::uint8_t>(rng());
      // A zero byte closes the block, so it must not appear as a token. The extra byte of a type 3
      // token may be zero.
      if (tok == 0) tok = 0x41;
      blk.push_back(tok);
      if (type == 3) blk.push_back(static_cast<std::uint8_t>(rng()));
      // Type 0 sets the position, type 1 moves it by two, the others by one. The token's top two
      // bits give the next type: after 0xC5 comes a type 3 token with its extra byte.
      k = type == 0 ? tok & 0x3Fu : k + (type == 1 ? 2 : 1);
      type = tok >> 6;
    }
    blk.push_back(0x00);
    return blk;
  });
}

struct FrameCase {
  std::uint32_t outW, outH;
  std::uint8_t sensor;
};

// Sizes that give every scaling mode, and the sensor types with plane filters.
const FrameCase kFrames[] = {
    {320, 240, 0}, {640, 480, 0}, {352, 288, 0}, {176, 144, 0}, {160, 120, 0}, {320, 240, 12},
    {176, 144, 11}, {160, 120, 11}, {160, 120, 12}, {400, 300, 0}, {352, 288, 12}, {320, 240, 9},
    {320, 240, 8}, {800, 592, 2}};

struct Decoded {
  std::vector<std::uint8_t> out, y, u, v;
  int result = 0;
};

// Two frames through one context (planes carry over), the second one returned.
Decoded DecodeFrames(const FrameCase& f, bool mirror, bool iyuv, const Bytes* frames) {
  // If the context cannot be made or initialised, result stays 0 and the buffers stay empty.
  Decoded d;
  DecmpExt* ctx = Dcmp_AllocateContext();
  if (ctx == nullptr) return d;
  ctx->OutWidth = f.outW;
  ctx->OutHeight = f.outH;
  ctx->SensorType = f.sensor;
  ctx->Quality = 3;
  ctx->Mirror = mirror ? 1 : 0;
  if (Dcmp_Initialize(ctx) == 1) {
    ctx->OutlierSwitch = 1;
    // Zeroed, so bytes that neither frame writes compare equal between paths.
    d.out.assign(Dcmp_OutputBytes(ctx, iyuv), 0);
    for (int n = 0; n < 2; ++n) {
      Dcmp_SetOutput(ctx, d.out.data(), static_cast<std::uint32_t>(d.out.size()), iyuv);
      ctx->pData = frames[n].data();
      ctx->DataSize = static_cast<std::uint32_t>(frames[n].size());
      d.result = iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx);
    }
    // The planes belong to the context and must be copied before the release. Comparing them also
    // finds differences that a scaled-down picture would lose.
    const std::size_t plane = static_cast<std::size_t>(ctx->DecodeWidth) * ctx->DecodeHeight;
    d.y.assign(ctx->Y.pPlane, ctx->Y.pPlane + plane);
    d.u.assign(ctx->U.pPlane, ctx->U.pPlane + plane / 4);
    d.v.assign(ctx->V.pPlane, ctx->V.pPlane + plane / 4);
  }
  Dcmp_Release(ctx);
  return d;
}

// Sets up a throwaway context just to learn how many macroblocks a frame needs for this size and
// sensor; 0 means the setup failed.
int MacroblocksFor(const FrameCase& f) {
  DecmpExt* ctx = Dcmp_AllocateContext();
  ctx->OutWidth = f.outW;
  ctx->OutHeight = f.outH;
  ctx->SensorType = f.sensor;
  const int mb = Dcmp_Initialize(ctx) == 1 ? ctx->MBCount : 0;
  Dcmp_Release(ctx);
  return mb;
}

class FrameModes : public Paths, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameModes, DriverFramesMatchInEveryFormat) {
  const FrameCase& f = GetParam();
  std::mt19937 rng(f.outW * 7 + f.sensor);
  const int mb = MacroblocksFor(f);
  ASSERT_GT(mb, 0);
  // A braced list is evaluated left to right, so the two pictures take their random numbers in a
  // fixed order.
  const Bytes frames[2] = {RandomPicture(rng, mb, 6), RandomPicture(rng, mb, 6)};
  for (const bool iyuv : {false, true}) {
    for (const bool mirror : {false, true}) {
      // Selected anew in each round, because the loop below leaves a vector path selected.
      Dcmp_SelectPath(kDcmpPathReference);
      const Decoded ref = DecodeFrames(f, mirror, iyuv, frames);
      ASSERT_EQ(ref.result, 1);
      for (const DcmpPath path : FastPaths()) {
        Dcmp_SelectPath(path);
        const Decoded fast = DecodeFrames(f, mirror, iyuv, frames);
        const auto where = ::testing::Message() << "iyuv " << iyuv << " mirror " << mirror << " path " << path;
        EXPECT_EQ(fast.result, ref.result) << where;
        // Compared inside EXPECT_TRUE so that a failure does not print whole pictures.
        EXPECT_TRUE(fast.out == ref.out) << where;
        EXPECT_TRUE(fast.y == ref.y && fast.u == ref.u && fast.v == ref.v) << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameModes, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FrameCase>& i) {
                           // Gives names such as 320x240_sensor12. They must be unique and hold
                           // only letters, digits and underscores.
                           return std::to_string(i.param.outW) + "x" + std::to_string(i.param.outH) + "_sensor" +
                                  std::to_string(i.param.sensor);
                         });

// Never reset; the test looks at the difference between two readings.
int g_allocations = 0;
void* CountingAlloc(std::size_t bytes) {
  ++g_allocations;
  return std::malloc(bytes);
}

// The native and CIF RGB frames allocate nothing per frame and write nothing past the client
// picture on any path.
TEST_F(Paths, RgbFramesAllocateNothingAndStayInTheClientBuffer) {
  const FrameCase cases[] = {{320, 240, 0}, {640, 480, 0}, {352, 288, 0}};
  std::mt19937 rng(9);
  // Installed before the first context is made and removed after the last is released, so each
  // block is freed by the partner of what allocated it.
  Dcmp_SetAllocator(CountingAlloc, std::free);
  std::vector<DcmpPath> paths = FastPaths();
  paths.push_back(kDcmpPathReference);
  for (const FrameCase& f : cases) {
    const Bytes frame = RandomPicture(rng, MacroblocksFor(f), 6);
    for (const DcmpPath path : paths) {
      Dcmp_SelectPath(path);
      DecmpExt* ctx = Dcmp_AllocateContext();
      ctx->OutWidth = f.outW;
      ctx->OutHeight = f.outH;
      ASSERT_EQ(Dcmp_Initialize(ctx), 1);
      const std::uint32_t bytes = Dcmp_OutputBytes(ctx, false);
      std::vector<std::uint8_t> out(bytes + 64, 0xA5);
      // Read after the setup, whose allocations are allowed, and before the first frame, so even a
      // one-time allocation while decoding counts.
      const int before = g_allocations;
      for (int n = 0; n < 3; ++n) {
        // The decoder is told only the picture's own size; the 64 bytes after it are the guard
        // checked below.
        Dcmp_SetOutput(ctx, out.data(), bytes, false);
        ctx->pData = frame.data();
        ctx->DataSize = static_cast<std::uint32_t>(frame.size());
        EXPECT_EQ(Dcmp_Decmpfrm420(ctx), 1);
      }
      EXPECT_EQ(g_allocations, before) << f.outW << "x" << f.outH << " path " << path;
      EXPECT_TRUE(std::all_of(out.begin() + bytes, out.end(), [](std::uint8_t b) { return b == 0xA5; }))
          << f.outW << "x" << f.outH << " path " << path;
      Dcmp_Release(ctx);
    }
  }
  Dcmp_SetAllocator(nullptr, nullptr);
}

std::vector<std::uint8_t> Pixels(const PictureHolder& h) {
  std::vector<std::uint8_t> p;
  for (std::int32_t r = 0; r < h.Height(); ++r) {
    // Copies only the three bytes of each pixel, row by row, so padding between rows would not
    // enter the comparison.
    p.insert(p.end(), h.Row(r), h.Row(r) + 3 * h.Width());
  }
  return p;
}

class StillKinds : public Paths, public ::testing::WithParamInterface<int> {};

TEST_P(StillKinds, StillPicturesMatchInEveryLayout) {
  const int kind = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(kind));
  // Indexed by kind, and the next array by layout. A further kind needs an entry here and a wider
  // range in the instantiation.
  const int macroblocks[] = {300, 1200, 1850, 300, 300};
  const int blocksPerMB[] = {12, 8, 6};
  for (int layout = 0; layout < 3; ++layout) {
    const Bytes data = decmp_test::Transport(RandomPicture(rng, macroblocks[kind], blocksPerMB[layout]), 7);
    const auto size = static_cast<std::uint32_t>(data.size());
    for (const int mirror : {0, 1}) {
      Dcmp_SelectPath(kDcmpPathReference);
      PictureHolder ref;
      ASSERT_EQ(DecodeStillPicture(kind, layout, 1, size, data.data(), mirror, ref), 1);
      for (const DcmpPath path : FastPaths()) {
        Dcmp_SelectPath(path);
        // A new holder for each decode, so pixels from an earlier one cannot stand in for a
        // missing result.
        PictureHolder fast;
        ASSERT_EQ(DecodeStillPicture(kind, layout, 1, size, data.data(), mirror, fast), 1);
        EXPECT_TRUE(Pixels(fast) == Pixels(ref)) << "layout " << layout << " mirror " << mirror << " path " << path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StillKinds, ::testing::Range(0, 5));

}  // namespace
