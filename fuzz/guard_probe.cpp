// Reads one byte past a buffer the decoder allocated through the fuzz allocator. Under
// AddressSanitizer this must be reported on the spot, as a read past a real buffer would be.
#include <cstdio>

#include "decmp.h"
#include "fuzz_support.h"

int main() {
  fuzz::InstallDecoderAllocator();
  DecmpExt* ctx = Dcmp_AllocateContext();
  volatile const unsigned char* end = reinterpret_cast<const unsigned char*>(ctx) + sizeof(DecmpExt);
  std::printf("byte past the context: %d\n", *end);
  Dcmp_Release(ctx);
  return 0;
}
