#include "tiff_header.h"

#include <cstddef>

namespace hbtiff {
namespace {

constexpr std::uint64_t kMaxField = 0xFFFFFFFFull;

// Field types.
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;

constexpr std::uint16_t kEntries = 13;
constexpr std::uint32_t kDirectoryOffset = 8;
// Out-of-line values after the directory (2-byte count, 12-byte entries, next-directory link).
constexpr std::uint32_t kBitsOffset = kDirectoryOffset + 2 + 12 * kEntries + 4;  // 3 x SHORT
constexpr std::uint32_t kXResolutionOffset = kBitsOffset + 6;                    // RATIONAL, word aligned
constexpr std::uint32_t kYResolutionOffset = kXResolutionOffset + 8;
static_assert(kYResolutionOffset + 8 == kHeaderBytes);

class Writer {
 public:
  explicit Writer(HeaderBytes& out) : out_(out) {}
  void Put16(std::uint32_t v) {
    out_[at_++] = static_cast<std::uint8_t>(v);
    out_[at_++] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put32(std::uint32_t v) {
    Put16(v & 0xFFFFu);
    Put16(v >> 16);
  }
  // A SHORT value sits in the low half of the 4-byte value field.
  void Entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    Put16(tag);
    Put16(type);
    Put32(count);
    if (type == kShort && count == 1) {
      Put16(value);
      Put16(0);
    } else {
      Put32(value);
    }
  }
 private:
  HeaderBytes& out_;
  std::size_t at_ = 0;
};

}  // namespace

HeaderError PlanHeader(const HeaderRequest& request, HeaderLayout& layout) {
  if (request.width <= 0 || request.height <= 0) return HeaderError::BadSize;
  const std::int32_t bits = request.bitsPerPixel;
  if (bits != 1 && bits != 8 && bits != 24) return HeaderError::BadDepth;
  if (bits == 24 && request.whiteIsZero) return HeaderError::BadPhotometric;
  if (request.compression != 0) return HeaderError::BadCompression;
  if (request.xDotsPerInch <= 0 || request.yDotsPerInch <= 0) return HeaderError::BadResolution;
  const std::uint64_t row = (static_cast<std::uint64_t>(request.width) * static_cast<std::uint32_t>(bits) + 7) / 8;
  const std::uint64_t strip = row * static_cast<std::uint64_t>(request.height);
  if (strip + kHeaderBytes > kMaxField) return HeaderError::TooLarge;
  layout.rowBytes = static_cast<std::uint32_t>(row);
  layout.stripBytes = static_cast<std::uint32_t>(strip);
  layout.fileBytes = static_cast<std::uint32_t>(strip + kHeaderBytes);
  return HeaderError::None;
}

HeaderError ComposeHeader(const HeaderRequest& request, HeaderBytes& out) {
  HeaderLayout layout;
  if (const HeaderError e = PlanHeader(request, layout); e != HeaderError::None) return e;
  const auto width = static_cast<std::uint32_t>(request.width);
  const auto height = static_cast<std::uint32_t>(request.height);
  const bool colour = request.bitsPerPixel == 24;
  const auto sampleBits = static_cast<std::uint32_t>(colour ? 8 : request.bitsPerPixel);
  // RGB 2, BlackIsZero 1, WhiteIsZero 0.
  const std::uint32_t photometric = colour ? 2 : request.whiteIsZero ? 0 : 1;

  Writer w(out);
  w.Put16('I' | 'I' << 8);  // little-endian
  w.Put16(42);
  w.Put32(kDirectoryOffset);

  // Entries in ascending tag order, as readers require.
  w.Put16(kEntries);
  w.Entry(256, kLong, 1, width);                 // ImageWidth
  w.Entry(257, kLong, 1, height);                // ImageLength
  // BitsPerSample: 8, 8, 8 out of line, or the one sample's bits in the entry.
  w.Entry(258, kShort, colour ? 3 : 1, colour ? kBitsOffset : sampleBits);
  w.Entry(259, kShort, 1, 1);                    // Compression: none
  w.Entry(262, kShort, 1, photometric);          // PhotometricInterpretation
  w.Entry(273, kLong, 1, kHeaderBytes);          // StripOffsets
  w.Entry(277, kShort, 1, colour ? 3 : 1);       // SamplesPerPixel
  w.Entry(278, kLong, 1, height);                // RowsPerStrip: one strip
  w.Entry(279, kLong, 1, layout.stripBytes);     // StripByteCounts
  w.Entry(282, kRational, 1, kXResolutionOffset);
  w.Entry(283, kRational, 1, kYResolutionOffset);
  w.Entry(284, kShort, 1, 1);                    // PlanarConfiguration: chunky
  w.Entry(296, kShort, 1, 2);                    // ResolutionUnit: inch
  w.Put32(0);                                    // no further directory

  // Kept for every depth, so the strip always starts at the same offset.
  for (int i = 0; i < 3; ++i) w.Put16(sampleBits);
  w.Put32(static_cast<std::uint32_t>(request.xDotsPerInch));
  w.Put32(1);
  w.Put32(static_cast<std::uint32_t>(request.yDotsPerInch));
  w.Put32(1);
  return HeaderError::None;
}

}  // namespace hbtiff
