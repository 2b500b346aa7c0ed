// The picture holder's bitmap file loader: the input is the file. Bytes 6-8 of the file header
// are reserved (the loader ignores them) and choose the thumbnail the loaded picture is then
// stretched into, so every input stays a plain bitmap file:
//   byte 6  thumbnail width - 1, byte 7 thumbnail height - 1
//   byte 8  bits 0-2: thumbnail depth (1, 4, 8, 16, 24; 5-7: the picture's own depth),
//           bits 3-7: colours of a palette thumbnail (0-31, cut to what its depth allows)
//   byte 9  bit 0: the holder already holds a picture when the file is loaded
#include <unistd.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "picture_holder.h"

namespace {

// An in-memory file the loader opens by path; made once, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz-bmp", 0)) {
    FUZZ_CHECK(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const char* Write(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
    return path_.c_str();
  }

 private:
  int fd_;
  std::string path_;
};

constexpr int kDepths[5] = {1, 4, 8, 16, 24};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const fuzz::InputBytes in(data, size);
  const char* path = file.Write(data, size);

  PictureHolder picture;
  if ((in.Byte(9) & 1) != 0) {
    FUZZ_CHECK(picture.Create(3, 3, 8, 16));
  }
  const bool loaded = picture.LoadFile(path);
  FUZZ_CHECK(loaded == !picture.Empty());
  fuzz::CheckHolder(picture);
  if (loaded) {
    // Header, colour table and pixels all came from the file, behind its 14-byte header.
    FUZZ_CHECK(picture.TotalBytes() + 14u <= size);
  }

  const int depthPick = in.Byte(8) & 7;
  const int depth = depthPick < 5 ? kDepths[depthPick] : (loaded ? picture.BitsPerPixel() : 24);
  std::uint32_t colours = in.Byte(8) >> 3;
  if (depth > 8 || colours > (1u << depth)) {
    colours = depth > 8 ? 0 : 1u << depth;
  }
  PictureHolder thumbnail;
  FUZZ_CHECK(thumbnail.Create(in.Byte(6) + 1, in.Byte(7) + 1, depth, colours));
  fuzz::CheckStretch(picture, thumbnail);
  fuzz::CheckHolder(thumbnail);
  return 0;
}
