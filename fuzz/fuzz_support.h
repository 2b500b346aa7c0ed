// Shared pieces of the fuzz targets: checks that abort (so libFuzzer and the corpus replay both
// report them), guarded output buffers, a guarded allocator for the decoder's own buffers, and
// the checks every picture holder must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class PictureHolder;

namespace fuzz {

[[noreturn]] void Fail(const char* file, int line, const char* what);

#define FUZZ_CHECK(cond)                            \
  do {                                              \
    if (!(cond)) {                                  \
      ::fuzz::Fail(__FILE__, __LINE__, #cond);      \
    }                                               \
  } while (false)

// Reads the parameter bytes at the front of an input; missing bytes read as zero.
class InputBytes {
 public:
  InputBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte(std::size_t at) const { return at < size_ ? data_[at] : 0; }
  // The bytes from `at` on, in a heap block of exactly their size, so the sanitizers see any
  // read past the end.
  std::unique_ptr<std::uint8_t[]> Tail(std::size_t at, std::uint32_t& tailSize) const;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// Whether an input is also decoded on the reference path, the fast paths' yardstick: one input
// in eight, chosen by a hash of all its bytes, so that the share holds whatever the corpus
// comes to favour; every input once CompareEveryInput has been called (the corpus replay).
bool CompareWithReference(const std::uint8_t* data, std::size_t size);
void CompareEveryInput();

// A caller's buffer of exactly `size` bytes, filled with a pattern, followed by guard bytes.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  std::uint8_t* Data() { return block_.get(); }
  std::size_t Size() const { return size_; }
  bool GuardIntact() const;
  bool Untouched() const;  // the pattern is still there, guard included

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t size_;
};

// Routes every buffer the decoder owns through a counting allocator with guard bytes on both
// sides; a damaged guard aborts when the buffer is freed, and under AddressSanitizer any touch
// of a guard is reported where it happens.
void InstallDecoderAllocator();
int LiveDecoderBuffers();

// Header, sizes and detached copy of a loaded or decoded holder agree with each other.
void CheckHolder(const PictureHolder& holder);

// Stretches `source` into `dest` and checks the result: refused exactly when it must be, the
// destination's header untouched, every pixel the nearest source pixel, row padding still zero.
void CheckStretch(const PictureHolder& source, PictureHolder& dest);

}  // namespace fuzz
