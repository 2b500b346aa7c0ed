/*
 * Delivers pictures as movable global blocks from three origins: a waiting snapshot file, the
 * camera, or sample JPEGs. Snapshot and camera pictures both go through the holder that
 * StillPicture returns: GetPicture fills it, copies or shrinks it into a new block, releases it,
 * then maps the block through the colour tables. Samples bypass both the holder and the tables.
 * The directory override and the pending snapshot are plain file-level state without a lock,
 * shared by the setters and GetPicture.
 */
#include "picture_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jpeg_loader.h"
#include "picture_holder.h"
#include "still_channel.h"

namespace {

std::string directoryOverride;
bool snapshotPending = false;
std::string snapshotPath;

// The module this code is linked into, so the DLL finds its files next to itself.
std::string ModuleDirectory() {
  HMODULE module = nullptr;
  // The function's own address identifies the module. The unchanged reference count means there is
  // no FreeLibrary to pair with this call.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&ModuleDirectory), &module)) {
    return ".";
  }
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";  // truncated paths are not trusted
  std::string dir(path, n);
  const std::size_t slash = dir.find_last_of("\\/");
  // The separator is cut off too, so callers add their own: "C:\scan\link.dll" gives "C:\scan".
  return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

LinkResult LoadDemoSample(const char* folder, int n, HGLOBAL* picture) {
  // The longest name, "\picture\-2147483648.jpg", takes 24 characters and the terminator.
  char name[48];
  std::snprintf(name, sizeof name, "\\%s\\%d.jpg", folder, n);
  *picture = LoadJpegAsPackedBitmap((DataSourceDirectory() + name).c_str());
  // Whatever made the loader return null, callers see the same kLinkNoMemory.
  return *picture != nullptr ? kLinkOk : kLinkNoMemory;
}

}  // namespace

std::string DataSourceDirectory() {
  return directoryOverride.empty() ? ModuleDirectory() : directoryOverride;
}

void SetDataSourceDirectory(const std::string& directory) { directoryOverride = directory; }

void SetSnapshotPending(const std::string& path) {
  // The path is not checked here; GetPicture finds out when it loads the file. A second call
  // before that replaces the first snapshot.
  snapshotPath = path;
  snapshotPending = true;
}

bool SnapshotPending() { return snapshotPending; }

void ClearSnapshotPending() { snapshotPending = false; }

void LoadColourTables(ColourTables& tables, const char* path) {
  for (int i = 0; i < 256; ++i) {
    tables.red[i] = tables.green[i] = tables.blue[i] = static_cast<std::uint8_t>(i);
  }
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return;
  // fread fills each table only as far as the file goes; the rest keeps the identity.
  std::uint8_t* parts[] = {tables.red, tables.green, tables.blue};
  // The first short read ends the loop. A 300-byte file fills red, then the first 44 entries of
  // green; the other 212 and all of blue stay identity.
  for (std::uint8_t* part : parts) {
    if (std::fread(part, 1, 256, file) < 256) break;
  }
  std::fclose(file);
}

bool ApplyColourTables(const ColourTables& tables, HGLOBAL picture) {
  if (picture == nullptr) return false;
  // GlobalSize may report more than was asked for at allocation, so it serves as an upper limit
  // for the checks and not as the picture's exact size.
  const SIZE_T blockSize = GlobalSize(picture);
  if (blockSize < sizeof(PictureInfoHeader)) return false;
  auto* block = static_cast<std::uint8_t*>(GlobalLock(picture));
  if (block == nullptr) return false;
  PictureInfoHeader header;
  std::memcpy(&header, block, sizeof header);
  bool mapped = false;
  if (header.size == sizeof(PictureInfoHeader) && header.width > 0 && header.height != 0 &&
      header.planes == 1 && header.bitCount == 24 && header.compression == 0) {
    // Rows are padded to 4 bytes: width 5 gives (15 + 3) & ~3 = 16. In 64 bits even the largest
    // 32-bit width and height cannot overflow the product compared below.
    const std::uint64_t rowBytes = (std::uint64_t(header.width) * 3 + 3) & ~std::uint64_t(3);
    // A negative height marks a top-down bitmap. Each pixel is mapped on its own, so row order
    // does not matter and the magnitude is enough.
    const std::uint64_t rows = static_cast<std::uint64_t>(std::llabs(header.height));
    // Rows start right after the header; a block too small for them is left alone.
    if (rowBytes * rows <= blockSize - sizeof(PictureInfoHeader)) {
      std::uint8_t* bits = block + sizeof(PictureInfoHeader);
      for (std::uint64_t y = 0; y < rows; ++y) {
        std::uint8_t* p = bits + y * rowBytes;
        for (std::int32_t x = 0; x < header.width; ++x, p += 3) {
          // Pixels are stored blue, green, red. The row's padding bytes are never touched.
          p[0] = tables.blue[p[0]];
          p[1] = tables.green[p[1]];
          p[2] = tables.red[p[2]];
        }
      }
      mapped = true;
    }
  }
  GlobalUnlock(picture);
  return mapped;
}

LinkResult GetPicture(int number, bool thumbnail, HGLOBAL* picture, DWORD* size) {
  *picture = nullptr;
  *size = 0;
  if (number < 1) return kLinkTransmission;
  PictureHolder& shared = StillPicture();
  if (snapshotPending) {
    // Forgotten once read; a frame that cannot be read stays pending, so the user's Retry reads
    // it again and not a camera picture. Its acquisition's end forgets it either way.
    if (!shared.LoadFile(snapshotPath.c_str())) return kLinkTransmission;
    snapshotPending = false;
  } else if (UsbReadPicture(number - 1) != kLinkOk) {
    shared.Release();
    return kLinkTransmission;
  }
  HGLOBAL handle = nullptr;
  DWORD bytes = 0;
  if (thumbnail) {
    PictureHolder small;
    // StretchTo refuses differing depths, so a source that is not 24-bit yields no thumbnail and
    // the call fails below. The same picture asked for at full size is still delivered.
    if (small.Create(kThumbnailWidth, kThumbnailHeight, 24, 0) && shared.StretchTo(small)) {
      handle = small.Detach();
      bytes = small.TotalBytes();
    }
  } else {
    handle = shared.Detach();
    bytes = shared.TotalBytes();
  }
  // The handle is a separate copy, so the holder can be emptied now, before the check, whether or
  // not the copy succeeded.
  shared.Release();
  if (handle == nullptr) return kLinkTransmission;
  ColourTables tables;
  LoadColourTables(tables, (DataSourceDirectory() + "\\rgbtable.dat").c_str());
  // The result is ignored on purpose of delivery: a picture the tables do not apply to, such as an
  // 8-bit snapshot, goes out unmapped.
  ApplyColourTables(tables, handle);
  *picture = handle;
  *size = bytes;
  return kLinkOk;
}

LinkResult ReadThumbnail(int index, HGLOBAL* picture) {
  DWORD size = 0;
  // Grid index 0 becomes picture 1, and GetPicture subtracts the 1 again for the camera. Index -1
  // becomes 0 and is refused there.
  return GetPicture(index + 1, true, picture, &size);
}

LinkResult ReadFullPicture(int index, HGLOBAL* picture) {
  DWORD size = 0;
  return GetPicture(index + 1, false, picture, &size);
}

LinkResult LoadDemoThumbnail(int n, HGLOBAL* picture) { return LoadDemoSample("thumb", n, picture); }

LinkResult LoadDemoPicture(int n, HGLOBAL* picture) { return LoadDemoSample("picture", n, picture); }
