// The data source's still-picture decoder: kind, block layout, quality and mirror from the
// input's first bytes, the rest as the picture in its transport form.
//
//   byte 0  bits 0-2: picture kind (0-4 are served, 5-7 must be refused)
//   byte 1  bits 0-1 block layout (0-2, 3 must be refused), bits 2-5 quality (0-15),
//           bit 6 mirror, bit 7 the holder already holds a picture
//   byte 2+ the picture data
// A decoded picture is checked and made into an 80 x 60 thumbnail, as the data source does.
// The picture is decoded on the best fast path; a share of the inputs (see CompareWithReference)
// on the reference path too, to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decmp.h"
#include "fuzz_support.h"
#include "picture_holder.h"

namespace {

constexpr std::size_t kParamBytes = 2;

struct KindSize {
  std::int32_t w, h;
};
constexpr KindSize kKinds[5] = {{352, 288}, {640, 480}, {800, 592}, {176, 144}, {320, 240}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InstallDecoderAllocator();
  const fuzz::InputBytes in(data, size);
  const int kind = in.Byte(0) & 7;
  const int layout = in.Byte(1) & 3;
  const int quality = (in.Byte(1) >> 2) & 15;
  const int mirror = (in.Byte(1) >> 6) & 1;
  PictureHolder holder;
  if ((in.Byte(1) & 0x80) != 0) {
    FUZZ_CHECK(holder.Create(8, 8, 24, 0));
  }
  std::uint32_t pictureSize = 0;
  const auto picture = in.Tail(kParamBytes, pictureSize);
  Dcmp_SelectPath(Dcmp_BestPath());
  const int rc = DecodeStillPicture(kind, layout, quality, pictureSize, picture.get(), mirror, holder);
  if (fuzz::CompareWithReference(data, size)) {
    FUZZ_CHECK(Dcmp_SelectPath(kDcmpPathReference) == kDcmpPathReference);
    PictureHolder reference;
    FUZZ_CHECK(DecodeStillPicture(kind, layout, quality, pictureSize, picture.get(), mirror, reference) == rc);
    FUZZ_CHECK(holder.Detach() == reference.Detach());
    Dcmp_SelectPath(Dcmp_BestPath());
  }
  FUZZ_CHECK(rc == 0 || rc == 1);
  FUZZ_CHECK((rc == 1) == !holder.Empty());
  FUZZ_CHECK(fuzz::LiveDecoderBuffers() == 0);
  fuzz::CheckHolder(holder);
  if (rc == 1) {
    FUZZ_CHECK(kind <= 4 && layout <= 2);
    FUZZ_CHECK(holder.Width() == kKinds[kind].w && holder.Height() == kKinds[kind].h);
    FUZZ_CHECK(holder.BitsPerPixel() == 24 && holder.ColourTableBytes() == 0);
    FUZZ_CHECK(holder.Header()->xPelsPerMeter == 2834 && holder.Header()->yPelsPerMeter == 2834);
    PictureHolder thumbnail;
    FUZZ_CHECK(thumbnail.Create(80, 60, 24, 0));
    fuzz::CheckStretch(holder, thumbnail);
  }
  return 0;
}
