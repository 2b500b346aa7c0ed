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
  std::int16_t fast[64];
  std::memcpy(fast, reference, sizeof fast);
  Dcmp_IDCT8x8aan_Scalar(reference);
  Dcmp_IDCT8x8aan(fast);
  FUZZ_CHECK(std::memcmp(fast, reference, sizeof fast) == 0);
  return 0;
}
