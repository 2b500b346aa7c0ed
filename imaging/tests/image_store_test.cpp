// The image row store: where rows live in memory chunks and in the spill file.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "hbapi.h"
#include "image_store.h"

namespace {

// Creates images, moves rows through their handles and checks where the bytes end up, in memory or
// on disk. DescribeImage exposes the chunk layout and the spill path, and FileSize and FileBytes
// then look at that file from outside the store. RowBytes makes rows that differ by index, so a
// row stored in the wrong place shows up. The live image count is shared by the whole process, so
// it is compared with an earlier reading rather than with a fixed number.
std::vector<BYTE> RowBytes(DWORD bytes, DWORD row) {
  std::vector<BYTE> v(bytes);
  for (DWORD i = 0; i < bytes; ++i) v[i] = static_cast<BYTE>(i * 7 + row * 13);
  return v;
}

// Returns -1 when the attributes cannot be read, which keeps a missing file apart from an empty
// one. The high half is widened before the shift, since shifting a 32-bit value by 32 is
// undefined.
LONGLONG FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<LONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

std::vector<BYTE> FileBytes(const std::string& path, LONGLONG at, DWORD n) {
  // Sharing for both reading and writing lets this open succeed beside a handle that still writes
  // to the file.
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<BYTE> v(n);
  if (f == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER off;
  off.QuadPart = at;
  DWORD done = 0;
  SetFilePointerEx(f, off, nullptr, FILE_BEGIN);
  ReadFile(f, v.data(), n, &done, nullptr);
  CloseHandle(f);
  // Cuts the result to what was really read, so asking for 16 bytes of a 4-byte file gives 4 and
  // an exact comparison also checks the length.
  v.resize(done);
  return v;
}

TEST(ImageStore, ChunkedLayoutOfAMegapixelColourPicture) {
  const long live = hbapi::LiveImages();
  HGLOBAL image = hbImageCreate(1000, 1000, 24, 300, 200, 2);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(hbapi::LiveImages(), live + 1);
  hbapi::ImageLayout layout;
  ASSERT_TRUE(hbapi::DescribeImage(image, &layout));
  std::printf("1000 x 1000 x 24, mode 2: row bytes %lu, %lu rows per chunk, %zu chunks, last %lu rows\n",
              static_cast<unsigned long>(layout.rowBytes), static_cast<unsigned long>(layout.rowsPerChunk),
              layout.chunkRows.size(), static_cast<unsigned long>(layout.chunkRows.back()));
  EXPECT_EQ(layout.rowBytes, 3000u);
  EXPECT_EQ(layout.rowsPerChunk, 87u);
  ASSERT_EQ(layout.chunkRows.size(), 12u);
  // 1000 rows at 87 per chunk give 11 full chunks, 11 x 87 = 957, and leave 43 rows for the
  // twelfth.
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(layout.chunkRows[i], 87u) << i;
    EXPECT_EQ(layout.chunkBytes[i], 87u * 3000) << i;
  }
  EXPECT_EQ(layout.chunkRows[11], 43u);
  EXPECT_EQ(layout.memoryRows, 1000u);
  ASSERT_FALSE(layout.spillPath.empty());
  EXPECT_EQ(FileSize(layout.spillPath), 0) << "the spill file exists and stays empty";

  EXPECT_EQ(hbImageGetPixelBits(image), 24u);
  EXPECT_EQ(hbImageGetWidth(image), 1000u);
  EXPECT_EQ(hbImageGetHeight(image), 1000u);
  EXPECT_EQ(hbImageGetRowBytes(image), 3000u);
  EXPECT_EQ(hbImageGetResolutionX(image), 300u);
  EXPECT_EQ(hbImageGetResolutionY(image), 200u);

  // Rows at chunk edges and the last one go in and come out unchanged.
  for (const DWORD r : {0u, 86u, 87u, 956u, 957u, 999u}) {
    const auto in = RowBytes(3000, r);
    ASSERT_EQ(hbImagePutRow(image, in.data(), r), 3000u) << r;
  }
  // Reads start after all the writes, so a row that landed on another one is noticed. Rows 86 and
  // 87 sit on either side of the first chunk boundary, 956 and 957 on either side of the last.
  for (const DWORD r : {0u, 86u, 87u, 956u, 957u, 999u}) {
    std::vector<BYTE> out(3000);
    ASSERT_EQ(hbImageGetRow(image, out.data(), r), 3000u) << r;
    EXPECT_EQ(out, RowBytes(3000, r)) << r;
  }
  EXPECT_EQ(FileSize(layout.spillPath), 0);

  EXPECT_EQ(hbImageFree(image), 0);
  EXPECT_EQ(hbapi::LiveImages(), live);
  // The layout keeps its own path text, which is still usable after the image is gone.
  EXPECT_EQ(FileSize(layout.spillPath), -1) << "the spill file is deleted";
}

TEST(ImageStore, ModeZeroSpillsEveryRow) {
  HGLOBAL image = hbImageCreate(1000, 1000, 24, 0, 0, 0);
  ASSERT_NE(image, nullptr);
  hbapi::ImageLayout layout;
  ASSERT_TRUE(hbapi::DescribeImage(image, &layout));
  EXPECT_TRUE(layout.chunkRows.empty());
  EXPECT_EQ(layout.memoryRows, 0u);
  const auto row5 = RowBytes(3000, 5);
  ASSERT_EQ(hbImagePutRow(image, row5.data(), 5), 3000u);
  // Writing row 5 first extends the file to the end of that row: (5 + 1) x 3000 = 18,000 bytes.
  EXPECT_EQ(FileSize(layout.spillPath), 18000);
  EXPECT_EQ(FileBytes(layout.spillPath, 15000, 3000), row5) << "row 5 lives at byte 15,000";
  std::vector<BYTE> out(3000);
  ASSERT_EQ(hbImageGetRow(image, out.data(), 5), 3000u);
  EXPECT_EQ(out, row5);
  EXPECT_EQ(hbImageFree(image), 0);
}

TEST(ImageStore, RowsOutsideTheHeightAreRefused) {
  for (const int mode : {0, 2}) {
    HGLOBAL image = hbImageCreate(10, 4, 8, 0, 0, mode);
    ASSERT_NE(image, nullptr);
    hbapi::ImageLayout layout;
    ASSERT_TRUE(hbapi::DescribeImage(image, &layout));
    std::vector<BYTE> row(10, 0x5A);
    // Valid rows are 0 to 3. Row 4 tests the exact limit, and 0xFFFFFFFF would pass a check that
    // adds one to the row and wraps to 0.
    for (const DWORD r : {4u, 5u, 1000000u, 0xFFFFFFFFu}) {
      EXPECT_EQ(hbImagePutRow(image, row.data(), r), 0u) << "mode " << mode << " row " << r;
      EXPECT_EQ(hbImageGetRow(image, row.data(), r), 0u) << "mode " << mode << " row " << r;
    }
    // A refused write must not have extended the file either.
    EXPECT_EQ(FileSize(layout.spillPath), 0) << "mode " << mode;
    EXPECT_EQ(hbImageFree(image), 0);
  }
}

TEST(ImageStore, NewHeightMovesTheRowLimitAndExtraRowsSpill) {
  HGLOBAL image = hbImageCreate(10, 4, 8, 0, 0, 2);
  ASSERT_NE(image, nullptr);
  hbapi::ImageLayout layout;
  ASSERT_TRUE(hbapi::DescribeImage(image, &layout));
  ASSERT_EQ(layout.memoryRows, 4u);
  const auto row3 = RowBytes(10, 3), row5 = RowBytes(10, 5);
  // The setter returns the previous height, here 4 and then 2 on the next call. Shrinking makes
  // row 3 unreachable although four rows were placed in memory at creation.
  EXPECT_EQ(hbImageSetHeight(image, 2), 4);
  EXPECT_EQ(hbImagePutRow(image, row3.data(), 3), 0u) << "row 3 is beyond the new height";
  // Growing to 6 does not add memory rows: 0 to 3 are still in memory, while 4 and 5 go to the
  // file, whose first byte belongs to row 4.
  EXPECT_EQ(hbImageSetHeight(image, 6), 2);
  EXPECT_EQ(hbImageGetHeight(image), 6u);
  EXPECT_EQ(hbImagePutRow(image, row3.data(), 3), 10u);
  EXPECT_EQ(FileSize(layout.spillPath), 0) << "row 3 is in memory";
  ASSERT_EQ(hbImagePutRow(image, row5.data(), 5), 10u);
  EXPECT_EQ(FileBytes(layout.spillPath, 10, 10), row5) << "row 5 lives at byte (5 - 4) x 10 of the file";
  std::vector<BYTE> out(10);
  ASSERT_EQ(hbImageGetRow(image, out.data(), 5), 10u);
  EXPECT_EQ(out, row5);
  EXPECT_EQ(hbImageFree(image), 0);
}

TEST(ImageStore, NoRowsAndDeepPixels) {
  HGLOBAL empty = hbImageCreate(10, 0, 8, 0, 0, 2);
  ASSERT_NE(empty, nullptr) << "height 0: nothing in memory, an empty spill file";
  hbapi::ImageLayout layout;
  ASSERT_TRUE(hbapi::DescribeImage(empty, &layout));
  EXPECT_TRUE(layout.chunkRows.empty());
  EXPECT_EQ(FileSize(layout.spillPath), 0);
  EXPECT_EQ(hbImageFree(empty), 0);

  HGLOBAL deep = hbImageCreate(10, 2, 48, 0, 0, 2);
  ASSERT_NE(deep, nullptr) << "16 bits per channel";
  // 10 pixels x 48 bits = 480 bits, or 60 bytes.
  EXPECT_EQ(hbImageGetRowBytes(deep), 60u);
  EXPECT_EQ(hbImageFree(deep), 0);
}

TEST(ImageStore, WideRowsAndHugeSizes) {
  // A row wider than a chunk cannot be chunked: everything spills, nothing divides by zero.
  HGLOBAL wide = hbImageCreate(100000, 3, 24, 0, 0, 2);
  ASSERT_NE(wide, nullptr);
  hbapi::ImageLayout layout;
  ASSERT_TRUE(hbapi::DescribeImage(wide, &layout));
  EXPECT_EQ(layout.rowsPerChunk, 0u);
  EXPECT_TRUE(layout.chunkRows.empty());
  const auto in = RowBytes(300000, 2);
  ASSERT_EQ(hbImagePutRow(wide, in.data(), 2), 300000u);
  std::vector<BYTE> out(300000);
  ASSERT_EQ(hbImageGetRow(wide, out.data(), 2), 300000u);
  EXPECT_EQ(out, in);
  EXPECT_EQ(hbImageFree(wide), 0);

  // 4 billion rows of 3 KB: 12 TB, more than any disk here; refused as a whole.
  const long live = hbapi::LiveImages();
  EXPECT_EQ(hbImageCreate(1000, 0xFFFFFFFF, 24, 0, 0, 0), nullptr);
  // 0xFFFFFFFF pixels of 4 bytes need more than 32 bits for the row size, so a truncated product
  // would look like a valid smaller row.
  EXPECT_EQ(hbImageCreate(0xFFFFFFFF, 1, 32, 0, 0, 0), nullptr) << "a 16 GiB row";
  // Zero width and zero depth are refused, unlike zero height, which gives a usable handle.
  EXPECT_EQ(hbImageCreate(0, 10, 8, 0, 0, 0), nullptr);
  EXPECT_EQ(hbImageCreate(10, 10, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(hbapi::LiveImages(), live) << "nothing left behind";
}

TEST(ImageStore, SpillFileNeverTakesOverAnotherFile) {
  // The live count names the next spill file; a file of that name that is not ours stays.
  HGLOBAL first = hbImageCreate(4, 1, 8, 0, 0, 2);
  // This image must stay alive until the second is created: it keeps the count above zero and
  // unchanged. GetTempFileNameA given zero would pick a number of its own and create the file,
  // while a nonzero number only builds the name.
  ASSERT_NE(first, nullptr);
  char dir[MAX_PATH], taken[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameA(dir, "hb", static_cast<UINT>(hbapi::LiveImages()), taken), 0u);
  HANDLE f = CreateFileA(taken, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(f, "keep", 4, &written, nullptr);
  CloseHandle(f);

  HGLOBAL second = hbImageCreate(4, 3, 8, 0, 0, 0);
  ASSERT_NE(second, nullptr);
  hbapi::ImageLayout layout;
  ASSERT_TRUE(hbapi::DescribeImage(second, &layout));
  // Compared without case because Windows file names ignore it.
  EXPECT_STRCASENE(layout.spillPath.c_str(), taken);
  const std::vector<BYTE> row(4, 0x33);
  // In mode 0 row 2 ends at byte 12, so a shared file would have grown past the four bytes of the
  // marker.
  EXPECT_EQ(hbImagePutRow(second, row.data(), 2), 4u);
  EXPECT_EQ(hbImageFree(second), 0);
  EXPECT_EQ(hbImageFree(first), 0);
  EXPECT_EQ(FileBytes(taken, 0, 16), (std::vector<BYTE>{'k', 'e', 'e', 'p'})) << "the other file is untouched";
  DeleteFileA(taken);
}

// A null handle gives -3, distinct from the 0 of a successful free.
TEST(ImageStore, FreeOfNone) { EXPECT_EQ(hbImageFree(nullptr), -3); }

}  // namespace
