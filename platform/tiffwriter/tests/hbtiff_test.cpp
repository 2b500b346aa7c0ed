// HBTIFF32 loaded as the data source binds it, by ordinal: the header it writes is the shared
// layout (checked against libtiff natively), the file is started afresh, and refused requests
// leave the file alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hbtiff.h"
#include "tiff_header.h"

namespace {

using BeginProc = int(WINAPI*)(HANDLE);
using HeaderProc = int(WINAPI*)(HANDLE, HBTIFFWORK*, LONG, LONG, LONG, LONG, int, int);

// Loads the DLL and creates an empty temporary file for each test. The helpers and the DLL use one
// handle and therefore one file position, so what Append writes lands wherever the previous call
// left off.
class HbtiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dll_ = LoadLibraryA("HBTIFF32.dll");
    ASSERT_NE(dll_, nullptr);
    // The ordinals are the binding, so they must match the DLL's exports. The step through void*
    // avoids a direct cast between unlike function types.
    begin_ = reinterpret_cast<BeginProc>(reinterpret_cast<void*>(GetProcAddress(dll_, MAKEINTRESOURCEA(4))));
    header_ = reinterpret_cast<HeaderProc>(reinterpret_cast<void*>(GetProcAddress(dll_, MAKEINTRESOURCEA(6))));
    ASSERT_NE(begin_, nullptr);
    ASSERT_NE(header_, nullptr);
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The test's own name keeps the files of different tests apart.
    path_ = std::string(temp) + "hbtiff_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".tif";
    file_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  // Runs even when an assertion in SetUp failed, hence the checks. The handle is closed before the
  // delete because the file was opened without sharing, and Windows would refuse to delete it
  // while open.
  void TearDown() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    DeleteFileA(path_.c_str());
    if (dll_) FreeLibrary(dll_);
  }

  // Writes at the current position without seeking. ASSERT_TRUE needs a function that returns
  // void.
  void Append(const std::string& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  }
  // Reads from the start and leaves the position at the end of the file.
  std::vector<std::uint8_t> Contents() {
    const DWORD size = GetFileSize(file_, nullptr);
    std::vector<std::uint8_t> bytes(size);
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file_, bytes.data(), size, &read, nullptr));
    EXPECT_EQ(read, size);
    return bytes;
  }

  HMODULE dll_ = nullptr;
  BeginProc begin_ = nullptr;
  HeaderProc header_ = nullptr;
  std::string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(HbtiffTest, StartsAfreshAndWritesTheSharedHeaderBeforeTheRows) {
  Append("left over from an earlier picture");
  EXPECT_EQ(begin_(file_), HBTIFF_OK);
  HBTIFFWORK work{};
  ASSERT_EQ(header_(file_, &work, 640, 480, 100, 100, 24, 0), HBTIFF_OK);
  EXPECT_EQ(work.headerBytes, hbtiff::kHeaderBytes);
  // 640 pixels of 3 bytes make 1,920 a row, 480 rows make 921,600, and the 192-byte header brings
  // the file to 921,792.
  EXPECT_EQ(work.rowBytes, 1920u);
  EXPECT_EQ(work.stripBytes, 921600u);
  EXPECT_EQ(work.fileBytes, 921792u);
  // The rows go where the writer left the position.
  EXPECT_EQ(SetFilePointer(file_, 0, nullptr, FILE_CURRENT), hbtiff::kHeaderBytes);
  Append("RGB");

  hbtiff::HeaderBytes expected{};
  ASSERT_EQ(hbtiff::ComposeHeader({640, 480, 100, 100, 24, 0}, expected), hbtiff::HeaderError::None);
  const auto bytes = Contents();
  // The file holds 195 bytes here although fileBytes is 921,792: the record gives the planned
  // size, not the present one.
  ASSERT_EQ(bytes.size(), hbtiff::kHeaderBytes + 3);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
  EXPECT_EQ(std::string(bytes.end() - 3, bytes.end()), "RGB");
}

