// The inverse transform against the IEEE 1180 accuracy limits, alone and through the block
// loop. Random sample blocks in a range (and the same blocks negated) go through the exact
// forward transform, rounded and limited to 12 bits: the coefficients a camera stream at quality
// index 8 carries (every table entry 16). Each decoded sample is compared with the exact sum of
// the inverse transform, rounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <vector>

#include "decmp.h"
#include "stream_builder.h"

namespace {

using decmp_test::Bytes;
using Samples = std::array<double, 64>;  // 8y + x
using Coefficients = std::array<int, 64>;  // 8u + v

// c[n][x] = C(n) cos((2x + 1) n pi / 16) / 2
struct Basis {
  double c[8][8];
  Basis() {
    const double pi = std::acos(-1.0);
    for (int n = 0; n < 8; ++n) {
      for (int x = 0; x < 8; ++x) {
        c[n][x] = (n == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * n * pi / 16) / 2;
      }
    }
  }
};
const Basis kBasis;

Coefficients Forward(const Samples& s) {
  double rows[8][8];  // [y][u]
  for (int y = 0; y < 8; ++y) {
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int x = 0; x < 8; ++x) sum += kBasis.c[u][x] * s[static_cast<std::size_t>(8 * y + x)];
      rows[y][u] = sum;
    }
  }
  Coefficients f{};
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) sum += kBasis.c[v][y] * rows[y][u];
      f[static_cast<std::size_t>(8 * u + v)] = std::clamp(static_cast<int>(std::lround(sum)), -2048, 2047);
    }
  }
  return f;
}

// The exact inverse sum, rounded: what every decoded sample is measured against.
std::array<int, 64> Inverse(const Coefficients& f) {
  double cols[8][8];  // [u][y]
  for (int u = 0; u < 8; ++u) {
    for (int y = 0; y < 8; ++y) {
      double sum = 0;
      for (int v = 0; v < 8; ++v) sum += kBasis.c[v][y] * f[static_cast<std::size_t>(8 * u + v)];
      cols[u][y] = sum;
    }
  }
  std::array<int, 64> out{};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int u = 0; u < 8; ++u) sum += kBasis.c[u][x] * cols[u][y];
      out[static_cast<std::size_t>(8 * y + x)] = static_cast<int>(std::lround(sum));
    }
  }
  return out;
}

// The IEEE 1180 figures over one set of blocks.
struct Accuracy {
  long long sum[64] = {}, squares[64] = {};
  int peak = 0;
  int blocks = 0;

  void Add(const std::array<int, 64>& got, const std::array<int, 64>& want) {
    for (std::size_t k = 0; k < 64; ++k) {
      const int e = got[k] - want[k];
      sum[k] += e;
      squares[k] += e * e;
      peak = std::max(peak, std::abs(e));
    }
    ++blocks;
  }
  double WorstMse() const { return *std::max_element(squares, squares + 64) / static_cast<double>(blocks); }
  double Mse() const { return Total(squares) / (64.0 * blocks); }
  double WorstMean() const {
    double worst = 0;
    for (long long s : sum) worst = std::max(worst, std::abs(static_cast<double>(s)) / blocks);
    return worst;
  }
  double Mean() const { return Total(sum) / (64.0 * blocks); }
  static double Total(const long long* v) {
    double t = 0;
    for (int k = 0; k < 64; ++k) t += static_cast<double>(v[k]);
    return t;
  }
};

void ExpectWithinTheLimits(const Accuracy& a, const char* what) {
  std::printf("%-47s peak %d  worst mse %.4f  mse %.5f  worst mean %.4f  mean %+.5f\n", what, a.peak,
              a.WorstMse(), a.Mse(), a.WorstMean(), a.Mean());
  EXPECT_LE(a.peak, 1) << what;
  EXPECT_LE(a.WorstMse(), 0.06) << what;
  EXPECT_LE(a.Mse(), 0.02) << what;
  EXPECT_LE(a.WorstMean(), 0.015) << what;
  EXPECT_LE(std::abs(a.Mean()), 0.0015) << what;
}

struct Range {
  int low, high;  // samples low..high
  int sign;       // -1: every block negated
};

const Range kRanges[] = {{-256, 255, 1}, {-256, 255, -1}, {-5, 5, 1}, {-5, 5, -1}, {-300, 300, 1}, {-300, 300, -1}};
constexpr int kBlocks = 10000;

std::uint32_t Seed(const Range& r) { return static_cast<std::uint32_t>(7 * r.high + r.sign + 1000); }

std::string Name(const Range& r) {
  return std::to_string(r.low) + ".." + std::to_string(r.high) + (r.sign < 0 ? " negated" : "") + " (seed " +
         std::to_string(Seed(r)) + ")";
}
void PrintTo(const Range& r, std::ostream* os) { *os << Name(r); }

