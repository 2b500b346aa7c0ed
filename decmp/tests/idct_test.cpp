// The inverse transform against the exact sum it computes, rounded to nearest. The IEEE 1180
// figures are in accuracy_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "decmp.h"

namespace {

using Block = std::array<std::int16_t, 64>;

// (1/4) sum C(u) C(v) (F / 16) cos((2x+1)u pi/16) cos((2y+1)v pi/16), rounded.
Block Reference(const Block& in) {
  const double pi = std::acos(-1.0);
  Block out{};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
          const double cu = u == 0 ? 1 / std::sqrt(2.0) : 1, cv = v == 0 ? 1 / std::sqrt(2.0) : 1;
          s += cu * cv * in[8 * u + v] / 16.0 * std::cos((2 * x + 1) * u * pi / 16) *
               std::cos((2 * y + 1) * v * pi / 16);
        }
      }
      out[8 * y + x] = static_cast<std::int16_t>(std::lround(s / 4));
    }
  }
  return out;
}

Block Transform(Block b) {
  Dcmp_IDCT8x8aan(b.data());
  return b;
}

TEST(Idct, DcGivesAFlatBlock) {
  Block in{};
  in[0] = 1280;  // DC 80
  for (std::int16_t s : Transform(in)) {
    EXPECT_EQ(s, 10);
  }
}

TEST(Idct, FirstFrequenciesGiveRamps) {
  // Entry 1 varies down the rows, entry 8 across the columns.
  for (const bool vertical : {true, false}) {
    Block in{};
    in[vertical ? 1 : 8] = 800;
    const Block out = Transform(in);
    const auto at = [&](int along, int across) {
      return vertical ? out[8 * along + across] : out[8 * across + along];
    };
    EXPECT_NEAR(at(0, 0), 8, 1);
    EXPECT_NEAR(at(7, 0), -9, 1);
    for (int a = 0; a < 8; ++a) {
      for (int c = 0; c < 8; ++c) {
        EXPECT_LE(std::abs(at(a, c) - at(a, 0)), 1) << a << "," << c;
        if (a > 0) {
          EXPECT_LT(at(a, c), at(a - 1, c)) << a << "," << c;
        }
      }
    }
  }
}

TEST(Idct, HugeCoefficientsSaturateInsteadOfWrapping) {
  // Full-scale inputs whose sums leave 16 bits: where the exact value lies beyond the samples'
  // range, the result must too, on the same side, so the block writer gives the same byte.
  // (The first pass saturates at 2048, so a hostile block whose column sums pass that can still
  // move a sample across; no picture's coefficients come near.)
  const auto fill = [](std::int16_t value, auto where) {
    Block b{};
    for (std::size_t k = 0; k < 64; ++k) {
      if (where(k)) b[k] = value;
    }
    return b;
  };
  struct Case {
    const char* name;
    Block in;
  };
  const Case cases[] = {
      {"first vertical frequency", fill(32767, [](std::size_t k) { return k == 1; })},
      {"every horizontal frequency", fill(32767, [](std::size_t k) { return k % 8 == 0; })},
      {"every horizontal frequency, negative", fill(-32768, [](std::size_t k) { return k % 8 == 0; })},
      {"every vertical frequency", fill(-32768, [](std::size_t k) { return k < 8; })},
  };
  for (const Case& c : cases) {
    const Block out = Transform(c.in), want = Reference(c.in);
    int beyond = 0;
    for (int k = 0; k < 64; ++k) {
      if (std::abs(want[k]) >= 300) {
        ++beyond;
        EXPECT_GT(out[k] * want[k], 0) << c.name << " sample " << k;
        EXPECT_GE(std::abs(out[k]), 256) << c.name << " sample " << k;
      } else {
        EXPECT_LE(std::abs(out[k] - want[k]), 1) << c.name << " sample " << k;
      }
    }
    EXPECT_GT(beyond, 0) << c.name;
  }
  // A lone DC is exact at both ends.
  for (const std::int16_t dc : {std::int16_t{32767}, std::int16_t{-32768}}) {
    const Block in = fill(dc, [](std::size_t k) { return k == 0; });
    EXPECT_EQ(Transform(in), Reference(in)) << dc;
  }
}

TEST(Idct, RandomBlocksAreWithinOneOfTheExactSum) {
  // Dequantised values of real pictures (DC up to a full-scale sample, a few AC terms) and
  // values no table gives (not multiples of 16).
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> dc(-16000, 16000), ac(-2000, 2000), count(0, 20), pos(1, 63);
  int exact = 0, total = 0;
  for (int n = 0; n < 3000; ++n) {
    Block in{};
    in[0] = static_cast<std::int16_t>(dc(rng));
    for (int i = count(rng); i > 0; --i) {
      in[static_cast<std::size_t>(pos(rng))] = static_cast<std::int16_t>(ac(rng));
    }
    const Block want = Reference(in), got = Transform(in);
    for (int k = 0; k < 64; ++k) {
      const int d = got[k] - want[k];
      ASSERT_LE(std::abs(d), 1) << "block " << n << " (seed 1234) sample " << k;
      exact += d == 0;
      ++total;
    }
  }
  EXPECT_GT(exact, total * 98 / 100);
}

#if DCMP_HAVE_SSE2
// The vector form must match the scalar reference bit for bit, saturation included.
TEST(Idct, Sse2MatchesTheScalarReference) {
  if (Dcmp_BestPath() < kDcmpPathSse2) {
    GTEST_SKIP() << "no SSE2 on this processor";
  }
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> full(-32768, 32767), small(-3000, 3000), count(0, 64), pos(0, 63);
  for (int n = 0; n < 20000; ++n) {
    Block in{};
    const bool extreme = n % 3 == 0;
    for (int i = count(rng); i > 0; --i) {
      in[static_cast<std::size_t>(pos(rng))] = static_cast<std::int16_t>(extreme ? full(rng) : small(rng));
    }
    Block a = in, b = in;
    Dcmp_IDCT8x8aan_Scalar(a.data());
    Dcmp_IDCT8x8aan_SSE2(b.data());
    ASSERT_EQ(a, b) << "block " << n;
  }
}
#endif

}  // namespace
