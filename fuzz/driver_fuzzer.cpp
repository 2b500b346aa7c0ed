// The driver's decoder: a context made from the input's first bytes, then the rest as one
// compressed frame, decoded into a guarded client buffer.
//
//   byte 0  bits 0-2: output size: 352x288, 176x144, 160x120, 640x480, 320x240, 800x592,
//           6-7: any size from bytes 1-3
//   byte 1  bits 0-7 of (width); byte 3 bits 0-7 of (height); byte 2 bits 0-1 and 2-3 are
//           bits 8-9 of width and height (0-1023 each)
//   byte 4  sensor type: bits 0-3, or the whole byte when bits 4-7 are all set (unknown types)
//   byte 5  bits 0-3 quality (0-15), bit 4 mirror, bit 5 outlier switch, bit 6 IYUV, bit 7 a
//           second frame from the same data in the other format
//   byte 6  bit 7: the client buffer is short by (bits 0-6) + 1 bytes
//   byte 7+ the frame
#include <cstddef>
#include <cstdint>

#include "decmp.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kParamBytes = 7;

struct Size {
  std::uint32_t w, h;
};
constexpr Size kListed[6] = {{352, 288}, {176, 144}, {160, 120}, {640, 480}, {320, 240}, {800, 592}};

// One frame into a client buffer of `need - shortBy` bytes.
void Frame(DecmpExt* ctx, const std::uint8_t* frame, std::uint32_t frameSize, bool iyuv, std::uint32_t shortBy) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InstallDecoderAllocator();
  const fuzz::InputBytes in(data, size);
  const std::uint8_t sizeByte = in.Byte(0), flags = in.Byte(5), shortByte = in.Byte(6);
  Size out{};
  if ((sizeByte & 7) < 6) {
    out = kListed[sizeByte & 7];
  } else {
    out.w = in.Byte(1) | static_cast<std::uint32_t>(in.Byte(2) & 3) << 8;
    out.h = in.Byte(3) | static_cast<std::uint32_t>((in.Byte(2) >> 2) & 3) << 8;
  }
  const std::uint8_t sensor = (in.Byte(4) & 0xF0) == 0xF0 ? in.Byte(4) : in.Byte(4) & 0x0F;
  const bool iyuv = (flags & 0x40) != 0, twice = (flags & 0x80) != 0;
  const std::uint32_t shortBy = (shortByte & 0x80) != 0 ? (shortByte & 0x7Fu) + 1 : 0;

  DecmpExt* ctx = Dcmp_AllocateContext();
  FUZZ_CHECK(ctx != nullptr);
  ctx->OutWidth = out.w;
  ctx->OutHeight = out.h;
  ctx->SensorType = sensor;
  ctx->Quality = flags & 0x0Fu;
  ctx->Mirror = (flags >> 4) & 1u;
  if (Dcmp_Initialize(ctx) == 1) {
    FUZZ_CHECK(ctx->DecodeWidth % 16 == 0 && ctx->DecodeHeight % 16 == 0);
    FUZZ_CHECK(ctx->MBCount > 0 && static_cast<std::uint32_t>(ctx->MBCount) == ctx->MBx * ctx->MBy);
    ctx->OutlierSwitch = (flags >> 5) & 1u;
    std::uint32_t frameSize = 0;
    const auto frame = in.Tail(kParamBytes, frameSize);
    Frame(ctx, frame.get(), frameSize, iyuv, shortBy);
    if (twice) {
      // The planes carry over; the other format and a full buffer this time.
      ctx->OutlierSwitch ^= 1u;
      Frame(ctx, frame.get(), frameSize, !iyuv, 0);
    }
  }
  Dcmp_Release(ctx);
  FUZZ_CHECK(fuzz::LiveDecoderBuffers() == 0);
  return 0;
}