// The coefficient blocks of one range, from a seed of its own.
std::vector<Coefficients> Blocks(const Range& r) {
  std::mt19937 rng(Seed(r));
  std::uniform_int_distribution<int> sample(r.low, r.high);
  std::vector<Coefficients> blocks;
  blocks.reserve(kBlocks);
  for (int n = 0; n < kBlocks; ++n) {
    Samples s;
    for (double& v : s) v = r.sign * sample(rng);
    blocks.push_back(Forward(s));
  }
  return blocks;
}

class Ieee1180 : public ::testing::TestWithParam<Range> {};

TEST_P(Ieee1180, TheTransformAlone) {
  // As IEEE 1180 measures it: both sides limited to -256..255.
  Accuracy a;
  for (const Coefficients& f : Blocks(GetParam())) {
    std::int16_t block[64];
    for (std::size_t k = 0; k < 64; ++k) block[k] = static_cast<std::int16_t>(16 * f[k]);
    Dcmp_IDCT8x8aan(block);
    std::array<int, 64> got{}, want = Inverse(f);
    for (std::size_t k = 0; k < 64; ++k) {
      got[k] = std::clamp<int>(block[k], -256, 255);
      want[k] = std::clamp(want[k], -256, 255);
    }
    a.Add(got, want);
  }
  ExpectWithinTheLimits(a, ("transform " + Name(GetParam())).c_str());
}

// A coded block of 64 long tokens, position 0 to 63 in order.
Bytes LongTokens(int number, const Coefficients& f) {
  Bytes b = {static_cast<std::uint8_t>(0x30 | number)};
  for (const int c : f) {
    const unsigned v = static_cast<unsigned>(c) & 0xFFF;
    b.push_back(static_cast<std::uint8_t>(0xC0 | v >> 7));  // the next token is long too
    b.push_back(static_cast<std::uint8_t>(v & 0x7F));
  }
  b.push_back(0x00);
  return b;
}

TEST_P(Ieee1180, ThroughTheBlockLoop) {
  // The driver's 320 x 240 IYUV output is the three planes as the block loop wrote them. A frame
  // may hold 142,240 bytes: 179 macroblocks of coded blocks, the rest empty.
  constexpr int kCodedMacroblocks = 179, kMbx = 20;
  const std::vector<Coefficients> blocks = Blocks(GetParam());
  DecmpExt* ctx = Dcmp_AllocateContext();
  ASSERT_NE(ctx, nullptr);
  ctx->OutWidth = 320;
  ctx->OutHeight = 240;
  ctx->Quality = 8;
  ASSERT_EQ(Dcmp_Initialize(ctx), 1);
  std::vector<std::uint8_t> out(Dcmp_OutputBytes(ctx, true));
  Accuracy a;
  for (std::size_t first = 0; first < blocks.size(); first += 6 * kCodedMacroblocks) {
    const std::size_t count = std::min<std::size_t>(6 * kCodedMacroblocks, blocks.size() - first);
    const Bytes frame = decmp_test::Picture(300, 6, [&](int m, int b) {
      const std::size_t i = 6 * static_cast<std::size_t>(m) + static_cast<std::size_t>(b);
      return i < count ? LongTokens(b, blocks[first + i]) : decmp_test::EmptyBlock(b);
    });
    ASSERT_LE(frame.size(), 142240u);
    Dcmp_SetOutput(ctx, out.data(), static_cast<std::uint32_t>(out.size()), true);
    ctx->pData = frame.data();
    ctx->DataSize = static_cast<std::uint32_t>(frame.size());
    ASSERT_EQ(Dcmp_Decmpfrm420_IYUV(ctx), 1);
    for (std::size_t i = 0; i < count; ++i) {
      const int m = static_cast<int>(i / 6), b = static_cast<int>(i % 6);
      const int mx = m % kMbx, my = m / kMbx;
      // Luminance blocks go column by column; U and V follow the Y plane.
      const std::uint8_t* at =
          b < 4 ? out.data() + (16 * my + 8 * (b & 1)) * 320 + 16 * mx + 8 * (b >> 1)
                : out.data() + 320 * 240 + (b - 4) * 160 * 120 + 8 * my * 160 + 8 * mx;
      const int stride = b < 4 ? 320 : 160;
      std::array<int, 64> got{}, want = Inverse(blocks[first + i]);
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          const std::size_t k = static_cast<std::size_t>(8 * y + x);
          got[k] = at[y * stride + x];
          want[k] = std::clamp(want[k] + 128, 0, 255);
        }
      }
      a.Add(got, want);
    }
  }
  Dcmp_Release(ctx);
  ASSERT_EQ(a.blocks, kBlocks);
  ExpectWithinTheLimits(a, ("block loop " + Name(GetParam())).c_str());
}

INSTANTIATE_TEST_SUITE_P(Ranges, Ieee1180, ::testing::ValuesIn(kRanges), [](const ::testing::TestParamInfo<Range>& p) {
  const Range& r = p.param;
  return "From" + std::string(r.low < 0 ? "Minus" : "") + std::to_string(std::abs(r.low)) + "To" +
         std::to_string(r.high) + (r.sign < 0 ? "Negated" : "");
});

}  // namespace
