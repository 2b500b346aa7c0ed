// The driver's decoder: a context made from the input's first bytes, then the rest as one
// compressed frame, decoded into a guarded client buffer.
//
//   byte 0  bits 0-2: output size: 352x288, 176x144, 160x120, 640x480, 320x240, 800x592,
//           6-7: any size from bytes 1-3
//   byte 1  bits 0-7 of (width); byte 3 bits 0-7 of (height); byte 2 bits 0-1 and 2-3 are
//           bits 8-9 of width and height (0-1023 each)
//   byte 4  sensor type: bits 0-3, or the whole byte when bits 4-7 are all set (unknown types)
//   byte 5  bits 0-3 quality (0-15), bit 4 mirror, bit 5 outlier switch, bit 6 IYUV, bit 7 the
//           same data once more as the next frame (the planes carry over)
//   byte 6  bit 7: the client buffer is short by (bits 0-5) + 1 bytes; bit 6: the fast path
//           (0 SSE2, 1 AVX2, or the best one below it)
//   byte 7+ the frame
// One size, one format and one path per input keep each run cheap. A share of the inputs (see
// CompareWithReference) runs on the reference path too, to the same results and client bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decmp.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kParamBytes = 7;

struct Size {
  std::uint32_t w, h;
};
constexpr Size kListed[6] = {{352, 288}, {176, 144}, {160, 120}, {640, 480}, {320, 240}, {800, 592}};

// One frame into a client buffer of `need - shortBy` bytes; its result, and the client bytes
// when they are to be compared, go to `outcome`.
void Frame(DecmpExt* ctx, const std::uint8_t* frame, std::uint32_t frameSize, bool iyuv, std::uint32_t shortBy,
           bool keepBytes, std::vector<std::uint8_t>& outcome) {
  const std::uint32_t need = Dcmp_OutputBytes(ctx, iyuv);
  FUZZ_CHECK(need != 0);
  const std::uint32_t clientSize = shortBy < need ? need - shortBy : 0;
  fuzz::GuardedBuffer client(clientSize);
  Dcmp_SetOutput(ctx, client.Data(), clientSize, iyuv);
  ctx->pData = frame;
  ctx->DataSize = frameSize;
  const int rc = iyuv ? Dcmp_Decmpfrm420_IYUV(ctx) : Dcmp_Decmpfrm420(ctx);
  FUZZ_CHECK(rc == 0 || rc == 1);
  FUZZ_CHECK(client.GuardIntact());
  if (clientSize < need) {
    FUZZ_CHECK(rc == 0);
  }
  if (rc == 0) {
    FUZZ_CHECK(client.Untouched());  // a rejected frame never reaches the client
  }
  outcome.push_back(static_cast<std::uint8_t>(rc));
  if (keepBytes) {
    outcome.insert(outcome.end(), client.Data(), client.Data() + clientSize);
  }
}

struct Setup {
  Size out;
  std::uint8_t sensor;
  std::uint8_t flags;
  std::uint32_t shortBy;
};

// A context of `setup`, one or two frames, the release: what a capture client would see.
std::vector<std::uint8_t> Run(const Setup& setup, const std::uint8_t* frame, std::uint32_t frameSize,
                              bool keepBytes) {
  const bool iyuv = (setup.flags & 0x40) != 0, twice = (setup.flags & 0x80) != 0;
  std::vector<std::uint8_t> outcome;
  DecmpExt* ctx = Dcmp_AllocateContext();
  FUZZ_CHECK(ctx != nullptr);
  ctx->OutWidth = setup.out.w;
  ctx->OutHeight = setup.out.h;
  ctx->SensorType = setup.sensor;
  ctx->Quality = setup.flags & 0x0Fu;
  ctx->Mirror = (setup.flags >> 4) & 1u;
  const int ready = Dcmp_Initialize(ctx);
  outcome.push_back(static_cast<std::uint8_t>(ready));
  if (ready == 1) {
    FUZZ_CHECK(ctx->DecodeWidth % 16 == 0 && ctx->DecodeHeight % 16 == 0);
    FUZZ_CHECK(ctx->MBCount > 0 && static_cast<std::uint32_t>(ctx->MBCount) == ctx->MBx * ctx->MBy);
    ctx->OutlierSwitch = (setup.flags >> 5) & 1u;
    Frame(ctx, frame, frameSize, iyuv, setup.shortBy, keepBytes, outcome);
    if (twice) {
      // The planes carry over; a full buffer this time, the outlier switch turned.
      ctx->OutlierSwitch ^= 1u;
      Frame(ctx, frame, frameSize, iyuv, 0, keepBytes, outcome);
    }
  }
  Dcmp_Release(ctx);
  FUZZ_CHECK(fuzz::LiveDecoderBuffers() == 0);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InstallDecoderAllocator();
  const fuzz::InputBytes in(data, size);
  const std::uint8_t sizeByte = in.Byte(0), shortByte = in.Byte(6);
  Setup setup{};
  if ((sizeByte & 7) < 6) {
    setup.out = kListed[sizeByte & 7];
  } else {
    setup.out.w = in.Byte(1) | static_cast<std::uint32_t>(in.Byte(2) & 3) << 8;
    setup.out.h = in.Byte(3) | static_cast<std::uint32_t>((in.Byte(2) >> 2) & 3) << 8;
  }
  setup.sensor = (in.Byte(4) & 0xF0) == 0xF0 ? in.Byte(4) : in.Byte(4) & 0x0F;
  setup.flags = in.Byte(5);
  setup.shortBy = (shortByte & 0x80) != 0 ? (shortByte & 0x3Fu) + 1 : 0;
  std::uint32_t frameSize = 0;
  const auto frame = in.Tail(kParamBytes, frameSize);

  const bool compare = fuzz::CompareWithReference(data, size);
  Dcmp_SelectPath((shortByte & 0x40) != 0 ? kDcmpPathAvx2 : kDcmpPathSse2);
  const std::vector<std::uint8_t> fast = Run(setup, frame.get(), frameSize, compare);
  if (compare) {
    FUZZ_CHECK(Dcmp_SelectPath(kDcmpPathReference) == kDcmpPathReference);
    FUZZ_CHECK(Run(setup, frame.get(), frameSize, true) == fast);
  }
  Dcmp_SelectPath(Dcmp_BestPath());
  return 0;
}