// Ordinal 7 passes "0 is white" on; ordinal 6 always means 0 is black.
TEST_F(HbtiffTest, GreyHeadersSayWhichEndIsZero) {
  using HeaderExProc = int(WINAPI*)(HANDLE, HBTIFFWORK*, LONG, LONG, LONG, LONG, int, int, int);
  const auto headerEx =
      reinterpret_cast<HeaderExProc>(reinterpret_cast<void*>(GetProcAddress(dll_, MAKEINTRESOURCEA(7))));
  ASSERT_NE(headerEx, nullptr);
  struct Case {
    int bits;
    int whiteIsZero;
    bool ex;
  };
  // Only the last case goes through ordinal 6; the third shows that ordinal 7 also takes 0 as
  // black.
  for (const Case c : {Case{8, 1, true}, Case{1, 1, true}, Case{1, 0, true}, Case{8, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " " + std::to_string(c.whiteIsZero));
    // Contents left the position at the end of the previous header, so each pass has to start the
    // file again.
    ASSERT_EQ(begin_(file_), HBTIFF_OK);
    HBTIFFWORK work{};
    ASSERT_EQ(c.ex ? headerEx(file_, &work, 9, 4, 100, 100, c.bits, 0, c.whiteIsZero)
                   : header_(file_, &work, 9, 4, 100, 100, c.bits, 0),
              HBTIFF_OK);
    // Nine pixels take 9 bytes in grey, but 2 when packed eight to a byte.
    EXPECT_EQ(work.rowBytes, c.bits == 1 ? 2u : 9u);
    hbtiff::HeaderBytes expected{};
    ASSERT_EQ(hbtiff::ComposeHeader({9, 4, 100, 100, c.bits, 0, c.whiteIsZero != 0}, expected),
              hbtiff::HeaderError::None);
    const auto bytes = Contents();
    ASSERT_EQ(bytes.size(), hbtiff::kHeaderBytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
  }
  HBTIFFWORK work{};
  // The flag applies to grey and bilevel rows only, so 24-bit colour with it is refused.
  EXPECT_EQ(headerEx(file_, &work, 9, 4, 100, 100, 24, 0, 1), HBTIFF_BAD_ARGUMENT);
}

TEST_F(HbtiffTest, RefusedRequestsWriteNothing) {
  struct Case {
    HANDLE file;
    bool work;
    LONG width, height, xDpi;
    int bits, compression;
  };
  const Case cases[] = {
      {file_, false, 640, 480, 100, 24, 0},  // no work record
      {nullptr, true, 640, 480, 100, 24, 0},
      {INVALID_HANDLE_VALUE, true, 640, 480, 100, 24, 0},
      {file_, true, 0, 480, 100, 24, 0},
      {file_, true, 640, 480, 100, 4, 0},
      {file_, true, 640, 480, 100, 24, 5},
      {file_, true, 640, 480, 0, 24, 0},
      {file_, true, 65536, 65536, 100, 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.bits) + " " + std::to_string(c.compression));
    // The nonzero start values reveal a refused call that fills the record: headerBytes must still
    // be 1.
    HBTIFFWORK work{1, 2, 3, 4};
    EXPECT_EQ(header_(c.file, c.work ? &work : nullptr, c.width, c.height, c.xDpi, 100, c.bits, c.compression),
              HBTIFF_BAD_ARGUMENT);
    EXPECT_EQ(work.headerBytes, 1u);
  }
  // SetUp created the file empty and nothing was appended, so size 0 shows that no case wrote.
  EXPECT_EQ(GetFileSize(file_, nullptr), 0u);
  EXPECT_EQ(begin_(nullptr), HBTIFF_BAD_ARGUMENT);
  EXPECT_EQ(begin_(INVALID_HANDLE_VALUE), HBTIFF_BAD_ARGUMENT);
}

}  // namespace
