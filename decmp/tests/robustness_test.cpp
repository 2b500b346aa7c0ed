// Damaged camera data: random byte changes and cuts must never make the decoder read or write
// outside its buffers (the sanitizers watch the native run), whatever it decides to return.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decmp.h"
#include "picture_holder.h"
#include "stream_builder.h"

namespace {

using decmp_test::Bytes;

// A picture with varied tokens of every type and some repeat blocks.
Bytes Varied(int macroblocks, int blocksPerMB, std::mt19937& rng) {
  return decmp_test::Picture(macroblocks, blocksPerMB, [&rng](int, int b) {
    std::uniform_int_distribution<int> pick(0, 9), dc(-300, 300), byte(1, 255);
    const int p = pick(rng);
    if (p == 0) {
      return decmp_test::RepeatBlock(b);
    }
    Bytes blk = decmp_test::DcBlock(b, dc(rng));
    blk.pop_back();
    // Random tokens; the type of each comes from bits 6-7 of the one before.
    int type = blk[1] >> 6;
    for (int t = pick(rng); t > 0; --t) {
      auto first = static_cast<std::uint8_t>(byte(rng));
      if (type == 0) {
        first = static_cast<std::uint8_t>((first & 0xC0) | (first & 0x1F) | 1);  // k stays under 64
      }
      blk.push_back(first);
      if (type == 3) {
        blk.push_back(static_cast<std::uint8_t>(byte(rng)));
      }
      type = first >> 6;
    }
    blk.push_back(0);
    return blk;
  });
}

void Damage(Bytes& s, std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
  std::uniform_int_distribution<int> kind(0, 3), byte(0, 255);
  switch (kind(rng)) {
    case 0:
      for (int n = 0; n < 5; ++n) {
        s[at(rng)] = static_cast<std::uint8_t>(byte(rng));
      }
      break;
    case 1:
      s.resize(at(rng));
      break;
    case 2:
      s[at(rng)] = 0;  // a block ends early
      break;
    default:
      for (std::size_t k = at(rng); k < s.size(); ++k) {
        s[k] = 0x81;  // tokens that never end
      }
      break;
  }
}

TEST(Robustness, DriverContextsSurviveDamagedFrames) {
  std::mt19937 rng(99);
  struct Setup {
    std::uint32_t w, h;
    std::uint8_t sensor;
    std::uint32_t mirror;
  };
  for (const Setup s : {Setup{320, 240, 9, 0}, Setup{352, 288, 0, 1}, Setup{160, 120, 11, 1},
                        Setup{176, 144, 12, 0}, Setup{200, 150, 8, 1}}) {
    DecmpExt* ctx = Dcmp_AllocateContext();
    ctx->OutWidth = s.w;
    ctx->OutHeight = s.h;
    ctx->SensorType = s.sensor;
    ctx->Mirror = s.mirror;
    ctx->Quality = 3;
    ctx->OutlierSwitch = 1;
    ASSERT_EQ(Dcmp_Initialize(ctx), 1);
    ctx->OutlierSwitch = 1;
    int produced = 0;
    for (int n = 0; n < 40; ++n) {
      Bytes frame = Varied(ctx->MBCount, 6, rng);
      if (n % 4 != 0) {
        Damage(frame, rng);
      }
      const bool iyuv = n % 2 == 1;
      const std::uint32_t bytes = Dcmp_OutputBytes(ctx, iyuv);
      std::vector<std::uint8_t> out(bytes + 64, 0xA5);
      Dcmp_SetOutput(ctx, out.data(), bytes, iyuv);
      ctx->pData = frame.data();
      ctx->DataSize = static_cast<std::uint32_t>(frame.size());
      produced += iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx);
      for (std::size_t k = bytes; k < out.size(); ++k) {
        ASSERT_EQ(out[k], 0xA5) << "frame " << n;
      }
    }
    EXPECT_GE(produced, 10) << s.w << "x" << s.h;  // the undamaged frames at least
    Dcmp_Release(ctx);
  }
}

TEST(Robustness, StillPicturesSurviveDamagedData) {
  std::mt19937 rng(7);
  const int blocks[3] = {12, 8, 6};
  int decoded = 0;
  for (int n = 0; n < 45; ++n) {
    const int layout = n % 3, kind = (n / 3) % 5;
    const int mbs = kind == 1 ? 1200 : (kind == 2 ? 1850 : 300);
    Bytes data = decmp_test::Transport(Varied(mbs, blocks[layout], rng), 3);
    if (n % 5 != 0) {
      Damage(data, rng);
    }
    PictureHolder h;
    const int rc = DecodeStillPicture(kind, layout, n % 8, static_cast<std::uint32_t>(data.size()),
                                      data.data(), n % 2, h);
    EXPECT_EQ(rc == 1, !h.Empty());
    decoded += rc;
  }
  EXPECT_GE(decoded, 9);
}

}  // namespace
