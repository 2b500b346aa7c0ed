// The fast inverse transform against the reference: 64 coefficients (little-endian 16-bit)
// from the input; both forms must give the same 64 values. Any 16-bit value can reach the
// transform, since dequantisation keeps the low 16 bits of its products.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decmp.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int16_t reference[64] = {};
  for (std::size_t k = 0; k < 64 && 2 * k + 1 < size; ++k) {
    reference[k] = static_cast<std::int16_t>(data[2 * k] | data[2 * k + 1] << 8);
  }
  std::int16_t input[64];
  std::memcpy(input, reference, sizeof input);
  Dcmp_IDCT8x8aan_Scalar(reference);
  for (const DcmpPath path : {kDcmpPathReference, kDcmpPathSse2, kDcmpPathAvx2}) {
    Dcmp_SelectPath(path);
    std::int16_t block[64];
    std::memcpy(block, input, sizeof block);
    Dcmp_IDCT8x8aan(block);
    FUZZ_CHECK(std::memcmp(block, reference, sizeof block) == 0);
  }
  Dcmp_SelectPath(Dcmp_BestPath());
  return 0;
}
