// Image row store: rows of a large picture in 256 KiB memory chunks, the rest in a spill file
// in the temporary directory.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hbapi.h"
#include "image_store.h"

namespace {

using u64 = std::uint64_t;

// Keeps a picture's rows behind one global handle, the first rows in memory chunks and the rest in
// a temporary file. Creation works out the row size, allocates chunks in mode 2 and opens the
// spill file even when the chunks hold every row. Reads and writes share one routine, which picks
// chunk or file by comparing the row with memoryRows. A successful creation must be ended by
// hbImageFree, which releases the chunks and deletes the file.
constexpr DWORD kMagic = 0x4D494248;  // "HBIM": tells an image from any other block
constexpr int kMaxChunks = 1024;
constexpr DWORD kChunkBytes = 0x40000;
constexpr u64 kDiskReserve = 0x80000;

struct Chunk {
  HGLOBAL memory;
  DWORD bytes;
  DWORD rows;
};

// Lives in a movable, zero-filled global block, so it must stay plain data, and pointers to it
// hold only while it is locked. Rows below memoryRows are in the chunks; a later row r starts at
// (r - memoryRows) * rowBytes in the spill file.
struct ImageObject {
  DWORD magic;
  DWORD xResolution, yResolution;
  DWORD bitsPerPixel, width, height;
  DWORD rowBytes;
  Chunk chunks[kMaxChunks];
  DWORD chunkCount, rowsPerChunk, memoryRows;
  HANDLE spill;
  char spillPath[MAX_PATH];
};

long g_liveImages = 0;

class LockedImage {
 public:
  explicit LockedImage(HGLOBAL handle) : handle_(handle) {
    if (handle_ == nullptr) return;
    image_ = static_cast<ImageObject*>(GlobalLock(handle_));
    // The size is tested first, so the mark is never read from a block too small to hold an
    // ImageObject.
    if (image_ != nullptr && (GlobalSize(handle_) < sizeof(ImageObject) || image_->magic != kMagic)) {
      GlobalUnlock(handle_);
      image_ = nullptr;
    }
  }
  ~LockedImage() {
    if (image_ != nullptr) GlobalUnlock(handle_);
  }
  LockedImage(const LockedImage&) = delete;
  LockedImage& operator=(const LockedImage&) = delete;

  ImageObject* get() const { return image_; }
  ImageObject* operator->() const { return image_; }

