// The decoder's constant tables, entry by entry, as the camera's format defines them. The test
// camera's encoder takes its tables from the decoder, so a wrong entry would cancel out in every
// round trip; these literals are the independent copy.
#include <gtest/gtest.h>

#include <cstdint>

#include "decmp.h"

namespace {

// Rows are k = 0-7, 8-15, ... 56-63.
const std::int16_t kLuma[64] = {
    16, 12, 14, 14, 18, 24, 49, 75,
    11, 12, 13, 17, 22, 35, 66, 99,
    10, 14, 16, 22, 37, 56, 75, 99,
    16, 19, 24, 29, 56, 66, 85, 99,
    24, 26, 40, 56, 66, 85, 99, 99,
    40, 56, 56, 85, 99, 99, 99, 99,
    56, 66, 66, 85, 99, 99, 99, 99,
    66, 56, 56, 66, 75, 99, 99, 99,
};

const std::int16_t kChroma[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
};

// The tables the driver uses for sensor types 8 and 12: position 32 differs.
const std::int16_t kLumaBiomorphic[64] = {
    16, 12, 14, 14, 18, 24, 49, 75,
    11, 12, 13, 17, 22, 35, 66, 99,
    10, 14, 16, 22, 37, 56, 75, 99,
    16, 19, 24, 29, 56, 66, 85, 99,
     6, 26, 40, 56, 66, 85, 99, 99,
    40, 56, 56, 85, 99, 99, 99, 99,
    56, 66, 66, 85, 99, 99, 99, 99,
    66, 56, 56, 66, 75, 99, 99, 99,
};

const std::int16_t kChromaBiomorphic[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,
    18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99,
    47, 66, 99, 99, 99, 99, 99, 99,
    16, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99,
};

const std::int16_t kPrescale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873,  8867,  4520,
    22725, 31521, 29692, 26722, 22725, 17855, 12299,  6270,
    21407, 29692, 27969, 25172, 21407, 16819, 11585,  5906,
    19266, 26722, 25172, 22654, 19266, 15137, 10426,  5315,
    16384, 22725, 21407, 19266, 16384, 12873,  8867,  4520,
    12873, 17855, 16819, 15137, 25746, 20228, 13933,  7103,
    17734, 24598, 23170, 20853, 17734, 13933,  9597,  4892,
    18081, 25080, 23624, 21261, 18081, 14206,  9785,  4988,
};

struct Table {
  const char* name;
  const std::int16_t* decoder;
  const std::int16_t* literal;
};

TEST(Tables, EveryEntryIsAsTheFormatDefinesIt) {
  const Table tables[] = {{"Qt55", Qt55, kLuma},
                          {"Q6", Q6, kChroma},
                          {"Qt55_Biomorphic", Qt55_Biomorphic, kLumaBiomorphic},
                          {"Q6_Biomorphic", Q6_Biomorphic, kChromaBiomorphic},
                          {"preSC", preSC, kPrescale}};
  for (const Table& t : tables) {
    for (int k = 0; k < 64; ++k) {
      EXPECT_EQ(t.decoder[k], t.literal[k]) << t.name << " entry " << k;
    }
  }
}

}  // namespace
