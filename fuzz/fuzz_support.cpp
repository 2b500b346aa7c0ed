/*
 * Gives the fuzz targets checks that abort, buffers fenced by guard bytes, and consistency checks
 * on picture holders. Once InstallDecoderAllocator has run, the decoder's blocks come from
 * GuardedAlloc and go back through GuardedFree, and both keep the live count in a plain int
 * without locking. Guards hold a fixed pattern that is compared when a block is freed or
 * GuardIntact is called. Under AddressSanitizer they are poisoned too, so code here lifts the
 * poison before it reads them.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decmp.h"
#include "picture_holder.h"

// Under AddressSanitizer the guard bytes are poisoned too, so a read past a buffer is reported
// where it happens; a write is reported there as well, not only when the guard is checked.
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#ifdef FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fuzz {

namespace {

// Not zero, so that a buffer overwritten with zeros still fails Untouched.
constexpr std::uint8_t kFill = 0xA5;
constexpr std::uint8_t kGuard = 0xCD;
constexpr std::size_t kGuardBytes = 64;

// Front part of a decoder block: its size, then guard bytes up to the user area.
constexpr std::size_t kFront = 64;
int g_live = 0;

// With an 8-byte size_t, a request for 100 bytes takes 64 + 100 + 64 = 228: the size in bytes 0-7,
// guards in 8-63 and 164-227, and the returned pointer at 64. The user bytes are left
// uninitialised.
void* GuardedAlloc(std::size_t bytes) {
  auto* raw = static_cast<std::uint8_t*>(std::malloc(kFront + bytes + kGuardBytes));
  if (raw == nullptr) {
    return nullptr;
  }
  std::memcpy(raw, &bytes, sizeof bytes);
  std::memset(raw + sizeof bytes, kGuard, kFront - sizeof bytes);
  std::memset(raw + kFront + bytes, kGuard, kGuardBytes);
  // The size field stays readable, because GuardedFree needs it to find the rear guard.
  FUZZ_POISON(raw + sizeof bytes, kFront - sizeof bytes);
  FUZZ_POISON(raw + kFront + bytes, kGuardBytes);
  ++g_live;
  return raw + kFront;
}

bool AllGuard(const std::uint8_t* p, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (p[k] != kGuard) {
      return false;
    }
  }
  return true;
}

void GuardedFree(void* block) {
  if (block == nullptr) {
    return;
  }
  std::uint8_t* raw = static_cast<std::uint8_t*>(block) - kFront;
  std::size_t bytes = 0;
  std::memcpy(&bytes, raw, sizeof bytes);
  // The poison must go first, or the sanitizer would report AllGuard's own reads.
  FUZZ_UNPOISON(raw + sizeof bytes, kFront - sizeof bytes);
  FUZZ_UNPOISON(raw + kFront + bytes, kGuardBytes);
  FUZZ_CHECK(AllGuard(raw + sizeof bytes, kFront - sizeof bytes));  // written before a decoder buffer
  FUZZ_CHECK(AllGuard(raw + kFront + bytes, kGuardBytes));          // written past a decoder buffer
  --g_live;
  std::free(raw);
}

}  // namespace

void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

namespace {
bool g_compareEvery = false;
}  // namespace

// The answer depends on the bytes alone, so a failing input takes the same route when run again.
// An empty input keeps the start value 0x811C9DC5, whose low three bits are 5, and is compared
// only after CompareEveryInput.
bool CompareWithReference(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (std::size_t k = 0; k < size; ++k) {
    hash = (hash ^ data[k]) * 16777619u;
  }
  return g_compareEvery || (hash & 7) == 0;
}

void CompareEveryInput() { g_compareEvery = true; }

// An offset at or past the end gives length 0 and a zero-size block, not a null pointer.
std::unique_ptr<std::uint8_t[]> InputBytes::Tail(std::size_t at, std::uint32_t& tailSize) const {
  const std::size_t n = at < size_ ? size_ - at : 0;
  tailSize = static_cast<std::uint32_t>(n);
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n]);
  if (n != 0) {
    std::memcpy(copy.get(), data_ + at, n);
  }
  return copy;
}

GuardedBuffer::GuardedBuffer(std::size_t size) : block_(new std::uint8_t[size + kGuardBytes]), size_(size) {
  std::memset(block_.get(), kFill, size);
  std::memset(block_.get() + size, kGuard, kGuardBytes);
  FUZZ_POISON(block_.get() + size, kGuardBytes);
}

// The body runs before block_ is released, so the heap gets its memory back unpoisoned.
GuardedBuffer::~GuardedBuffer() { FUZZ_UNPOISON(block_.get() + size_, kGuardBytes); }

bool GuardedBuffer::GuardIntact() const {
  FUZZ_UNPOISON(block_.get() + size_, kGuardBytes);
  const bool intact = AllGuard(block_.get() + size_, kGuardBytes);
  FUZZ_POISON(block_.get() + size_, kGuardBytes);
  return intact;
}

// Size 0 must be let through first: block_[0] would be a guard byte and size_ - 1 would wrap. For
// size 3, bytes 0-1 are compared with bytes 1-2.
bool GuardedBuffer::Untouched() const {
  // Every byte equals the first, and the first is the pattern: one memcmp of the block against
  // itself shifted by one, instead of a loop per byte.
  return (size_ == 0 || (block_[0] == kFill && std::memcmp(block_.get(), block_.get() + 1, size_ - 1) == 0)) &&
         GuardIntact();
}

void InstallDecoderAllocator() {
  // The initialiser runs on the first call only, so a target can call this for every input. It has
  // to come before the decoder's first allocation, since GuardedFree expects the layout
  // GuardedAlloc made.
  static const bool installed = [] {
    Dcmp_SetAllocator(GuardedAlloc, GuardedFree);
    return true;
  }();
  (void)installed;
}

int LiveDecoderBuffers() { return g_live; }

void CheckHolder(const PictureHolder& holder) {
  if (holder.Empty()) {
    FUZZ_CHECK(holder.Detach().empty());
    FUZZ_CHECK(holder.TotalBytes() == 0);
    return;
  }
  const int bits = holder.BitsPerPixel();
  FUZZ_CHECK(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24);
  FUZZ_CHECK(holder.Width() > 0 && holder.Height() > 0);
  // Rows are padded to 4 bytes: 5 pixels of 24 bits give (120 + 31) / 32 * 4 = 16.
  const std::uint64_t row = (static_cast<std::uint64_t>(holder.Width()) * static_cast<std::uint64_t>(bits) + 31) / 32 * 4;
  FUZZ_CHECK(holder.RowBytes() == row);
  FUZZ_CHECK(holder.ImageBytes() == row * static_cast<std::uint64_t>(holder.Height()));
  FUZZ_CHECK(holder.TotalBytes() == 40u + holder.ColourTableBytes() + holder.ImageBytes());
  FUZZ_CHECK(holder.ColourTableBytes() / 4 <= (bits <= 8 ? 1u << bits : 256u));
  const PictureInfoHeader& h = *holder.Header();
  FUZZ_CHECK(h.size == 40 && h.width == holder.Width() && h.height == holder.Height());
  FUZZ_CHECK(h.planes == 1 && h.bitCount == bits && h.compression == 0);
  const auto* start = reinterpret_cast<const std::uint8_t*>(holder.Header());
  // The block has no gaps: header, colour table, then pixels, which is why one memcmp below can
  // cover the detached copy.
  FUZZ_CHECK(holder.Bits() == start + 40 + holder.ColourTableBytes());
  FUZZ_CHECK(holder.BitmapInfo().bits == holder.Bits());
  const DetachedPicture copy = holder.Detach();
  FUZZ_CHECK(copy.size() == holder.TotalBytes());
  FUZZ_CHECK(std::memcmp(copy.data(), start, copy.size()) == 0);
}

void CheckStretch(const PictureHolder& source, PictureHolder& dest) {
  const bool possible = !source.Empty() && !dest.Empty() && source.BitsPerPixel() == dest.BitsPerPixel() &&
                        source.BitsPerPixel() >= 8;
  // Saved before the call, as StretchTo must leave the header alone whether it succeeds or
  // refuses.
  std::vector<std::uint8_t> header;
  if (!dest.Empty()) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(dest.Header());
    header.assign(h, h + 40);
  }
  const bool done = source.StretchTo(dest);
  FUZZ_CHECK(done == possible);
  if (!dest.Empty()) {
    FUZZ_CHECK(std::memcmp(dest.Header(), header.data(), 40) == 0);
  }
  if (!done) {
    return;
  }
  // Nearest source index, rounded up and kept inside the source.
  const auto nearest = [](std::uint64_t j, std::uint64_t from, std::uint64_t to) {
    // Stretching 2 pixels to 5 gives 0, 1, 1, 2, 2 here, and the clamp turns that into 0, 1, 1, 1,
    // 1.
    const std::uint64_t v = (j * from + to - 1) / to;
    return v >= from ? from - 1 : v;
  };
  const std::size_t px = static_cast<std::size_t>(source.BitsPerPixel()) / 8;
  const auto sw = static_cast<std::uint64_t>(source.Width()), sh = static_cast<std::uint64_t>(source.Height());
  const auto dw = static_cast<std::uint64_t>(dest.Width()), dh = static_cast<std::uint64_t>(dest.Height());
  for (std::uint64_t i = 0; i < dh; ++i) {
    const std::uint8_t* d = dest.Row(static_cast<std::int32_t>(i));
    const std::uint8_t* s = source.Row(static_cast<std::int32_t>(nearest(i, sh, dh)));
    for (std::uint64_t j = 0; j < dw; ++j) {
      FUZZ_CHECK(std::memcmp(d + j * px, s + nearest(j, sw, dw) * px, px) == 0);
    }
    for (std::size_t k = dw * px; k < dest.RowBytes(); ++k) {
      FUZZ_CHECK(d[k] == 0);
    }
  }
}

}  // namespace fuzz