 private:
  HGLOBAL handle_;
  ImageObject* image_ = nullptr;
};

u64 FreeBytes(const char* dir) {
  ULARGE_INTEGER available{};
  return GetDiskFreeSpaceExA(dir, &available, nullptr, nullptr) ? available.QuadPart : 0;
}

// The live count names the file, as the system's unique number; if another file already has
// that name, the system picks one.
HANDLE CreateSpillFile(const char* dir, char* path) {
  // The count rises only after Fill, so with no other image alive it is 0 and the system picks the
  // name. For a non-zero number GetTempFileNameA builds the name without creating a file, hence
  // CREATE_NEW here and TRUNCATE_EXISTING below.
  const UINT unique = static_cast<UINT>(g_liveImages) & 0xFFFF;
  constexpr DWORD access = GENERIC_READ | GENERIC_WRITE;
  if (unique != 0 && GetTempFileNameA(dir, "hb", unique, path) != 0) {
    HANDLE file = CreateFileA(path, access, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
  }
  if (GetTempFileNameA(dir, "hb", 0, path) == 0) {
    // An empty path keeps hbImageFree from deleting a file that this image did not create.
    path[0] = '\0';
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileA(path, access, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

bool Fill(ImageObject* image, int mode) {
  u64 remaining = u64{image->rowBytes} * image->height;
  // rowsPerChunk is 0 when a row is longer than 256 KiB; such rows all go to the spill file.
  if (mode == 2 && image->rowsPerChunk > 0) {
    // Chunks hold whole rows. With 3000-byte rows, 262144 / 3000 gives 87 rows or 261000 bytes, so
    // 200 rows take chunks of 87, 87 and 26 rows. Only the last can be short, which the row
    // division in Transfer relies on.
    const u64 full = u64{image->rowBytes} * image->rowsPerChunk;
    while (remaining > 0 && image->chunkCount < kMaxChunks) {
      const DWORD bytes = static_cast<DWORD>(std::min(full, remaining));
      HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
      if (memory == nullptr) break;  // the rest goes to the spill file
      const DWORD rows = bytes / image->rowBytes;
      image->chunks[image->chunkCount++] = {memory, bytes, rows};
      image->memoryRows += rows;
      remaining -= bytes;
    }
  }
  char dir[MAX_PATH];
  const DWORD length = GetTempPathA(MAX_PATH, dir);
  if (length == 0 || length >= MAX_PATH) return false;
  if (remaining + kDiskReserve >= FreeBytes(dir)) return false;
  image->spill = CreateSpillFile(dir, image->spillPath);
  return image->spill != INVALID_HANDLE_VALUE;
}

DWORD Transfer(HGLOBAL handle, BYTE* buffer, DWORD row, bool write) {
  const LockedImage image(handle);
  if (image.get() == nullptr || buffer == nullptr || row >= image->height) return 0;
  const DWORD bytes = image->rowBytes;
  // memoryRows above 0 implies rowsPerChunk above 0, so the division cannot be by 0. With 87 rows
  // per chunk, row 100 is row 13 of chunk 1.
  if (row < image->memoryRows) {
    const Chunk& chunk = image->chunks[row / image->rowsPerChunk];
    BYTE* memory = static_cast<BYTE*>(GlobalLock(chunk.memory));
    if (memory == nullptr) return 0;
    BYTE* at = memory + static_cast<std::size_t>(row % image->rowsPerChunk) * bytes;
    write ? std::memcpy(at, buffer, bytes) : std::memcpy(buffer, at, bytes);
    GlobalUnlock(chunk.memory);
    return bytes;
  }
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(u64{row - image->memoryRows} * bytes);
  if (!SetFilePointerEx(image->spill, offset, nullptr, FILE_BEGIN)) return 0;
  DWORD done = 0;
  const BOOL ok = write ? WriteFile(image->spill, buffer, bytes, &done, nullptr)
                        : ReadFile(image->spill, buffer, bytes, &done, nullptr);
  // Reading at or past the end of the file succeeds with 0 bytes, so a spilled row that no write
  // has reached yet returns 0, while an unwritten memory row is copied as zeros.
  return ok ? done : 0;
}

template <typename Field>
DWORD Get(HGLOBAL handle, Field field) {
  const LockedImage image(handle);
  return image.get() ? image.get()->*field : 0;
}

}  // namespace

namespace hbapi {

bool DescribeImage(HGLOBAL handle, ImageLayout* layout) {
  const LockedImage image(handle);
  if (image.get() == nullptr || layout == nullptr) return false;
  *layout = {};
  layout->rowBytes = image->rowBytes;
  layout->rowsPerChunk = image->rowsPerChunk;
  layout->memoryRows = image->memoryRows;
  for (DWORD i = 0; i < image->chunkCount; ++i) {
    layout->chunkRows.push_back(image->chunks[i].rows);
    layout->chunkBytes.push_back(image->chunks[i].bytes);
  }
  if (image->spill != INVALID_HANDLE_VALUE) layout->spillPath = image->spillPath;
  return true;
}

long LiveImages() { return g_liveImages; }

}  // namespace hbapi

extern "C" {

HGLOBAL WINAPI hbImageCreate(DWORD width, DWORD height, DWORD bitsPerPixel, DWORD xResolution,
                             DWORD yResolution, int mode) {
  // An empty row would divide the chunk size by 0.
  if (width == 0 || bitsPerPixel == 0) return nullptr;
  // Rows are padded to whole bytes, not to 4 as in a DIB: 1001 pixels of 1 bit take (1001 + 7) / 8
  // = 126 bytes.
  const u64 rowBytes = (u64{width} * bitsPerPixel + 7) / 8;
  if (rowBytes > 0x7FFFFFFF) return nullptr;  // a row must fit the 32-bit byte counts

  HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(ImageObject));
  if (handle == nullptr) return nullptr;
  auto* image = static_cast<ImageObject*>(GlobalLock(handle));
  if (image == nullptr) {
    GlobalFree(handle);
    return nullptr;
  }
  image->magic = kMagic;
  image->xResolution = xResolution;
  image->yResolution = yResolution;
  image->bitsPerPixel = bitsPerPixel;
  image->width = width;
  image->height = height;
  image->rowBytes = static_cast<DWORD>(rowBytes);
  image->rowsPerChunk = kChunkBytes / image->rowBytes;
  // Set before Fill, which can return early: the zeroed field would look like an open file to
  // hbImageFree.
  image->spill = INVALID_HANDLE_VALUE;
  // A failed Fill may leave chunks or a file behind; the hbImageFree call below releases them.
  const bool ok = Fill(image, mode);
  GlobalUnlock(handle);
  ++g_liveImages;  // hbImageFree counts it out again
  if (!ok) {
    hbImageFree(handle);
    return nullptr;
  }
  return handle;
}

int WINAPI hbImageFree(HGLOBAL handle) {
  if (handle == nullptr) return -3;
  {
    const LockedImage image(handle);
    if (image.get() == nullptr) return -1;
    for (DWORD i = 0; i < image->chunkCount; ++i) GlobalFree(image->chunks[i].memory);
    // Closed before the delete, since the file was opened without FILE_SHARE_DELETE and could not
    // be deleted while open.
    if (image->spill != INVALID_HANDLE_VALUE) CloseHandle(image->spill);
    if (image->spillPath[0] != '\0') DeleteFileA(image->spillPath);
    image->magic = 0;
  }
  GlobalFree(handle);
  --g_liveImages;
  return 0;
}

DWORD WINAPI hbImageGetPixelBits(HGLOBAL image) { return Get(image, &ImageObject::bitsPerPixel); }
DWORD WINAPI hbImageGetResolutionX(HGLOBAL image) { return Get(image, &ImageObject::xResolution); }
DWORD WINAPI hbImageGetResolutionY(HGLOBAL image) { return Get(image, &ImageObject::yResolution); }
DWORD WINAPI hbImageGetWidth(HGLOBAL image) { return Get(image, &ImageObject::width); }
DWORD WINAPI hbImageGetHeight(HGLOBAL image) { return Get(image, &ImageObject::height); }
DWORD WINAPI hbImageGetRowBytes(HGLOBAL image) { return Get(image, &ImageObject::rowBytes); }

DWORD WINAPI hbImageGetRow(HGLOBAL image, LPVOID buffer, DWORD row) {
  return Transfer(image, static_cast<BYTE*>(buffer), row, false);
}

DWORD WINAPI hbImagePutRow(HGLOBAL image, LPCVOID buffer, DWORD row) {
  // Only read from: the same copy routine serves both directions.
  return Transfer(image, static_cast<BYTE*>(const_cast<LPVOID>(buffer)), row, true);
}

LONG WINAPI hbImageSetHeight(HGLOBAL handle, DWORD height) {
  // Rows beyond the memory rows live in the spill file, which grows as they are written.
  const LockedImage image(handle);
  if (image.get() == nullptr) return -1;
  const DWORD old = image->height;
  // Lowering the height only makes Transfer refuse the rows beyond it; their data stays and can be
  // read again once the height is raised.
  image->height = height;
  return static_cast<LONG>(old);
}

}  // extern "C"
