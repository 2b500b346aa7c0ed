// The stream survives the USB transport: no data unit reads as filler, even for pictures made
// to produce zeros, and the still and video packings give back the stream when filler goes.
#include <gtest/gtest.h>

#include "picture_fixtures.h"
#include "zr_encoder.h"
#include "zr_transport.h"

namespace camsim {
namespace {

// What a receiver keeps: every unit that is not filler (an all-zero unit ends still data).
std::vector<std::uint8_t> KeptUnits(std::span<const std::uint8_t> bytes, bool stopAtEnd) {
  std::vector<std::uint8_t> kept;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const auto unit = bytes.subspan(at, 8);
    if (IsFillerUnit(unit)) {
      if (stopAtEnd && unit[7] == 0) break;
      continue;
    }
    kept.insert(kept.end(), unit.begin(), unit.end());
  }
  return kept;
}

std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> stream) {
  while (stream.size() % 8) stream.push_back(0xFF);
  return stream;
}

void ExpectNoFillerLookalike(const std::vector<std::uint8_t>& stream, const std::string& what) {
  ASSERT_GE(stream.size(), 8U);
  for (std::size_t at = 0; at < stream.size(); at += 8) {
    const std::size_t n = std::min<std::size_t>(4, stream.size() - at);
    bool allZero = n == 4;
    for (std::size_t i = 0; i < n; ++i) allZero = allZero && stream[at + i] == 0;
    ASSERT_FALSE(allZero) << what << ": unit at " << at;
  }
  // Stronger: zero bytes never come in pairs after the frame header, so no alignment of the
  // units can make one read as filler.
  for (std::size_t i = 6; i + 1 < stream.size(); ++i)
    ASSERT_FALSE(stream[i] == 0 && stream[i + 1] == 0) << what << ": zero pair at " << i;
}

TEST(Transport, NoDataUnitReadsAsFiller) {
  struct Picture {
    const char* name;
    RgbImage image;
  };
  const Picture pictures[] = {
      {"black", test::FlatPicture(64, 64, 0, 0, 0)},
      {"white", test::FlatPicture(64, 64, 255, 255, 255)},
      {"mid grey", test::FlatPicture(64, 64, 128, 128, 128)},
      {"noise", test::NoisePicture(64, 64, 3)},
      {"checks", test::CheckerPicture(64, 64)},
  };
  for (const Picture& p : pictures) {
    for (int quality = 0; quality <= 8; ++quality) {
      for (BlockLayout layout : {BlockLayout::Yuv420, BlockLayout::Blocks8, BlockLayout::Blocks12}) {
        for (bool repeats : {true, false}) {
          EncodeOptions o{64, 64, quality, layout, quality % 2 == 1, 1 + quality};
          o.repeatBlocks = repeats;
          std::vector<std::uint8_t> stream;
          ASSERT_EQ(EncodePicture(p.image, o, stream), EncodeError::None);
          ExpectNoFillerLookalike(stream, std::string(p.name) + " q" + std::to_string(quality));
        }
      }
    }
  }
}

TEST(Transport, BlackVgaFrameKeepsItsUnits) {
  // All blocks of a black VGA frame are repeats or empty: the densest zero pattern.
  const EncodeOptions o{640, 480, 2, BlockLayout::Yuv420, false, 1};
  std::vector<std::uint8_t> stream;
  ASSERT_EQ(EncodePicture(test::FlatPicture(640, 480, 0, 0, 0), o, stream), EncodeError::None);
  ExpectNoFillerLookalike(stream, "black VGA");
  EXPECT_EQ(KeptUnits(PackStillPicture(stream), true), Padded(stream));
}

TEST(Transport, StillPackingGivesTheStreamBack) {
  const EncodeOptions o{96, 64, 1, BlockLayout::Yuv420, false, 9};
  std::vector<std::uint8_t> stream;
  ASSERT_EQ(EncodePicture(test::NoisePicture(96, 64, 11), o, stream), EncodeError::None);
  for (int every : {0, 1, 3, 64}) {
    const auto packed = PackStillPicture(stream, {every, true});
    ASSERT_EQ(packed.size() % 8, 0U);
    const std::size_t dataUnits = (stream.size() + 7) / 8;
    EXPECT_EQ(packed.size() / 8, dataUnits + (every ? dataUnits / every : 0) + 1) << every;
    // The last unit ends the data; filler in between does not.
    EXPECT_TRUE(std::all_of(packed.end() - 8, packed.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(KeptUnits(packed, true), Padded(stream)) << every;
  }
  // Without an end marker the data simply stops.
  EXPECT_EQ(PackStillPicture(stream, {0, false}), Padded(stream));
}

TEST(Transport, VideoPacketsNeverOpenWithAFalseFrameStart) {
  // Units that would read as frame starts at a packet boundary: 00 05 ... and 00 3F ...;
  // 00 40 is no frame start and goes through untouched.
  std::vector<std::uint8_t> stream = {0, 7, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9};
  for (std::uint8_t second : {5, 63, 64}) {
    for (int i = 0; i < 8; ++i) stream.push_back(i == 0 ? 0 : i == 1 ? second : 0x11);
  }
  for (int i = 0; i < 3; ++i) stream.push_back(0x22);  // a partial last unit
  for (std::size_t packetSize : {16u, 24u, 1016u}) {
    const auto packets = PackVideoFrame(stream, packetSize);
    ASSERT_FALSE(packets.empty());
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      ASSERT_EQ(packets[i].size(), packetSize);
      EXPECT_EQ(LooksLikeFrameStart(packets[i]), i == 0) << "packet " << i << " of " << packetSize;
      all.insert(all.end(), packets[i].begin(), packets[i].end());
    }
    EXPECT_EQ(KeptUnits(all, false), Padded(stream)) << packetSize;
  }
  EXPECT_TRUE(PackVideoFrame(stream, 12).empty());
  EXPECT_TRUE(PackVideoFrame(stream, 8).empty());
}

TEST(Transport, EncodedVideoFrameSurvivesPacketScan) {
  const EncodeOptions o{320, 240, 2, BlockLayout::Yuv420, false, 33};
  std::vector<std::uint8_t> stream;
  ASSERT_EQ(EncodePicture(test::NoisePicture(320, 240, 5), o, stream), EncodeError::None);
  const auto packets = PackVideoFrame(stream, 1016);
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(LooksLikeFrameStart(packets[i]), i == 0) << i;
    all.insert(all.end(), packets[i].begin(), packets[i].end());
  }
  EXPECT_EQ(packets[0][1], 33);
  EXPECT_EQ(KeptUnits(all, false), Padded(stream));
}

}  // namespace
}  // namespace camsim
