// The 16-bit inverse transform against the exact sum it approximates.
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
  in[0] = 1280;
  for (std::int16_t s : Transform(in)) {
    EXPECT_GE(s, 9);
    EXPECT_LE(s, 10);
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
  for (const std::int16_t dc : {std::int16_t{32767}, std::int16_t{-32768}}) {
    Block in{};
    in[0] = dc;
    for (std::int16_t s : Transform(in)) {
      EXPECT_EQ(s, dc > 0 ? 255 : -256);
    }
  }
  // Full-scale first frequency: row 0 bright, row 7 dark, as the exact sum says.
  for (const std::int16_t ac : {std::int16_t{32767}, std::int16_t{-32768}}) {
    Block in{};
    in[1] = ac;
    const Block out = Transform(in), want = Reference(in);
    for (int x = 0; x < 8; ++x) {
      EXPECT_GT(out[x] * want[x], 0) << x;
      EXPECT_GT(out[56 + x] * want[56 + x], 0) << x;
      EXPECT_GT(std::abs(out[x]), 300) << x;
    }
  }
}

TEST(Idct, RandomBlocksStayWithinTheStatedError) {
  std::mt19937 rng(1234);
  int exact = 0, total = 0;
  for (int n = 0; n < 3000; ++n) {
    Block in{};
    // Dequantised values of real pictures: DC up to a full-scale sample, a few AC terms.
    std::uniform_int_distribution<int> dc(-16000, 16000), ac(-2000, 2000), count(0, 20), pos(1, 63);
    in[0] = static_cast<std::int16_t>(dc(rng));
    for (int i = count(rng); i > 0; --i) {
      in[static_cast<std::size_t>(pos(rng))] = static_cast<std::int16_t>(ac(rng));
    }
    const Block want = Reference(in), got = Transform(in);
    for (int k = 0; k < 64; ++k) {
      const int d = got[k] - want[k];
      ASSERT_GE(d, -3) << "block " << n << " sample " << k;
      ASSERT_LE(d, 2) << "block " << n << " sample " << k;
      exact += d == 0 || d == -1;
      ++total;
    }
  }
  EXPECT_GT(exact, total * 9 / 10);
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
